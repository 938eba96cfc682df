// The subcommands of w6wrap: list the DSSI synths, make one module copy and .cfg per
// descriptor, show which copies are stale, and remove what w6wrap made.
#pragma once

#include <string>
#include <vector>

namespace w6tools {

struct WrapOptions {
    std::vector<std::string> targets;   // LIBRARY[:INDEX]
    bool all = false;
    std::string into;   // folder; empty: ~/.vst
    bool dryRun = false;
    bool force = false;
    bool json = false;
    bool verbose = false;
    std::string module;                   // module to copy; empty: the default one
    std::string defaultModule;            // what "the default one" is, found by the tool
    std::string name;                     // file name stem for a single descriptor; empty: chosen
    std::vector<std::string> configure;   // KEY=VALUE, written as configure entries
    bool shell = false;                   // make the shell of every synth instead
    bool separate = false;                // "process separate" and the helper beside the module
};

// The folder hosts scan for VST 2 modules on Linux: ~/.vst.
std::string defaultWrapFolder();

// The module to copy by default: the installed master copy ../lib/w6dssi/w6dssi.so beside
// the executable (../lib/vst/w6dssi.so of earlier installs) when it is there, else
// fallback (the build tree's), else "".
std::string findDefaultModule(const std::string& fallback);

int wrapList(const WrapOptions& options);
int wrapMake(const WrapOptions& options);
// make --shell: the module as kShellModule with a .cfg that says shell, into the folder.
int wrapMakeShell(const WrapOptions& options);
constexpr const char* kShellModule = "w6dssi-synths.so";
int wrapStatus(const WrapOptions& options);
int wrapClean(const WrapOptions& options);

}   // namespace w6tools
