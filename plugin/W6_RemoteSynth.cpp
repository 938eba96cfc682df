#include "plugin/W6_RemoteSynth.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if W6_WITH_EDITOR
#include "hosting/W6_DssiGui.h"
#endif
#include "hosting/W6_Dssi.h"
#include "support/W6_LateBound.h"
#include "support/W6_Text.h"

static_assert(sizeof(snd_seq_event_t) == sizeof(snd_seq_event));

namespace {

// Looked up at their first call: a scan of a copy that plays its synth in the host's
// process never reaches them, and a host that binds at once would look each up at every scan.
namespace late {
W6_LATE_BOUND(strdup, nullptr)
}   // namespace late

int32_t lookUpProgram(const void* context, uint32_t bank, uint32_t number) {
    return static_cast<const W6_RemoteSynth*>(context)->findProgram(bank, number);
}

int64_t programOf(uint32_t bank, uint32_t number) {
    return static_cast<int64_t>(static_cast<uint64_t>(bank) << 32 | number);
}

}   // namespace

W6_RemoteSynth::W6_RemoteSynth(W6_MidiQueue& queue, snd_seq_event* list)
    : queue(queue), list(reinterpret_cast<snd_seq_event_t*>(list)) {}

W6_RemoteSynth::~W6_RemoteSynth() {
    unload();
    free(helper);
}

void W6_RemoteSynth::setHelper(const char* path) {
    free(helper);
    helper = path != nullptr ? late::strdup(path) : nullptr;
}

bool W6_RemoteSynth::load(const char* path, uint32_t descriptorIndex, uint32_t channel) {
    unload();
    queue.setChannel(channel);
    // The file's identity for the library lock, from a look at it: nothing of it is loaded here.
    W6_FileId file;
    libraryCheck = path != nullptr && path[0] != 0 ? W6_CheckLibraryFile(path, &file) : W6_LoadFailure::noPath;
    if (libraryCheck == W6_LoadFailure::none) fileId = file;
    helperNotFound = helper == nullptr;
    setUpFailed = false;
    noHelper = helper == nullptr || path == nullptr || path[0] == 0 || !synth.load(helper, path, descriptorIndex);
    if (noHelper) return false;
    describe();
    const W6_RemoteMissing found = synth.description().missing;
    isLoaded = found == W6_RemoteMissing::none || found == W6_RemoteMissing::descriptor;
    return isLoaded;
}

void W6_RemoteSynth::describe() {
    const W6_RemoteDescription& d = synth.description();
    audioInputs = audioOutputs = controlInputs = controlOutputs = 0;
    for (uint32_t port = 0; port < d.numPorts; ++port) {
        const uint32_t flags = d.ports[port].flags;
        const bool input = (flags & W6_PORT_INPUT) != 0;
        if ((flags & W6_PORT_CONTROL) && input && controlInputs < W6_SYNTH_MAX_CONTROL_PORTS)
            inputPorts[controlInputs++] = port;
        else if ((flags & W6_PORT_CONTROL) && !input && controlOutputs < W6_SYNTH_MAX_CONTROL_PORTS)
            outputPorts[controlOutputs++] = port;
        else if ((flags & W6_PORT_AUDIO) && input && audioInputs < W6_MAX_AUDIO_PORTS)
            ++audioInputs;
        else if ((flags & W6_PORT_AUDIO) && !input && audioOutputs < W6_MAX_AUDIO_PORTS)
            ++audioOutputs;
    }
}

void W6_RemoteSynth::unload() {
    synth.end();
    freePrograms();
    queue.clearMappings();
    isLoaded = isInstantiated = isActive = false;
    audioInputs = audioOutputs = controlInputs = controlOutputs = 0;
    fileId = {};
}

bool W6_RemoteSynth::takeSetUpFailure(char* out, size_t size) {
    if (size == 0) return false;
    // A library path the .cfg lacks or that is not there is told as it is without a helper.
    if (helperNotFound && libraryCheck == W6_LoadFailure::none) {
        snprintf(out, size, "no %s", W6_HELPER_NAME);
    } else if (synth.faultCount() > 0) {
        char fault[64];
        W6_DescribeRemoteFault(synth.firstFault(), synth.firstFaultCode(), fault, sizeof fault);
        snprintf(out, size, "synth %s", fault);
    } else {
        return false;
    }
    setUpFailed = true;
    // Nothing of the synth is left to describe: no ports (so no parameters), no programs, no
    // controller map, as for a library that does not load.
    synth.end(0);
    unload();
    return true;
}

W6_SynthMissing W6_RemoteSynth::missing() const {
    if (noHelper || setUpFailed) return W6_SynthMissing::library;
    switch (synth.description().missing) {
    case W6_RemoteMissing::none:
        return W6_SynthMissing::none;
    case W6_RemoteMissing::notDssi:
        return W6_SynthMissing::notDssi;
    case W6_RemoteMissing::descriptor:
        return W6_SynthMissing::descriptor;
    default:
        return W6_SynthMissing::library;
    }
}

W6_LoadFailure W6_RemoteSynth::loadFailure() const {
    // A library that is not there is told so, helper or not; a helper that could not be
    // started refuses the library as the loader would.
    if (libraryCheck != W6_LoadFailure::none) return libraryCheck;
    return noHelper || setUpFailed ? W6_LoadFailure::refused : synth.description().failure;
}

const char* W6_RemoteSynth::name() const {
    return missing() == W6_SynthMissing::none ? synth.description().name : nullptr;
}

const char* W6_RemoteSynth::maker() const {
    return missing() == W6_SynthMissing::none ? synth.description().maker : nullptr;
}

const char* W6_RemoteSynth::label() const {
    return missing() == W6_SynthMissing::none ? synth.description().label : nullptr;
}

uint64_t W6_RemoteSynth::uniqueId() const {
    return missing() == W6_SynthMissing::none ? synth.description().uniqueId : 0;
}

bool W6_RemoteSynth::playable() const {
    return missing() == W6_SynthMissing::none && synth.description().playable;
}

bool W6_RemoteSynth::hasPrograms() const {
    return missing() == W6_SynthMissing::none && (synth.description().calls & W6_REMOTE_CALL_GET_PROGRAM) != 0;
}

W6_SynthPort W6_RemoteSynth::controlInput(uint32_t k) const {
    W6_SynthPort out{};
    if (k >= controlInputs) return out;
    const W6_RemotePort& p = synth.description().ports[inputPorts[k]];
    out.port = inputPorts[k];
    out.name = p.name;
    out.flags = p.flags;
    out.defaultValue = p.defaultValue;
    out.lowerBound = p.lowerBound;
    out.upperBound = p.upperBound;
    out.boundedBelow = LADSPA_IS_HINT_BOUNDED_BELOW(p.hint) && !std::isnan(p.lowerBound);
    out.boundedAbove = LADSPA_IS_HINT_BOUNDED_ABOVE(p.hint) && !std::isnan(p.upperBound);
    return out;
}

void W6_RemoteSynth::freePrograms() {
    free(banks);
    free(numbers);
    free(names);
    banks = numbers = nullptr;
    names = nullptr;
    numPrograms = 0;
    programText.clear();
}

void W6_RemoteSynth::readPrograms() {
    freePrograms();
    uint32_t count = 0;
    if (!isInstantiated || !synth.programs(programText) || !programText.getU32(count) || count > W6_MAX_PROGRAMS)
        return;
    banks = static_cast<uint32_t*>(malloc((count + 1) * sizeof(uint32_t)));
    numbers = static_cast<uint32_t*>(malloc((count + 1) * sizeof(uint32_t)));
    names = static_cast<char**>(malloc((count + 1) * sizeof(char*)));
    if (banks == nullptr || numbers == nullptr || names == nullptr) {
        freePrograms();
        return;
    }
    for (uint32_t k = 0; k < count; ++k) {
        const char* text = nullptr;
        if (!programText.getU32(banks[k]) || !programText.getU32(numbers[k]) || !programText.getText(text) ||
            text == nullptr) {
            freePrograms();
            return;
        }
        // Cut as the in-process table cuts them (the helper's table already did).
        names[k] = const_cast<char*>(text);
        if (strlen(names[k]) > W6_PROGRAM_NAME_LENGTH) names[k][W6_PROGRAM_NAME_LENGTH] = 0;
    }
    numPrograms = count;
}

const char* W6_RemoteSynth::programName(uint32_t k) const {
    return k < numPrograms ? names[k] : "";
}

bool W6_RemoteSynth::copyProgramName(uint32_t k, char* out, size_t size) const {
    if (k >= numPrograms || size == 0) return false;
    W6_CopyText(out, names[k], static_cast<uint32_t>(size - 1));   // size counts the terminator
    return true;
}

int32_t W6_RemoteSynth::findProgram(uint32_t bank, uint32_t number) const {
    for (uint32_t k = 0; k < numPrograms; ++k)
        if (banks[k] == bank && numbers[k] == number) return static_cast<int32_t>(k);
    return -1;
}

void W6_RemoteSynth::selectProgram(uint32_t k) {
    if (k >= numPrograms || !isInstantiated) return;
    const int64_t chosen = programOf(banks[k], numbers[k]);
    // Active, it may be the audio thread: a call of no frames. Otherwise a host thread while no
    // block runs: the set-up channel, which waits as long as a first selection loading its banks.
    if (isActive)
        synth.run(0, nullptr, 0, chosen);
    else
        synth.select(chosen);
}

void W6_RemoteSynth::mapControllers() {
    queue.clearMappings();
    for (uint32_t k = 0; k < controlInputs; ++k) {
        const int32_t answer = synth.controller(k);
        if (!DSSI_CONTROLLER_IS_SET(answer)) continue;
        const W6_RemotePort& p = synth.description().ports[inputPorts[k]];
        const W6_PortInfo info{p.name, p.flags, p.defaultValue, p.lowerBound, p.upperBound};
        queue.mapController(answer, W6_ControllerMapping(k, info, p.hint));
    }
}

bool W6_RemoteSynth::wouldStartEngine() {
    return playable() && synth.wouldStartEngine();
}

void W6_RemoteSynth::instantiate(uint32_t rate) {
    isActive = false;
    // One that the helper's fault cut short is made by the restart: silent until then.
    isInstantiated = playable() && (synth.instantiate(rate, W6_REMOTE_PIECE_FRAMES) || synth.wantedInstance());
    if (isInstantiated) mapControllers();
}

void W6_RemoteSynth::activate() {
    // Active for the wrapper even when the helper is down now: its calls are silence until a
    // restart brings the instance up active.
    if (isInstantiated) synth.activate();
    isActive = isInstantiated;
}

void W6_RemoteSynth::deactivate() {
    if (isActive) synth.deactivate();
    isActive = false;
}

void W6_RemoteSynth::cleanup() {
    if (isInstantiated) synth.cleanup();
    isInstantiated = isActive = false;
}

char* W6_RemoteSynth::configure(const char* key, const char* value) {
    if (!isInstantiated) return nullptr;
    return synth.configure(key, value);
}

void W6_RemoteSynth::clearMidi() {
    queue.clear();
    numEvents = 0;
}

void W6_RemoteSynth::beginBlock(uint32_t frames, uint32_t maxPiece) {
    numEvents = 0;
    queue.beginBlock(frames, maxPiece, true, lookUpProgram, this);
}

bool W6_RemoteSynth::nextPiece(W6_MidiPiece& piece) {
    return queue.nextPiece(piece, list, numEvents);
}

void W6_RemoteSynth::runPiece(uint32_t frames) {
    if (isActive) synth.run(frames, list, numEvents, W6_REMOTE_NO_PROGRAM);
    numEvents = 0;
}

bool W6_RemoteSynth::libraryPath(char* out, size_t size) const {
    const char* path = synth.description().libraryPath;
    if (!isLoaded || path == nullptr || path[0] != '/' || strlen(path) >= size) return false;
    memcpy(out, path, strlen(path) + 1);
    return true;
}

bool W6_RemoteSynth::findGui(char* out, size_t size) const {
#if W6_WITH_EDITOR
    if (!playable() || label() == nullptr) return false;
    char library[W6_GUI_PATH_SIZE];
    return libraryPath(library, sizeof library) && W6_FindDssiGui(library, label(), out, size);
#else
    (void)out;
    (void)size;
    return false;
#endif
}
