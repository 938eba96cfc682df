// What the ".cfg" beside the module says and how the instance describes itself from it and
// from the synth: names, vendor, id, or, for a copy that wraps nothing, a name that says why.
// A shell's .cfg names no synth: the host's id at creation chooses one (W6_Shell), which is
// then read as a copy's .cfg would name it.
// Owns the configuration's text (tokenized), the shell's choice and the unconfigured copy's
// names. [host] only,
// at effOpen (hosts create an instance for every scan: one unbuffered read, nothing kept
// open). Makes no DSSI call (the synth's description is read through W6_Synth).
#pragma once

#include <cstdint>

#include "framework/W6_Plugin.h"
#include "plugin/W6_Shell.h"
#include "plugin/W6_Synth.h"
#include "plugin/W6_Tokenizer.h"

// What a copy that wraps nothing calls itself: effect name and product string start with the
// prefix (the reason follows), within the VST limits of 32 and 64 characters; a name of this
// form is how tools tell an unconfigured copy.
constexpr const char* W6_UNCONFIGURED_PREFIX = "w6dssi: ";
constexpr const char* W6_UNCONFIGURED_VENDOR = "w6dssi";
constexpr uint32_t W6_UNCONFIGURED_NAME_SIZE = 32;      // 31 characters and the terminator
constexpr uint32_t W6_UNCONFIGURED_PRODUCT_SIZE = 64;   // 63 characters and the terminator
// A shell's instance without a synth names itself within the same limits.
static_assert(W6_SHELL_EFFECT_NAME_SIZE == W6_UNCONFIGURED_NAME_SIZE &&
              W6_SHELL_PRODUCT_SIZE == W6_UNCONFIGURED_PRODUCT_SIZE);

class W6_Configuration {
public:
    // [host] Reads the .cfg beside the module (none: an empty configuration).
    void read();
    const W6_Config& config() const { return scanned; }
    // [host] The .cfg says "shell" and names no library.
    bool shell() const { return isShell; }
    // [host] For a shell: the synth the host asked for by id (0: the shell's own listing) is
    // the one config() names, with the shell's configure pairs for it after the others.
    void chooseShellSynth(int32_t currentId);
    // [host] A shell's listing: the next synth (see W6_Shell::nextPlugin); 0 for others.
    int32_t nextShellPlugin(char* name, uint32_t size);
    // [host] The instance's names, vendor, version and id from the synth; the reason it
    // plays nothing when there is no synth to describe (reason, when given: the synth's
    // helper failed in set-up, or there is none).
    void describe(W6_Plugin& plugin, const W6_Synth& synth, const char* reason = nullptr);

private:
    void describeUnconfigured(W6_Plugin& plugin, const W6_Synth& synth, const char* reason);

    W6_Tokenizer tokens;
    W6_Config scanned;    // what the .cfg says; its texts live in tokens
    bool found = false;   // a .cfg was found and read
    W6_ShellConfig shellConfig;
    W6_Shell shellChoice;   // its texts are those config() names for a shell
    bool isShell = false;
    char unconfiguredName[W6_UNCONFIGURED_NAME_SIZE];
    char unconfiguredProduct[W6_UNCONFIGURED_PRODUCT_SIZE];
};
