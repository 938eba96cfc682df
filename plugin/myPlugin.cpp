#include "plugin/myPlugin.h"

#include <cstdlib>
#include <new>

#include "plugin/W6_StateChunk.h"
#include "support/W6_Text.h"

// Instances come zero-filled from the framework's operator new (the only way one is made):
// the tables are not cleared a second time, which a host pays for at every scan. The synth's
// constructor asserts that zero-filled block in debug builds, for the whole instance.
myPlugin::myPlugin()
    : hot{},
      localSynth(W6_ZERO_FILLED_STORAGE),
      remoteSynth(nullptr),
      choice(localSynth),
      synth(choice),
      configure(*this, synth, libraryLock),
      instance(*this, synth, controls, configure, libraryLock, hot, controlValues, controlOutputValues),
      editor(*this, synth, controls, configure, stateMutex, instance.runningFlag(), hot, controlOutputValues),
      programs(*this, synth, controls, requests, editor, instance, libraryLock, hot, controlValues),
      audio(*this, synth, controls, instance, programs, requests, editor, hot, controlValues) {
    useAttentionWord(&hot.attention);
}

myPlugin::~myPlugin() {
    if (remoteSynth == nullptr) return;
    remoteSynth->~W6_RemoteSynth();
    free(remoteSynth);
}

// Where the installed helper is, as the build that installs the module says; a module built
// for no install (the fuzzers') looks only where its .cfg says and beside itself.
#ifndef W6_HELPER_INSTALLED
#define W6_HELPER_INSTALLED nullptr
#endif

// [host] The synth in a helper process of its own, on the queue the audio path fills: the
// helper the .cfg names, else the one beside the module, else the installed one.
void myPlugin::chooseSeparate(const W6_Config& config) {
    char moduleDirectory[W6_MODULE_PATH_SIZE];
    char helper[W6_MODULE_PATH_SIZE];
    W6_GetBasePath(moduleDirectory, sizeof moduleDirectory);
    // Placement into the C library's memory: the module imports no operator new of its own.
    void* room = calloc(1, sizeof(W6_RemoteSynth));
    if (room == nullptr) return;
    remoteSynth = new (room) W6_RemoteSynth(localSynth.midi(), localSynth.fastRun().events);
    const bool found = W6_FindHelper(config.helperPath, moduleDirectory, W6_HELPER_INSTALLED, helper, sizeof helper);
    remoteSynth->setHelper(found ? helper : nullptr);
    choice.choose(*remoteSynth);
    editor.followHelper(&remoteSynth->remote());
}

// [host] The user acted (a resume, a program change, a restored chunk; a click on the
// editor's panel allows it there): after a helper that failed again soon after its restart,
// one more restart may be tried.
void myPlugin::allowHelperRestart() {
    if (remoteSynth != nullptr) remoteSynth->remote().allowRestart();
}

// [host] A tool asks after its calls: 0 for a synth in this process or a report of another
// size. The state mutex keeps a restart away while the helper is looked at.
VstIntPtr myPlugin::reportHelper(W6_HelperReport& report) {
    if (remoteSynth == nullptr || report.size != sizeof(W6_HelperReport)) return 0;
    std::lock_guard<std::mutex> state(stateMutex);
    W6_RemoteInstance& remote = remoteSynth->remote();
    const bool silent = remote.settle() != W6_RemoteFault::none;
    report.faults = remote.faultCount();
    report.first = static_cast<uint32_t>(remote.firstFault());
    report.code = remote.firstFaultCode();
    report.silent = silent ? 1 : 0;
    // An instance never made again (a copy whose set-up failed) stays down too.
    report.down = silent && (!remote.mayRestart() || !synth.instantiated()) ? 1 : 0;
    return 1;
}

// [timer] A helper that crashed, exited, was killed or hung: the calls are silent already and
// the wrapper's state is untouched; a new helper is brought to that state here, unless the
// last one failed again soon after its own start (then only once the user acts). Never
// beside a host thread's set-up or state change: tried again at the next tick.
void myPlugin::watchHelper() {
    W6_RemoteInstance& remote = remoteSynth->remote();
    if (remote.watch() == W6_RemoteFault::none || !remote.mayRestart()) return;
    std::unique_lock<std::mutex> state(stateMutex, std::try_to_lock);
    if (!state.owns_lock() || !libraryLock.tryLock()) return;
    remote.restart();
    libraryLock.unlock();
}

void myPlugin::onCreate() {
    configuration.read();
    // A shell's synth is the one the host asks for, by id, while the instance is made.
    if (configuration.shell()) configuration.chooseShellSynth(static_cast<int32_t>(hostCurrentId()));
    const W6_Config& config = configuration.config();
    // A copy or a shell's instance that names no synth has nothing to put in a helper.
    if (config.separate && config.libraryPath[0] != 0) chooseSeparate(config);
    if (synth.load(config.libraryPath, static_cast<uint32_t>(config.descriptorIndex),
                   static_cast<uint32_t>(config.channel)))
        libraryLock.prepare(synth.libraryId().device, synth.libraryId().inode);
    // In this process the parameters come before the set-up instance: a scan allocates less.
    const bool helper = remoteSynth != nullptr;
    if (!helper) controls.makeParameters(*this, synth, controlValues);
    // A synth in a helper is instantiated here even without programs to list: a crash in
    // instantiate or configure is then a set-up failure that names the copy, and the scan
    // that started the helper pays one more call for it.
    instance.setUp(config, helper);
    // A helper that is missing or failed in set-up leaves the copy as a broken library does:
    // the reason in its name, no parameters, no programs. Its parameters only now, hence.
    char helperFailure[W6_UNCONFIGURED_NAME_SIZE];
    const bool failed = helper && remoteSynth->takeSetUpFailure(helperFailure, sizeof helperFailure);
    if (helper) controls.makeParameters(*this, synth, controlValues);
    configuration.describe(*this, synth, failed ? helperFailure : nullptr);
    editor.find();
    editor.noteProgram(currentProgram.load(std::memory_order_relaxed));
}

void myPlugin::onDestroy() {
    // The GUI's channel reads this instance until it is stopped.
    editor.end();
    // The timer reports through the host: it ends before the instance does.
    stopTimer();
    instance.end();
}

AEffect* myPlugin::formatEntry(audioMasterCallback host) {
    controls.makeMaps(*this, synth.numControlInputs());
    AEffect* record = W6_Plugin_Vst::formatEntry(host);
    record->dispatcher = dispatchEntry;
    record->processReplacing = processEntry;
    return record;
}

void myPlugin::onStateChange(int32_t code) {
    switch (code) {
    case W6_EVENT_FIRST_RESUME: {
        std::lock_guard<std::mutex> state(stateMutex);
        instance.firstResume();
        break;
    }
    case W6_EVENT_RESUME:
        resume();
        break;
    case W6_EVENT_SUSPEND: {
        std::lock_guard<std::mutex> state(stateMutex);
        instance.setRunning(false);
        // No block runs now: a request the audio thread did not take is applied here.
        programs.applyUntaken();
        instance.deactivate();
        break;
    }
    case W6_EVENT_SAMPLE_RATE:
        instance.noteRate(sampleRate.load(std::memory_order_relaxed));
        break;
    case W6_EVENT_BLOCK_SIZE:
        instance.blockSizeChanged();
        break;
    default:
        break;
    }
}

// [host] A resume: the instance (anew at a changed rate) active with the program and values
// it had, also past the parameters; the first one's program adopted where the host set nothing.
void myPlugin::resume() {
    std::unique_lock<std::mutex> state(stateMutex);
    float carried[W6_SYNTH_MAX_CONTROL_PORTS];
    const uint32_t count =
        synth.numControlInputs() < W6_SYNTH_MAX_CONTROL_PORTS ? synth.numControlInputs() : W6_SYNTH_MAX_CONTROL_PORTS;
    for (uint32_t k = 0; k < count; ++k) carried[k] = *controls.inputSlot(k, controlValues);
    instance.renew();
    configure.readStalePrograms(instance.running());
    resolveRestoredProgram();
    const int32_t hostBlock = blockSize.load(std::memory_order_relaxed);
    synth.setBlockFrames(hostBlock > 0 ? static_cast<uint32_t>(hostBlock) : 0);
    // A host that renders offline must hear every block however long the helper takes (up to
    // a bound the hang check allows); live, a late block is silence. Asked here, on the host
    // thread, rather than on the audio thread where the host is never called.
    if (remoteSynth != nullptr)
        remoteSynth->setPatience(hostProcessLevel() == W6_VST_PROCESS_LEVEL_OFFLINE ? W6_OFFLINE_PATIENCE_NS : 0);
    instance.activate(currentProgram.load(std::memory_order_relaxed));
    instance.adoptOrKeep(carried, count);
    const bool delayChanged = takeLatency();
    // The synth's own program changes and mapped controllers (MIDI) are reported from the
    // timer thread, and so is a group's latency when another member changes it; a helper is
    // watched from there too.
    allowHelperRestart();
    if (programCount() > 0 || synth.midi().mapsControllers() || synth.latency() > 0 || remoteSynth != nullptr)
        startReports();
    instance.refreshBlockHot();
    instance.setRunning(true);
    // Host calls only once the locks are free: a host may call back into the instance.
    state.unlock();
    if (delayChanged) hostIoChanged();
    reportMarked();
    configure.tellDisplayChanged();
    tellListTaken();
}

// [host] or [timer] The synth's latency into the effect record, where hosts read it after
// a resume or audioMasterIOChanged; true when it moved. A suspended group answers 0: the
// last figure stays until the synth plays again.
bool myPlugin::takeLatency() {
    const uint32_t frames = synth.latency();
    if (frames == 0 || static_cast<int32_t>(frames) == reportedLatency.load(std::memory_order_relaxed)) return false;
    reportedLatency.store(static_cast<int32_t>(frames), std::memory_order_relaxed);
    latency = static_cast<int32_t>(frames);
    // Hosts read the record from any thread.
    std::atomic_ref<int32_t>(effect.initialDelay).store(static_cast<int32_t>(frames), std::memory_order_relaxed);
    return true;
}

// [host] Under the state mutex: a restored program that only the restored configure pairs
// make, once the list is read with them.
void myPlugin::resolveRestoredProgram() {
    const int64_t entry = requests.takeUnresolved();
    if (entry < 0) return;
    for (uint32_t k = 0; k < synth.programCount(); ++k)
        if ((static_cast<int64_t>(synth.programBank(k)) << 32 | synth.programNumber(k)) == entry)
            nameCurrentProgram(static_cast<int32_t>(k));
}

void myPlugin::onParameterChange(int32_t index, float value) {
    if (index < 0 || index >= W6_MAX_PARAMETERS || static_cast<uint32_t>(index) >= synth.numControlInputs()) return;
    controlValues[index] = controls.clamp(static_cast<uint32_t>(index), value);
}

void myPlugin::onNormalisedChange(int32_t index, float normalised) {
    if (controls.setNormalised(static_cast<uint32_t>(index), normalised, controlValues)) return;
    W6_Plugin::onNormalisedChange(index, normalised);
}

void myPlugin::onMidiEvent(int32_t offset, int32_t status, int32_t data1, int32_t data2) {
    audio.queue(offset, status, data1, data2);
}

void myPlugin::onProcessBlock(float** inputs, float** outputs, int32_t frames) {
    (void)inputs;   // an instrument: the host's inputs are never read
    audio.block(outputs, frames);
}

void myPlugin::onTimer() {
    if (remoteSynth != nullptr) watchHelper();
    reportMarked();
    // Another member starting or stopping moves a group's latency while this one plays.
    if (!isSuspended.load(std::memory_order_relaxed) && takeLatency()) hostIoChanged();
    tellListTaken();
}

// [host] or [timer] The audio thread took a program list read while it played (or the
// program only that list has): the host hears of it here, once.
void myPlugin::tellListTaken() {
    if (!requests.takeListChanged()) return;
    configure.listPrograms();
    nameCurrentProgram(currentProgram.load(std::memory_order_relaxed));
    hostUpdateDisplay();
}

int32_t myPlugin::onShellNextPlugin(char* name) {
    return configuration.nextShellPlugin(name, W6_SHELL_NAME_BYTES);
}

int32_t myPlugin::programCount() const {
    return static_cast<int32_t>(synth.programCount());
}

const char* myPlugin::programName(int32_t index) const {
    if (index < 0 || static_cast<uint32_t>(index) >= synth.programCount()) return nullptr;
    return synth.programName(static_cast<uint32_t>(index));
}

bool myPlugin::copyProgramName(int32_t index, char* text, uint32_t limit) const {
    char name[64];
    if (index < 0 || !synth.copyProgramName(static_cast<uint32_t>(index), name, sizeof name)) return false;
    W6_CopyText(text, name, limit);
    return true;
}

void myPlugin::onProgramChange(int32_t index) {
    allowHelperRestart();
    {
        std::lock_guard<std::mutex> state(stateMutex);
        W6_StateRequest& request = programs.hostSlot();
        request.program = index;
        programs.post(request);
    }
    // What was applied at once is told now, outside the lock (a host may call back).
    reportMarked();
}

bool myPlugin::setConfigure(const char* key, const char* value) {
    {
        std::lock_guard<std::mutex> state(stateMutex);
        if (!configure.give(key, value, instance.running())) return false;
        if (synth.instantiated()) {
            // configure leaves the synth without a valid program: the current one again (in a
            // list set aside, the same bank and number).
            W6_StateRequest& request = programs.hostSlot();
            int32_t current = currentProgram.load(std::memory_order_relaxed);
            if (current >= 0 && static_cast<uint32_t>(current) < synth.programCount()) request.program = current;
            if (request.program >= 0 && configure.listAside()) {
                const auto k = static_cast<uint32_t>(request.program);
                requests.setUnresolved(static_cast<int64_t>(synth.programBank(k)) << 32 | synth.programNumber(k));
                request.program = -1;
                programs.post(request);
            }
            if (request.program >= 0) programs.post(request);
        }
    }
    reportMarked();
    configure.tellDisplayChanged();
    return true;
}

bool myPlugin::onEditorOpen(void* parent) {
    return editor.open(parent);
}

void myPlugin::onEditorClose() {
    editor.close();
}

void myPlugin::onEditorIdle() {
    editor.idle();
}

// ---------------------------------------------------------------------------------------
// State

namespace {

// The parameters' control ports as a chunk names them.
void chunkControls(const W6_Synth& synth, int32_t count, W6_ChunkControl* out) {
    for (int32_t i = 0; i < count; ++i) {
        out[i].port = synth.controlInputPort(static_cast<uint32_t>(i));
        out[i].name = synth.controlInput(static_cast<uint32_t>(i)).name;
    }
}

}   // namespace

VstIntPtr myPlugin::onSaveState(void** data) {
    std::lock_guard<std::mutex> state(stateMutex);
    // Without its synth the instance hands back the state a project gave it, as it came: saved
    // again, the project keeps the synth's state for when the synth is back.
    if (synth.missing() != W6_SynthMissing::none && heldState.size() > 0) {
        *data = const_cast<uint8_t*>(heldState.bytes());
        return static_cast<VstIntPtr>(heldState.size());
    }
    W6_ChunkProgram program{W6_STATE_NO_PROGRAM, 0, 0};
    int32_t current = currentProgram.load(std::memory_order_relaxed);
    if (current >= 0 && static_cast<uint32_t>(current) < synth.programCount()) {
        const auto k = static_cast<uint32_t>(current);
        program = {k, synth.programBank(k), synth.programNumber(k)};
    }
    W6_ChunkControl ports[W6_MAX_PARAMETERS];
    const int32_t count = parameterCount();
    chunkControls(synth, count, ports);
    const char* label = synth.label();
    if (!W6_WriteStateChunk(stateChunk, static_cast<uint32_t>(synth.uniqueId()), label, program, ports, parameterValues,
                            count, configure.pairs()))
        return 0;
    *data = const_cast<uint8_t*>(stateChunk.bytes());
    return static_cast<VstIntPtr>(stateChunk.size());
}

int32_t myPlugin::onRestoreState(const uint8_t* bytes, size_t size) {
    allowHelperRestart();
    if (synth.missing() != W6_SynthMissing::none) {
        std::lock_guard<std::mutex> state(stateMutex);
        heldState.reset();
        if (size > W6_HELD_STATE_LIMIT) return 0;
        heldState.raw(bytes, size);
        return heldState.failed() ? 0 : 1;
    }
    int32_t taken;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        taken = W6_IsCurrentStateChunk(bytes, size) ? restoreState(bytes, size) : restoreEarlierState(bytes, size);
    }
    // What was applied at once is told now, outside the lock (a host may call back).
    reportMarked();
    configure.tellDisplayChanged();
    return taken;
}

// Chunks written before the identity was saved: program and one value per parameter,
// taken when the counts match.
int32_t myPlugin::restoreEarlierState(const uint8_t* bytes, size_t size) {
    int32_t count = parameterCount();
    int32_t saved = 0;
    const uint8_t* values = frameworkChunkValues(bytes, size, count, &saved);
    if (values == nullptr) return 0;
    bool known = validProgram(saved);
    if (!known && saved != currentProgram.load(std::memory_order_relaxed)) return 0;
    W6_StateRequest& request = programs.hostSlot();
    request.program = known ? saved : -1;
    request.hasValues = true;
    for (int32_t i = 0; i < count; ++i) request.give(i, frameworkChunkValue(values, i));
    if (known) nameCurrentProgram(saved);
    programs.showValues(request);
    programs.post(request);
    return 1;
}

int32_t myPlugin::restoreState(const uint8_t* bytes, size_t size) {
    W6_ChunkControl ports[W6_MAX_PARAMETERS];
    const int32_t count = parameterCount();
    chunkControls(synth, count, ports);
    W6_StateRequest& request = programs.hostSlot();
    W6_StateChunkRead read;
    if (!W6_ReadStateChunk(bytes, size, static_cast<uint32_t>(synth.uniqueId()), synth.label(), ports, count, request,
                           read))
        return 0;
    // Configure pairs first: configure invalidates the program, which is selected after.
    const int32_t restored = configure.restore(read);
    if (restored < 0) return 0;
    const bool configured = restored > 0;
    if (configured && synth.instantiated()) {
        W6_LibraryCalls calls(libraryLock);
        configure.readProgramsAgain(instance.running());
    }
    // A list read while the synth plays is the audio thread's to take: the program is looked
    // up in it there.
    const bool aside = configured && configure.listAside();
    request.program = aside ? -1 : synth.findProgram(read.bank, read.number);
    // A program that only the restored pairs make is looked up again once the list is read
    // with them (at the next resume before the first one, when nothing is configured yet;
    // at the audio thread's next block while it plays).
    requests.setUnresolved(request.program < 0 && configured ? static_cast<int64_t>(read.bank) << 32 | read.number
                                                             : -1);
    // After a configure the synth's program is invalid: it is selected again.
    if (request.program < 0 && configured && synth.instantiated() && !aside) {
        int32_t current = currentProgram.load(std::memory_order_relaxed);
        if (current >= 0 && static_cast<uint32_t>(current) < synth.programCount()) request.program = current;
    }
    if (request.program >= 0) nameCurrentProgram(request.program);
    programs.showValues(request);
    programs.post(request);
    return 1;
}
