// The DSSI face of the example synth: static descriptors and the C entry points. Every entry
// checks its handle, because hosts do call into instances they failed to create.
#include <array>

#include <dssi.h>
#include <ladspa.h>

#include "W6_Synth.h"
#include "W6_Synth_Ports.h"

namespace {

// "W6S1": a LADSPA unique id no Debian synth uses.
constexpr unsigned long W6_SYNTH_UNIQUE_ID = 0x57365331;

constexpr auto W6_SYNTH_PORT_DESCRIPTORS = [] {
    std::array<LADSPA_PortDescriptor, W6_SYNTH_PORT_COUNT> kinds{};
    for (unsigned long i = 0; i < W6_SYNTH_PORT_COUNT; ++i) kinds[i] = W6_SYNTH_PORTS[i].kind;
    return kinds;
}();

constexpr auto W6_SYNTH_PORT_NAMES = [] {
    std::array<const char*, W6_SYNTH_PORT_COUNT> names{};
    for (unsigned long i = 0; i < W6_SYNTH_PORT_COUNT; ++i) names[i] = W6_SYNTH_PORTS[i].name;
    return names;
}();

constexpr auto W6_SYNTH_PORT_HINTS = [] {
    std::array<LADSPA_PortRangeHint, W6_SYNTH_PORT_COUNT> hints{};
    for (unsigned long i = 0; i < W6_SYNTH_PORT_COUNT; ++i)
        hints[i] = {W6_SYNTH_PORTS[i].hints, W6_SYNTH_PORTS[i].lower, W6_SYNTH_PORTS[i].upper};
    return hints;
}();

constexpr auto W6_SYNTH_PROGRAM_TABLE = [] {
    std::array<DSSI_Program_Descriptor, W6_SYNTH_PROGRAM_COUNT> programs{};
    for (unsigned long i = 0; i < W6_SYNTH_PROGRAM_COUNT; ++i)
        programs[i] = {W6_SYNTH_PROGRAM_BANK, i, W6_SYNTH_PROGRAMS[i].name};
    return programs;
}();

inline W6_Synth* synthOf(LADSPA_Handle handle) {
    return static_cast<W6_Synth*>(handle);
}

// [host]
LADSPA_Handle instantiate(const LADSPA_Descriptor*, unsigned long sampleRate) {
    return W6_Synth::create(sampleRate);
}

// [any] Hosts reconnect the audio outputs from their audio thread before each block.
void connectPort(LADSPA_Handle handle, unsigned long port, LADSPA_Data* location) {
    if (handle != nullptr) synthOf(handle)->connectPort(port, location);
}

// [host]
void activate(LADSPA_Handle handle) {
    if (handle != nullptr) synthOf(handle)->activate();
}

// [audio]
void run(LADSPA_Handle handle, unsigned long frames) {
    if (handle != nullptr) synthOf(handle)->run(frames, nullptr, 0);
}

// [audio]
void runSynth(LADSPA_Handle handle, unsigned long frames, snd_seq_event_t* events, unsigned long eventCount) {
    if (handle != nullptr) synthOf(handle)->run(frames, events, eventCount);
}

// [host]
void cleanup(LADSPA_Handle handle) {
    delete synthOf(handle);
}

// [host] The table is static, so the pointer stays valid for as long as the library is loaded.
const DSSI_Program_Descriptor* getProgram(LADSPA_Handle, unsigned long index) {
    return index < W6_SYNTH_PROGRAM_COUNT ? &W6_SYNTH_PROGRAM_TABLE[index] : nullptr;
}

// [any]
void selectProgram(LADSPA_Handle handle, unsigned long bank, unsigned long program) {
    if (handle != nullptr) synthOf(handle)->selectProgram(bank, program);
}

// [host]
int midiControllerForPort(LADSPA_Handle, unsigned long port) {
    if (port >= W6_SYNTH_PORT_COUNT || W6_SYNTH_PORTS[port].midiController == W6_SYNTH_NO_CONTROLLER) return DSSI_NONE;
    return DSSI_CC(W6_SYNTH_PORTS[port].midiController);
}

const LADSPA_Descriptor W6_SYNTH_LADSPA = {
    W6_SYNTH_UNIQUE_ID,
    "w6synth",
    LADSPA_PROPERTY_HARD_RT_CAPABLE,
    "w6 Subtractive Polysynth",
    "w6 project",
    "Same licence as w6dssi",
    W6_SYNTH_PORT_COUNT,
    W6_SYNTH_PORT_DESCRIPTORS.data(),
    W6_SYNTH_PORT_NAMES.data(),
    W6_SYNTH_PORT_HINTS.data(),
    nullptr,
    instantiate,
    connectPort,
    activate,
    run,
    nullptr,   // run_adding
    nullptr,   // set_run_adding_gain
    nullptr,   // deactivate: nothing to release, activate resets
    cleanup,
};

const DSSI_Descriptor W6_SYNTH_DSSI = {
    1,   // DSSI_API_Version
    &W6_SYNTH_LADSPA,
    nullptr,   // configure: no configuration keys
    getProgram,
    selectProgram,
    midiControllerForPort,
    runSynth,
    nullptr,   // run_synth_adding
    nullptr,   // run_multiple_synths
    nullptr,   // run_multiple_synths_adding
};

}   // namespace

extern "C" {

// [any]
__attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
    return index == 0 ? &W6_SYNTH_LADSPA : nullptr;
}

// [any]
__attribute__((visibility("default"))) const DSSI_Descriptor* dssi_descriptor(unsigned long index) {
    return index == 0 ? &W6_SYNTH_DSSI : nullptr;
}
}
