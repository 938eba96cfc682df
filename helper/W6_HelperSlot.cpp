/*
 * Hosts one DSSI synth for a module in another process. Requests load, instantiate, activate and
 * program it, while a thread started by takeBlock waits for audio calls in a shared block, runs
 * each one and answers it. load comes first; instantiate and takeBlock may follow in either order,
 * since each connects the audio ports if the other has already been done. The mutex running keeps
 * a call and a change of the instance apart, and lock guards calls into the library. Where both
 * are needed, running is taken first, and the call thread only tries lock.
 */
#include "helper/W6_HelperSlot.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/W6_FloatMode.h"

namespace {

// How long the call thread sleeps between looks at its stop flag when no call comes.
constexpr int64_t W6_HELPER_IDLE_NANOSECONDS = 100000000;

}   // namespace

W6_HelperSlot::~W6_HelperSlot() {
    release();
}

// A failed load is told apart by whether the library itself opened. The lock is keyed by the
// file's device and inode, which are known only after the load, so it is prepared here, before the
// requests that take it.
W6_RemoteMissing W6_HelperSlot::load(const char* path, uint32_t index) {
    if (!dssi.load(path)) return dssi.loaded ? W6_RemoteMissing::notDssi : W6_RemoteMissing::library;
    lock.prepare(dssi.file.device, dssi.file.inode);
    if (!dssi.selectDescriptor(index)) return W6_RemoteMissing::descriptor;
    dssi.readPorts();
    return W6_RemoteMissing::none;
}

// On success answers receives one controller number for each control input, in port order. Each
// failure returns before anything is put there.
bool W6_HelperSlot::instantiate(uint32_t rate, W6_RemoteMessage& answers) {
    std::lock_guard<std::mutex> idle(running);
    if (controls == nullptr) {
        // The extra element keeps the size above zero: calloc may return null for an empty
        // request, which the check below would take for lack of memory.
        controls = static_cast<float*>(calloc(dssi.numControlInputs + 1, sizeof(float)));
        controlOutputs = static_cast<float*>(calloc(dssi.numControlOutputs + 1, sizeof(float)));
        if (controls == nullptr || controlOutputs == nullptr) return false;
    }
    {
        W6_LibraryCalls held(lock);
        dssi.instantiate(rate);
    }
    if (!dssi.instantiated) return false;
    for (uint32_t k = 0; k < dssi.numControlInputs; ++k) {
        // The port points into this array, so a value that runCall stores here reaches the synth
        // without another connect.
        controls[k] = dssi.ports[dssi.controlInputs[k]].defaultValue;
        dssi.connectPort(dssi.controlInputs[k], &controls[k]);
    }
    for (uint32_t k = 0; k < dssi.numControlOutputs; ++k) dssi.connectPort(dssi.controlOutputs[k], &controlOutputs[k]);
    if (block.mapped()) {
        for (uint32_t k = 0; k < dssi.numAudioInputs; ++k) dssi.connectPort(dssi.audioInputs[k], block.audioInput(k));
        for (uint32_t k = 0; k < dssi.numAudioOutputs; ++k)
            dssi.connectPort(dssi.audioOutputs[k], block.audioOutput(k));
    }
    W6_LibraryCalls held(lock);
    for (uint32_t k = 0; k < dssi.numControlInputs; ++k) answers.putI32(dssi.getMidiController(dssi.controlInputs[k]));
    return true;
}

bool W6_HelperSlot::takeBlock(int fd, const W6_RemoteShape& shape) {
    // The counts must match exactly: runCall bounds its indexes by the block's shape, but the
    // arrays and ports were sized by the synth's counts. A mismatch leaves the current block and
    // its thread as they were.
    if (shape.numAudioInputs != dssi.numAudioInputs || shape.numAudioOutputs != dssi.numAudioOutputs ||
        shape.numControlInputs != dssi.numControlInputs || shape.numControlOutputs != dssi.numControlOutputs)
        return false;
    // The call thread works in the old block, so it must have ended before another is attached. If
    // attaching fails, no call thread is left running.
    stopCalls();
    if (!block.attach(fd, shape)) return false;
    if (dssi.instantiated) {
        for (uint32_t k = 0; k < dssi.numAudioInputs; ++k) dssi.connectPort(dssi.audioInputs[k], block.audioInput(k));
        for (uint32_t k = 0; k < dssi.numAudioOutputs; ++k)
            dssi.connectPort(dssi.audioOutputs[k], block.audioOutput(k));
    }
    // stopCalls leaves this flag set; a new thread would otherwise end at once.
    quit.store(false, std::memory_order_relaxed);
    // The block's serials carry on from the caller's: a new block starts where it stands.
    calls = std::thread([this] { callLoop(); });
    return true;
}

bool W6_HelperSlot::activate(uint32_t blockFrames) {
    std::lock_guard<std::mutex> idle(running);
    if (!dssi.instantiated) return false;
    dssi.group.setBlockFrames(blockFrames);
    W6_LibraryCalls held(lock);
    dssi.activate();
    return dssi.activated;
}

bool W6_HelperSlot::deactivate() {
    std::lock_guard<std::mutex> idle(running);
    W6_LibraryCalls held(lock);
    dssi.deactivate();
    return true;
}

bool W6_HelperSlot::cleanup() {
    std::lock_guard<std::mutex> idle(running);
    W6_LibraryCalls held(lock);
    dssi.cleanup();
    return true;
}

// Does not take running, so audio calls go on during a long configure.
char* W6_HelperSlot::configure(const char* key, const char* value) {
    W6_LibraryCalls held(lock);
    return dssi.configure(key, value);
}

void W6_HelperSlot::programs(W6_RemoteMessage& answer) {
    {
        W6_LibraryCalls held(lock);
        dssi.readPrograms();
    }
    // The answer is the count, then bank, program number and name for each program.
    answer.putU32(dssi.numDssiPrograms);
    for (uint32_t k = 0; k < dssi.numDssiPrograms; ++k) {
        answer.putU32(dssi.dssiPrograms[k].bank);
        answer.putU32(dssi.dssiPrograms[k].program);
        answer.putText(dssi.getProgramName(k));
    }
}

bool W6_HelperSlot::select(uint32_t bank, uint32_t program, W6_RemoteMessage& answer) {
    std::lock_guard<std::mutex> idle(running);
    if (!dssi.instantiated) return false;
    {
        W6_LibraryCalls held(lock);
        dssi.selectProgram(bank, program);
    }
    // An older choice still waiting for the library lock would otherwise replace this one at the
    // next call.
    pendingProgram = W6_REMOTE_NO_PROGRAM;
    // A DSSI synth may write its control ports when a program is selected, so the values are sent
    // back.
    for (uint32_t k = 0; k < dssi.numControlInputs; ++k) answer.putF32(controls[k]);
    return true;
}

void W6_HelperSlot::stopCalls() {
    if (!calls.joinable()) return;
    quit.store(true, std::memory_order_relaxed);
    // Without the wake the join could wait out the idle sleep of 100 ms.
    W6_RemoteAnswerer(&block).wake();
    calls.join();
}

void W6_HelperSlot::release() {
    // The thread ends first, as it uses everything freed below. Cleanup needs the library still
    // loaded, and the control arrays go last because ports point into them.
    stopCalls();
    if (dssi.instantiated || dssi.hasParked()) {
        W6_LibraryCalls held(lock);
        dssi.cleanup();
    }
    dssi.unload();
    block.release();
    free(controls);
    free(controlOutputs);
    controls = controlOutputs = nullptr;
}

void W6_HelperSlot::callLoop() {
    W6_RemoteAnswerer answerer(&block);
    // Starts from the mode this new thread really has, so the first call sets it only if the
    // host's differs.
    appliedMode = W6_FloatMode();
    while (!quit.load(std::memory_order_relaxed)) {
        if (!answerer.wait(W6_HELPER_IDLE_NANOSECONDS)) continue;
        {
            std::lock_guard<std::mutex> call(running);
            runCall();
        }
        answerer.answer();
    }
}

// The host's audio thread's class and priority, taken when they change; without the right
// to a real-time class (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) the thread stays where it is and
// the error goes back in the block for the module to report.
void W6_HelperSlot::applyScheduling(W6_RemoteHeader& header) {
    const int32_t policy = header.schedPolicy.load(std::memory_order_relaxed);
    const int32_t priority = header.schedPriority.load(std::memory_order_relaxed);
    if (policy < 0 || (policy == appliedPolicy && priority == appliedPriority)) return;   // none read yet
    // Noted before the attempt, so a refused pair is not tried again at every block.
    appliedPolicy = policy;
    appliedPriority = priority;
    // Stays the result for an unlisted policy or a priority out of range: SCHED_FIFO with priority
    // 0 is refused here, as its lowest on Linux is 1.
    int result = EINVAL;
    if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_FIFO ||
        policy == SCHED_RR) {
        const int lowest = sched_get_priority_min(policy), highest = sched_get_priority_max(policy);
        if (priority >= lowest && priority <= highest) {
            sched_param wanted{};
            wanted.sched_priority = priority;
            result = pthread_setschedparam(pthread_self(), policy, &wanted);
        }
    }
    header.schedResult.store(result, std::memory_order_relaxed);
}

void W6_HelperSlot::runCall() {
    W6_RemoteHeader& header = block.header();
    const W6_RemoteShape& shape = block.shape();
    applyScheduling(header);
    // The host thread's flush-to-zero and rounding: the synth computes as in the host's process.
    if (header.floatMode != appliedMode) {
        W6_SetFloatMode(header.floatMode);
        appliedMode = W6_FloatMode();
    }
    // The module's values, read once: counts bounded by what the block holds.
    const uint32_t frames = header.frames < shape.maxFrames ? header.frames : shape.maxFrames;
    const uint32_t numChanges = header.numChanges < shape.numControlInputs ? header.numChanges : shape.numControlInputs;
    const uint32_t numEvents = header.numEvents < W6_MAX_MIDI_EVENTS ? header.numEvents : W6_MAX_MIDI_EVENTS;
    const W6_RemoteChange* changes = block.changes();
    for (uint32_t k = 0; k < numChanges; ++k)
        if (changes[k].control < shape.numControlInputs) controls[changes[k].control] = changes[k].value;
    // A program still pending from an earlier call is replaced by a newer one. Control changes
    // were stored above, so values the program sets win over them.
    if (header.program != W6_REMOTE_NO_PROGRAM) pendingProgram = header.program;
    header.programSelected = 0;
    // select_program under the library lock, as in the module: a configure or program list
    // read in progress keeps it for a later call.
    if (pendingProgram != W6_REMOTE_NO_PROGRAM && dssi.instantiated && lock.tryLock()) {
        const uint64_t chosen = static_cast<uint64_t>(pendingProgram);
        // Bank in the upper 32 bits, program in the lower: 0x0000000200000005 selects bank 2,
        // program 5.
        dssi.selectProgram(static_cast<uint32_t>(chosen >> 32), static_cast<uint32_t>(chosen));
        lock.unlock();
        pendingProgram = W6_REMOTE_NO_PROGRAM;
        memcpy(block.controlsBack(), controls, shape.numControlInputs * sizeof(float));
        header.programSelected = 1;
    }
    if (!dssi.activated) {
        // Nothing runs: the outputs must not hold an earlier call's sound.
        for (uint32_t k = 0; k < shape.numAudioOutputs; ++k) memset(block.audioOutput(k), 0, frames * sizeof(float));
    } else if (frames > 0) {
        // Ticks are limited in the synth's own copy: with 64 frames, tick 64 becomes 63. The test
        // for frames above zero keeps frames - 1 from wrapping.
        memcpy(dssi.midiEvents, block.events(), numEvents * sizeof(snd_seq_event_t));
        // A tick past the call would have the synth index past its buffers.
        for (uint32_t k = 0; k < numEvents; ++k)
            if (dssi.midiEvents[k].time.tick >= frames) dssi.midiEvents[k].time.tick = frames - 1;
        dssi.numMidiEvents = numEvents;
        dssi.runPiece(frames);
    }
    memcpy(block.controlOutputs(), controlOutputs, shape.numControlOutputs * sizeof(float));
    header.latency.store(dssi.group.latency(), std::memory_order_relaxed);
}
