// The .cfg beside a module copy, read as the module reads it, and a temporary copy of a
// module with configure entries added to its .cfg, for trying a soundfont or a sample
// without touching the user's wrapper.
#pragma once

#include <string>
#include <vector>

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

class ConfiguredCopy {
public:
    ConfiguredCopy() = default;
    ~ConfiguredCopy();
    ConfiguredCopy(const ConfiguredCopy&) = delete;
    ConfiguredCopy& operator=(const ConfiguredCopy&) = delete;

    // Copies module into a new private folder under TMPDIR with its .cfg and the entries
    // added. False with error.
    bool make(const std::string& module, const std::vector<ConfigurePair>& pairs, std::string& error);
    const std::string& path() const { return copy; }

private:
    std::string folder;
    std::string copy;
};

}   // namespace w6tools
