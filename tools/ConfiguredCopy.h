// The .cfg beside a module copy, read as the module reads it, and a temporary copy of a
// module with configure entries added to its .cfg, for trying a soundfont or a sample
// without touching the user's wrapper.
#pragma once

#include <string>
#include <vector>

#include "host/VstHost.h"
#include "tools/WrapNames.h"

namespace w6tools {

// One part of a .cfg the module ignored or read otherwise than it was written, and why.
struct ConfigNote {
    int line = 0;   // 1-based
    std::string text;
};

struct WrapperConfig {
    bool found = false;    // a .cfg is beside the module
    std::string path;      // the .cfg's
    std::string text;      // its first kConfigTextLimit bytes
    std::string library;   // "filename", "" when not given
    int index = 0;
    int channel = 0;   // 0: every MIDI channel, else 1..16
    std::vector<ConfigurePair> configure;
    bool separate = false;           // "process separate": the synth runs in a helper process of its own
    std::vector<ConfigNote> notes;   // in line order
};

// Reads MODULE's .cfg (the module path cut at its last '.', ".cfg" added) with the module's
// own reading, and notes what it ignored or corrected.
WrapperConfig readWrapperConfig(const std::string& modulePath);

// The notes of a .cfg text as the module reads it; longer says whether the file goes on
// past the bytes the module reads.
std::vector<ConfigNote> explainConfigText(const std::string& text, bool longer);

// "PATH line N: why" for each note.
std::vector<std::string> configNoteLines(const WrapperConfig& config);

// Prints "w6host: PATH line N: why" on stderr for each note of the .cfg beside modulePath.
void printConfigNotes(const std::string& modulePath);

// A configure pair the synth refused (its configure answered a message), as the module tells
// a tool, and where the pair came from.
struct ConfigureRefusal {
    std::string key;
    std::string message;          // the synth's, on one line (control bytes shown as blanks or '?')
    bool fromArguments = false;   // a --configure pair
    std::string value;            // the pair's, when its origin is known
    std::string cfgPath;          // else the .cfg's, with the line of the entry (0: not found)
    int line = 0;
};

// [host] The pairs the module's synth refused since effOpen. The module tells them after
// effOpen (synths with programs are configured then) and after the first resume (the
// others). Ask only a w6dssi copy whose .cfg names a library: another plug-in may take
// the vendor opcode for something of its own.
std::vector<ConfigureRefusal> readRefusals(vsthost::Host& host);

// Names where each refused pair came from: the last of arguments with its key, else the
// last configure entry of the .cfg beside module (the user's, not a configured copy's; ""
// for arguments only).
void placeRefusals(std::vector<ConfigureRefusal>& refusals, const std::string& module,
                   const std::vector<ConfigurePair>& arguments);

// [host] readRefusals and placeRefusals for opened (module itself or a configured copy of
// it); nothing for a module whose .cfg names no library.
std::vector<ConfigureRefusal> askRefusals(vsthost::Host& host, const std::string& opened, const std::string& module,
                                          const std::vector<ConfigurePair>& arguments);

// "ORIGIN: configure KEY refused by the synth: MESSAGE", ORIGIN "PATH line N" or
// "--configure KEY=VALUE" (left out when unknown).
std::string refusalText(const ConfigureRefusal& refusal);
// The texts of refusals as lines of w6host's stderr, without the first line's "w6host: ".
std::string refusalReport(const std::vector<ConfigureRefusal>& refusals);

// Tries configText (a whole .cfg) on a copy of module in a child process, as a host's first
// instance gets it: opened, resumed once, closed. False with error when the module could not
// be run (it crashed, hung or did not load); else refusals holds what the synth refused.
bool tryConfiguration(const std::string& module, const std::string& configText, std::vector<ConfigureRefusal>& refusals,
                      std::string& error);

class ConfiguredCopy {
public:
    ConfiguredCopy() = default;
    ~ConfiguredCopy();
    ConfiguredCopy(const ConfiguredCopy&) = delete;
    ConfiguredCopy& operator=(const ConfiguredCopy&) = delete;

    // Copies module into a new private folder under TMPDIR with its .cfg and the entries
    // added. False with error.
    bool make(const std::string& module, const std::vector<ConfigurePair>& pairs, std::string& error);
    // The same with configText as the whole .cfg.
    bool makeWithText(const std::string& module, const std::string& configText, std::string& error);
    const std::string& path() const { return copy; }

private:
    std::string folder;
    std::string copy;
};

}   // namespace w6tools
