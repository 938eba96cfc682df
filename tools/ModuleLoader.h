// Opening a VST 2.4 module for the tools, with one clear message and one exit code for each
// way it can fail, and a guard that turns a crash inside the module into a message.
#pragma once

#include <memory>
#include <string>

#include "host/VstHost.h"

namespace w6tools {

// Exit codes of the tools; documented in each tool's --help.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,   // checks failed, or a module crashed, hung or misbehaved
    kExitBadArguments = 2,
    kExitMissingFile = 3,
    kExitNotAModule = 4,   // not a shared object the loader accepts
    kExitNoEntryPoint = 5,
    kExitNullEffect = 6,
    kExitBadMagic = 7,
    kExitInputError = 8,          // MIDI file or note list unusable, or a render too long
    kExitOutputError = 9,         // output file or folder cannot be written
    kExitNoSynth = 10,            // a module copy without a usable configuration
    kExitConfigureRefused = 11,   // the synth refused a configure pair (--configure or the .cfg's)
};

// A w6dssi copy without a usable configuration (no .cfg, library missing or not loadable, no
// descriptor at the index) says so in its product string, "w6dssi: no synth (why)", and in
// its effect name, "w6dssi: why", with the vendor "w6dssi".
constexpr const char* kNoSynthProduct = "w6dssi: no synth";
bool namesNoSynth(const std::string& product);
// "MODULE: no synth (why): ..." with the next step.
std::string noSynthMessage(const std::string& module, const std::string& product);

// The text that explains an exit code, as the --help footers list them.
const char* exitCodeHelp();

struct OpenedModule {
    std::unique_ptr<vsthost::Host> host;
    AEffect* effect = nullptr;
    int code = kExitOk;    // kExitOk when effect is usable
    std::string message;   // one line, without the tool's name
};

// The plug-in of a shell every instance the tool makes asks for: the host's answer to
// audioMasterCurrentId (0, the default, asks for the shell itself). Set once, from --id.
void setShellPluginId(int32_t id);
// --id's text: "0x" and hex digits, decimal digits, or the four characters w6host info shows
// ('W6sA' or W6sA). False for 0 or anything else.
bool parseShellPluginId(const std::string& text, int32_t* id);
// --synth's NAME: the id of the shell's plug-in named so (any case), else of the one whose name
// holds it, when only one does. False with why (not a shell, none or several fit).
bool findShellPluginId(const std::string& path, const std::string& name, int32_t* id, std::string& why);

// Loads the module at path and calls its entry point once. The host answers as a small
// offline host named "w6host". On failure host and effect may be null.
OpenedModule openModule(const std::string& path, vsthost::HostConfig config = {});

// Seconds one step of info or render may take before the module counts as hung.
constexpr double kDefaultModuleTimeoutSeconds = 60.0;

// While one of these lives, a fatal signal inside the process prints
// "<tool>: the module crashed (SIGSEGV) while <what>" and leaves with kExitFailed, instead
// of a bare "Segmentation fault". With a timeout, a step that takes longer prints
// "<tool>: the module hung: no answer in N s while <what>" and leaves the same way (a tool
// that drives the module in its own process cannot take the call back).
class CrashGuard {
public:
    CrashGuard(const char* tool, const char* what, double timeoutSeconds = 0.0);
    ~CrashGuard();
    CrashGuard(const CrashGuard&) = delete;
    CrashGuard& operator=(const CrashGuard&) = delete;
    // Names the step that runs now and starts its time; the text must outlive the step (a
    // literal).
    static void step(const char* what);
    // The step goes on and made progress (a render's block): its time starts again.
    static void alive();
    // Done with the module's calls: what follows is the tool's own (with limits of its own).
    static void stopWatching();
};

}   // namespace w6tools
