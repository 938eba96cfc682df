// The .cfg beside a module copy, read as the module reads it, and a temporary copy of a
// module with configure entries added to its .cfg, for trying a soundfont or a sample
// without touching the user's wrapper.
#pragma once

#include <string>
#include <vector>

#include "tools/WrapNames.h"

namespace w6tools {

struct WrapperConfig {
    bool found = false;    // a .cfg is beside the module
    std::string text;      // its first kConfigTextLimit bytes
    std::string library;   // "filename", "" when not given
    int index = 0;
    std::vector<ConfigurePair> configure;
    bool separate = false;   // "process separate": the synth runs in a helper process of its own
};

// Reads MODULE's .cfg (the module path cut at its last '.', ".cfg" added).
WrapperConfig readWrapperConfig(const std::string& modulePath);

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
