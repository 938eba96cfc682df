#include "plugin/W6_Instance.h"

#include <cmath>
#include <cstdlib>

namespace {

// The last valid rate a host named to any instance of this copy: later set-up instances are
// made at it, so that in a session at another rate than W6_DSSI_SETUP_RATE they can play
// too (and no instance at a second rate appears beside the playing ones). 0: none yet.
constinit std::atomic<uint32_t> namedRateInProcess{0};

}   // namespace

W6_Instance::~W6_Instance() {
    free(scratch);
}

void W6_Instance::setUp(const W6_Config& config, bool alwaysInstantiate) {
    configure.capture(config);
    // In this process the instance is made only to list programs: a synth without any is not
    // instantiated (hosts make an instance for every scan; its configure pairs reach the
    // first real one).
    if (!alwaysInstantiate && !synth.hasPrograms()) {
        configure.listPrograms();
        return;
    }
    W6_LibraryCalls calls(lock);
    // An engine shared by all instances keeps the rate it starts at: the first one in the
    // process starts at the first resume, at the host's rate, and lists the programs then.
    const uint32_t named = namedRateInProcess.load(std::memory_order_relaxed);
    const uint32_t setUpRate = named != 0 ? named : W6_DSSI_SETUP_RATE;
    const bool waits = synth.loaded() && synth.wouldStartEngine();
    if (synth.loaded() && !waits) synth.instantiate(setUpRate);
    listPending = waits && synth.hasPrograms();
    // The programs a synth lists can depend on its configuration (a soundfont, a bank).
    configure.applyAll();
    synth.readPrograms();
    configure.listPrograms();
    // Kept only for the first resume, which plays it at its own rate and makes a new one at
    // any other (some synths cannot hold instances at two rates, others do not survive a
    // second one in the process); never for an instance group (which refuses to park).
    if (synth.instantiated() && synth.playable() && synth.park())
        parkedRate = setUpRate;
    else if (synth.instantiated())
        synth.cleanup();
}

uint32_t W6_Instance::wantedRate() const {
    uint32_t named = namedRate.load(std::memory_order_relaxed);
    if (named != 0) return named;
    if (instanceRate != 0) return instanceRate;
    return parkedRate != 0 ? parkedRate : W6_DSSI_SETUP_RATE;
}

// [host] Control inputs read the values the instance holds; outputs write somewhere.
void W6_Instance::connectControlPorts() {
    if (!synth.instantiated()) return;
    for (uint32_t k = 0; k < synth.numControlInputs(); ++k)
        synth.connectControlInput(k, controls.inputSlot(k, controlValues));
    for (uint32_t k = 0; k < synth.numControlOutputs(); ++k)
        synth.connectControlOutput(k, controls.outputSlot(k, controlOutputs));
}

// [host] A playing instance at rate in place of any earlier one, every port connected and
// the configure pairs handed over; no block runs meanwhile.
void W6_Instance::makeInstance(uint32_t rate) {
    W6_LibraryCalls calls(lock);
    // The set-up instance plays when the host's rate is the one it was made at. Its memory
    // was allocated before whatever the host and the module allocate and free until the
    // first resume: with many instances, a synth made anew lands in the holes they leave and
    // runs measurably slower than one a host instantiates directly. It was parked meanwhile
    // (nothing may reach it before its ports are connected) and gets what a new one gets.
    const bool kept = rate == parkedRate && synth.unpark();
    parkedRate = 0;
    if (!kept) {
        if (synth.instantiated() || synth.hasParked()) synth.cleanup();
        if (synth.loaded() && synth.playable()) synth.instantiate(rate);
    }
    refreshBlockHot();
    instanceRate = rate;
    connectControlPorts();
    sizeBuffers(true);
    configure.applyAll();
    if (configure.pairs().count() > 0 || (listPending && synth.instantiated())) configure.readProgramsAgain(isRunning);
    if (synth.instantiated()) listPending = false;
}

void W6_Instance::firstResume() {
    controls.takeDefaults(synth, controlValues);
    makeInstance(wantedRate());
    adoptPending = synth.instantiated();
}

void W6_Instance::renew() {
    // A host that changed the rate while suspended gets an instance at the new rate, with
    // the same program and values: notes play at their pitch.
    uint32_t rate = wantedRate();
    if (synth.instantiated() && rate != instanceRate) makeInstance(rate);
}

void W6_Instance::activate(int32_t tableIndex) {
    if (resizePending) sizeBuffers();
    synth.clearMidi();   // events queued while suspended are stale
    if (!synth.instantiated()) return;
    W6_LibraryCalls calls(lock);
    synth.activate();
    // Some synths share program data between instances (amsynth's preset bank):
    // select_program off the audio thread holds the library lock too.
    if (tableIndex >= 0) synth.selectProgram(static_cast<uint32_t>(tableIndex));
}

// [host] The first resume selects the current program on the new instance, and the first
// block would then put every parameter's value back over it: a host that has set nothing
// yet would hear the ports' defaults instead of the program it shows as current (some
// synths are silent on their defaults). While every parameter still holds its default,
// the program's values become the parameters' values and the host is told; once the host
// has set anything (a parameter, a restored chunk), its values win as before. False when
// the host's values stay.
bool W6_Instance::adoptProgram() {
    adoptPending = false;
    int32_t count = plugin.parameterCount();
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = plugin.param(i);
        if (parameter != nullptr &&
            plugin.parameterValues[i].load(std::memory_order_relaxed) != parameter->getDefault())
            return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = plugin.param(i);
        if (parameter == nullptr) continue;
        float x = W6_HostValue(parameter, controlValues[i]);
        plugin.notifiedValues[i].store(x, std::memory_order_relaxed);
        if (x == parameter->getDefault()) continue;
        plugin.parameterValues[i].store(x, std::memory_order_relaxed);
        plugin.markForReport(i);
    }
    return true;
}

void W6_Instance::adoptOrKeep(const float* carried, uint32_t count) {
    if (adoptPending) {
        controls.clampAll(controlValues, synth.numControlInputs());
        // The program's values stand only where the host has set nothing yet; otherwise the
        // host's values go over them at the first block.
        if (!adoptProgram()) plugin.markAllParametersChanged();
        return;
    }
    for (uint32_t k = 0; k < count; ++k) *controls.inputSlot(k, controlValues) = carried[k];
}

void W6_Instance::deactivate() {
    if (synth.activated()) {
        W6_LibraryCalls calls(lock);
        synth.deactivate();
    }
    refreshBlockHot();
}

void W6_Instance::end() {
    // Without an instance ever made nothing of the library ran under the lock, and unloading
    // needs none: the loader serialises it, and other copies hold their own references.
    if (lock.used()) {
        W6_LibraryCalls calls(lock);
        synth.unload();
    } else {
        synth.unload();
    }
    refreshBlockHot();
    free(scratch);
    scratch = nullptr;
    scratchFrames = 0;
}

void W6_Instance::noteRate(float rate) {
    if (!std::isfinite(rate) || rate < W6_RATE_MIN || rate > W6_RATE_MAX) return;
    namedRate.store(static_cast<uint32_t>(std::lround(rate)), std::memory_order_relaxed);
    namedRateInProcess.store(static_cast<uint32_t>(std::lround(rate)), std::memory_order_relaxed);
}

void W6_Instance::blockSizeChanged() {
    // Buffers change only while no block can run; otherwise at the next resume.
    if (!plugin.firstResumeDone.load(std::memory_order_relaxed)) return;
    if (plugin.isSuspended.load(std::memory_order_relaxed))
        sizeBuffers();
    else
        resizePending = true;
}

void W6_Instance::sizeBuffers(bool connectAlways) {
    resizePending = false;
    if (!synth.instantiated()) return;   // nothing will run: no buffers needed
    int32_t announced = plugin.blockSize.load(std::memory_order_relaxed);
    uint32_t frames = announced > 0 ? static_cast<uint32_t>(announced) : W6_PIECE_DEFAULT_FRAMES;
    if (frames < W6_PIECE_MIN_FRAMES) frames = W6_PIECE_MIN_FRAMES;
    if (frames > W6_PIECE_MAX_FRAMES) frames = W6_PIECE_MAX_FRAMES;
    hot.pieceFrames = frames;
    const uint32_t outputs = synth.numAudioOutputs();
    uint32_t extraOutputs = outputs > 2 ? outputs - 2 : 0;
    uint32_t channels = W6_SCRATCH_FIXED + extraOutputs;
    // A synth without audio inputs and with two outputs at most writes into the host's
    // channels: scratch only stands in for a null one, in pieces of its shorter length.
    if (synth.numAudioInputs() == 0 && extraOutputs == 0) frames = W6_PIECE_MIN_FRAMES;
    if (scratch != nullptr && frames == scratchFrames && channels == scratchChannels) {
        if (connectAlways) connectScratchPorts();
        return;
    }
    free(scratch);
    scratch = static_cast<float*>(calloc(static_cast<size_t>(frames) * channels, sizeof(float)));
    scratchFrames = scratch != nullptr ? frames : 0;
    scratchChannels = scratch != nullptr ? channels : 0;
    connectScratchPorts();
}

// Audio inputs read silence and outputs past the first two write into scratch; the
// first two outputs get the host's channels in every block.
void W6_Instance::connectScratchPorts() {
    hot.left = nullptr;
    hot.right = nullptr;
    if (!synth.instantiated() || scratch == nullptr) return;
    for (uint32_t k = 0; k < synth.numAudioInputs(); ++k) synth.connectAudioInput(k, scratchChannel(W6_SCRATCH_SILENT));
    for (uint32_t k = 2; k < synth.numAudioOutputs(); ++k)
        synth.connectAudioOutput(k, scratchChannel(W6_SCRATCH_FIXED + k - 2));
    // Until the first block brings host channels, the first two point at scratch too.
    hot.left = scratchChannel(W6_SCRATCH_LEFT);
    hot.right = scratchChannel(W6_SCRATCH_RIGHT);
    synth.connectAudioOutput(0, hot.left);
    synth.connectAudioOutput(1, hot.right);
}

void W6_Instance::refreshBlockHot() {
    const uint32_t outputs = synth.numAudioOutputs();
    bool straight = synth.instantiated() && synth.activated() && scratch != nullptr && synth.numAudioInputs() == 0 &&
                    outputs >= 1 && outputs <= 2;
    const W6_SynthFastRun fast = synth.fastRun();
    hot.call = straight ? fast.call : nullptr;
    hot.instance = fast.instance;
    hot.events = fast.events;
    hot.mono = outputs == 1;
}
