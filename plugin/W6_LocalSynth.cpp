/*
 * Puts the calls the wrapper makes on a synth through to one W6_Dssi, turning the wrapper's
 * numbering (the k-th control input, audio output or program) into LADSPA port indexes and
 * bank/program pairs. load fills the tables these lookups read, so it comes before them; an index
 * past a table's count gives zero or does nothing. Further down, the library's path on disk is
 * recovered from the dynamic loader to search for the synth's editor.
 */
#include "plugin/W6_LocalSynth.h"

#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <cstring>
#include <string_view>

#if W6_WITH_EDITOR
#include "hosting/W6_DssiGui.h"
#endif
#include "hosting/W6_DssiRules.h"

// Comparing through string_view checks the characters at compile time, where two bare literals
// would compare as addresses.
static_assert(std::string_view(W6_SYNTH_PROJECT_DIRECTORY_KEY) == DSSI_PROJECT_DIRECTORY_KEY);
static_assert(std::string_view(W6_SYNTH_RESERVED_CONFIGURE_PREFIX) == DSSI_RESERVED_CONFIGURE_PREFIX);
// controlInput hands the port flags on untranslated, which works only while both sets of bits
// agree.
static_assert(W6_SYNTH_PORT_TOGGLED == W6_PORT_TOGGLED && W6_SYNTH_PORT_INTEGER == W6_PORT_INTEGER);
static_assert(W6_SYNTH_MAX_CONTROL_PORTS == W6_MAX_CONTROL_PORTS);

// The result tells only whether the library opened: it can be true with no descriptor at this
// index, which missing() then reports.
bool W6_LocalSynth::load(const char* path, uint32_t descriptorIndex, uint32_t channel) {
    dssi.midi.setChannel(channel);
    // Without a filename there is nothing to open (an empty path would name the host).
    const bool opened = path != nullptr && path[0] != 0 && dssi.load(path);
    dssi.selectDescriptor(descriptorIndex);
    dssi.readPorts();
    canPlay = W6_DssiCanPlay(dssi.dssiDescriptor);
    return opened;
}

void W6_LocalSynth::unload() {
    // The LADSPA host deactivates an active instance before cleaning it up.
    if (dssi.instantiated) dssi.cleanup();
    // The code that cleanup runs lives in the library, so closing comes last.
    dssi.unload();
}

W6_FileId W6_LocalSynth::libraryId() const {
    return dssi.file;
}

// Tested from success down to the narrowest cause: a failed load also leaves no descriptor
// function, and would pass for notDssi if the failure were not looked at first.
W6_SynthMissing W6_LocalSynth::missing() const {
    if (dssi.dssiDescriptor != nullptr && dssi.descriptor != nullptr) return W6_SynthMissing::none;
    if (dssi.failure != W6_LoadFailure::none) return W6_SynthMissing::library;
    if (dssi.dssiDescriptorFunc == nullptr) return W6_SynthMissing::notDssi;
    return W6_SynthMissing::descriptor;
}

// The string belongs to the library's descriptor and is not copied, so it must not be used after
// unload.
const char* W6_LocalSynth::name() const {
    return dssi.descriptor != nullptr ? dssi.descriptor->Name : nullptr;
}

const char* W6_LocalSynth::maker() const {
    return dssi.descriptor != nullptr ? dssi.descriptor->Maker : nullptr;
}

const char* W6_LocalSynth::label() const {
    return dssi.descriptor != nullptr ? dssi.descriptor->Label : nullptr;
}

uint64_t W6_LocalSynth::uniqueId() const {
    return dssi.descriptor != nullptr ? dssi.descriptor->UniqueID : 0;
}

bool W6_LocalSynth::hasPrograms() const {
    return dssi.dssiDescriptor != nullptr && dssi.dssiDescriptor->get_program != nullptr;
}

// With control inputs at ports 2 and 5, k = 1 describes port 5. Past the end the result is all
// zeros, with a null name.
W6_SynthPort W6_LocalSynth::controlInput(uint32_t k) const {
    W6_SynthPort out{};
    if (k >= dssi.numControlInputs) return out;
    const uint32_t port = dssi.controlInputs[k];
    const W6_PortInfo& p = dssi.ports[port];
    const LADSPA_PortRangeHintDescriptor hint = dssi.descriptor != nullptr && dssi.descriptor->PortRangeHints != nullptr
                                                    ? dssi.descriptor->PortRangeHints[port].HintDescriptor
                                                    : 0;
    out.port = port;
    out.name = p.name;
    out.flags = p.flags;
    out.defaultValue = p.defaultValue;
    out.lowerBound = p.lowerBound;
    out.upperBound = p.upperBound;
    // A bound counts only when the port hints at it and its value is a number; without hints both
    // sides are unbounded.
    out.boundedBelow = LADSPA_IS_HINT_BOUNDED_BELOW(hint) && !std::isnan(p.lowerBound);
    out.boundedAbove = LADSPA_IS_HINT_BOUNDED_ABOVE(hint) && !std::isnan(p.upperBound);
    return out;
}

uint32_t W6_LocalSynth::controlInputPort(uint32_t k) const {
    return k < dssi.numControlInputs ? dssi.controlInputs[k] : 0;
}

uint32_t W6_LocalSynth::programBank(uint32_t k) const {
    return k < dssi.numDssiPrograms ? dssi.dssiPrograms[k].bank : 0;
}

uint32_t W6_LocalSynth::programNumber(uint32_t k) const {
    return k < dssi.numDssiPrograms ? dssi.dssiPrograms[k].program : 0;
}

void W6_LocalSynth::selectProgram(uint32_t k) {
    if (k >= dssi.numDssiPrograms) return;
    dssi.selectProgram(dssi.dssiPrograms[k].bank, dssi.dssiPrograms[k].program);
}

void W6_LocalSynth::connectControlInput(uint32_t k, float* value) {
    if (k < dssi.numControlInputs) dssi.connectPort(dssi.controlInputs[k], value);
}

void W6_LocalSynth::connectControlOutput(uint32_t k, float* value) {
    if (k < dssi.numControlOutputs) dssi.connectPort(dssi.controlOutputs[k], value);
}

void W6_LocalSynth::connectAudioInput(uint32_t k, float* channel) {
    if (k < dssi.numAudioInputs) dssi.connectPort(dssi.audioInputs[k], channel);
}

// W6_Instance connects outputs 0 and 1 whatever the synth has, so for a mono synth the check drops
// the second.
void W6_LocalSynth::connectAudioOutput(uint32_t k, float* channel) {
    if (k < dssi.numAudioOutputs) dssi.connectPort(dssi.audioOutputs[k], channel);
}

// The caller keeps copies of these pointers, so it has to ask again once the instance changes.
W6_SynthFastRun W6_LocalSynth::fastRun() {
    // snd_seq_event is the tag of snd_seq_event_t, and LADSPA_Handle is void*: the same
    // function type, without either header above the seam.
    return {dssi.synthCall(), dssi.instance, dssi.midiEvents};
}

bool W6_LocalSynth::libraryPath(char* out, size_t size) const {
    if (!dssi.loaded || dssi.handle == nullptr) return false;
    link_map* map = nullptr;
    if (dlinfo(dssi.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return false;
    // Only an absolute path that fits with its terminator is accepted: a size of 10 takes 9
    // characters. On failure out stays untouched.
    if (map->l_name[0] != '/' || strlen(map->l_name) >= size) return false;
    memcpy(out, map->l_name, strlen(map->l_name) + 1);
    return true;
}

bool W6_LocalSynth::findGui(char* out, size_t size) const {
#if W6_WITH_EDITOR
    if (!canPlay || dssi.descriptor == nullptr || dssi.descriptor->Label == nullptr) return false;
    char library[W6_GUI_PATH_SIZE];
    return libraryPath(library, sizeof library) && W6_FindDssiGui(library, dssi.descriptor->Label, out, size);
#else
    // A module built without editors shows none.
    (void)out, (void)size;
    return false;
#endif
}
