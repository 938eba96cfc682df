#include "hosting/W6_RemoteInstance.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hosting/W6_Ladspa.h"
#include "support/W6_FloatMode.h"
#include "support/W6_LateBound.h"

namespace {

// Looked up at their first call: a scan of a copy that plays its synth in the host's
// process never reaches them, and a host that binds at once would look each up at every scan.
namespace late {
W6_LATE_BOUND(strdup, nullptr)
W6_LATE_BOUND(sched_yield, 0)
W6_LATE_BOUND(pthread_getschedparam, ESRCH)
W6_LATE_BOUND(pthread_self, 0)
W6_LATE_BOUND(nanosleep, -1)
W6_LATE_BOUND(sigabbrev_np, nullptr)
}   // namespace late

constexpr int64_t W6_NANOSECONDS = 1000000000;
constexpr int64_t W6_DEADLINE_MIN = 2000000;
constexpr int64_t W6_DEADLINE_MAX = 200000000;

uint32_t bitsOf(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Bits no float the owner writes has: every control is sent with the first call.
constexpr uint32_t W6_UNSENT = 0x7FC0DEADu;

char* copyText(const char* text) {
    return text != nullptr ? late::strdup(text) : nullptr;
}

// [host] or [timer] A pause between two looks at the helper.
void pause(long nanoseconds) {
    const timespec wait{0, nanoseconds};
    late::nanosleep(&wait, nullptr);
}

constexpr long W6_LOOK_PAUSE = 2000000;

}   // namespace

void W6_DescribeRemoteFault(W6_RemoteFault fault, int code, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    const char* name = fault == W6_RemoteFault::signalled ? late::sigabbrev_np(code) : nullptr;
    switch (fault) {
    case W6_RemoteFault::signalled:
        // SIGKILL too: from outside (the kernel's OOM killer) or the synth's own, it ended there.
        if (name != nullptr)
            snprintf(out, size, "crashed (SIG%s)", name);
        else
            snprintf(out, size, "crashed (signal %d)", code);
        break;
    case W6_RemoteFault::exited:
        snprintf(out, size, "exited (status %d)", code);
        break;
    case W6_RemoteFault::hung:
        snprintf(out, size, "hung");
        break;
    case W6_RemoteFault::gone:
        snprintf(out, size, "ended");
        break;
    case W6_RemoteFault::setUp:
        snprintf(out, size, "failed to restart");
        break;
    default:
        out[0] = 0;
    }
}

int64_t W6_RemoteDeadline(uint32_t frames, uint32_t rate) {
    if (rate == 0) return W6_DEADLINE_MIN;
    const int64_t twice = 2 * static_cast<int64_t>(frames) * W6_NANOSECONDS / rate;
    return twice < W6_DEADLINE_MIN ? W6_DEADLINE_MIN : twice > W6_DEADLINE_MAX ? W6_DEADLINE_MAX : twice;
}

W6_RemoteInstance::~W6_RemoteInstance() {
    end();
    free(helperFile);
    free(library);
    forgetConfigure();
}

bool W6_RemoteInstance::ask(uint32_t type, const W6_RemoteMessage& message, W6_RemoteMessage& answer, int64_t timeout,
                            int passFd) {
    return helper != nullptr && helper->session.request(type, message, answer, timeout, passFd, generation);
}

// The library loaded in the helper now running, as a slot of this instance's.
bool W6_RemoteInstance::loadSlot() {
    generation = helper->session.generation();
    startedAt = helper->startedAt();
    W6_RemoteMessage m;
    m.putText(library);
    m.putU32(descriptorIndex);
    const bool first = described.text.size() == 0;
    W6_RemoteDescription again;
    W6_RemoteDescription& found = first ? described : again;
    if (!ask(W6_REMOTE_LOAD, m, found.text, W6_REMOTE_SYNTH_TIMEOUT) || !found.text.getU32(slot) ||
        !W6_RemoteReadDescription(found))
        return false;
    haveSlot = true;
    // A new helper must find the synth the first one described: the same answer past its
    // status and slot.
    constexpr size_t head = 2 * sizeof(uint32_t);
    return first || (again.text.size() == described.text.size() &&
                     memcmp(again.text.data() + head, described.text.data() + head, again.text.size() - head) == 0);
}

bool W6_RemoteInstance::load(const char* helperPath, const char* path, uint32_t index) {
    end();
    free(helperFile);
    free(library);
    helperFile = copyText(helperPath);
    library = copyText(path);
    descriptorIndex = index;
    described.text.clear();
    described.missing = W6_RemoteMissing::library;
    forgetConfigure();
    controlCount = outputCount = audioInCount = audioOutCount = 0;
    faultSeen.store(W6_RemoteFault::none, std::memory_order_release);
    faultsSeen.store(0, std::memory_order_relaxed);
    firstSeen.store(W6_RemoteFault::none, std::memory_order_release);
    bool loaded = false;
    if (helperFile != nullptr && library != nullptr) {
        // Held until the synth is known to be played through a group or not: two instances of
        // a group made at once start one helper.
        W6_RemoteMeeting meeting(library, index);
        helper = meeting.join();
        const bool joined = helper != nullptr;
        if (!joined) helper = new (std::nothrow) W6_RemoteHelper;
        // A group's helper that failed and is not up again yet is started by its new member.
        const bool running = helper != nullptr && (joined ? helper->session.working() ||
                                                                helper->renew(helper->session.generation(), helperFile)
                                                          : helper->start(helperFile));
        loaded = running && loadSlot();
        if (loaded && !joined && described.grouped) meeting.offer(helper);
        if (loaded && !joined && !described.grouped) meeting.solo();
    }
    if (!loaded) {
        // A library that crashes the helper as it loads is told as a crash.
        if (helper != nullptr) noteBreak();
        end(0);
        return false;
    }
    for (uint32_t port = 0; port < described.numPorts; ++port) {
        const uint32_t flags = described.ports[port].flags;
        const bool input = (flags & W6_PORT_INPUT) != 0;
        if (flags & W6_PORT_CONTROL) {
            if (input && controlCount < W6_REMOTE_MAX_CONTROLS) controlPorts[controlCount++] = port;
            if (!input && outputCount < W6_REMOTE_MAX_CONTROLS) ++outputCount;
        } else if (flags & W6_PORT_AUDIO) {
            if (input && audioInCount < W6_REMOTE_MAX_CHANNELS) ++audioInCount;
            if (!input && audioOutCount < W6_REMOTE_MAX_CHANNELS) ++audioOutCount;
        }
    }
    faultSeen.store(W6_RemoteFault::none, std::memory_order_release);
    restarted = false;
    return true;
}

// [host] A set-up call got no answer. A helper that refused keeps its channel; one whose
// channel broke crashed, exited or is out of step: a crash closes the channel a moment before
// the process ends, which is waited for briefly; one still running then is hung (killed).
void W6_RemoteInstance::noteBreak() {
    if (helper == nullptr || (helper->session.generation() == generation && helper->session.working())) return;
    std::lock_guard<std::mutex> one(looking);
    if (fault() != W6_RemoteFault::none) return;
    const int64_t until = W6_RemoteNow() + W6_REMOTE_QUICK_TIMEOUT;
    while (helper->session.generation() == generation && helper->session.statusNow().state == W6_HelperState::running &&
           W6_RemoteNow() < until)
        pause(W6_LOOK_PAUSE);
    look(true);
}

bool W6_RemoteInstance::giveBlock(Line& line) {
    const W6_RemoteShape shape{maxFrames, audioInCount, audioOutCount, numControls(), outputCount};
    if (!line.block.create(shape)) return false;
    for (uint32_t& bits : line.sent) bits = W6_UNSENT;
    W6_RemoteHeader& header = line.block.header();
    header.schedResult.store(-1, std::memory_order_relaxed);
    // A new helper takes the class the first caller's thread was found in.
    // -1 until the first caller's is read: the helper's thread is left as it is meanwhile.
    header.schedPriority.store(hostPriority.load(std::memory_order_relaxed), std::memory_order_relaxed);
    header.schedPolicy.store(hostPolicy.load(std::memory_order_acquire), std::memory_order_relaxed);
    line.caller.begin(&line.block, W6_REMOTE_HANG_NANOSECONDS);
    W6_RemoteMessage m, answer;
    m.putU32(slot);
    for (uint32_t value : {shape.maxFrames, shape.numAudioInputs, shape.numAudioOutputs, shape.numControlInputs,
                           shape.numControlOutputs})
        m.putU32(value);
    return ask(W6_REMOTE_BLOCK, m, answer, W6_REMOTE_QUICK_TIMEOUT, line.block.fd());
}

bool W6_RemoteInstance::makeInstance() {
    for (uint32_t k = 0; k < numControls(); ++k) controllers[k] = -1;
    W6_RemoteMessage m, answer;
    m.putU32(slot);
    m.putU32(rate);
    if (!ask(W6_REMOTE_INSTANTIATE, m, answer, W6_REMOTE_SYNTH_TIMEOUT)) return false;
    for (uint32_t k = 0; k < numControls(); ++k)
        if (!answer.getI32(controllers[k])) return false;
    return answer.finished();
}

bool W6_RemoteInstance::instantiate(uint32_t sampleRate, uint32_t frames) {
    if (described.missing != W6_RemoteMissing::none || sampleRate == 0 || frames == 0 || frames > W6_REMOTE_MAX_FRAMES)
        return false;
    rate = sampleRate;
    maxFrames = frames;
    // The first call on the audio thread reads its scheduling through these: looked up here.
    int policy;
    sched_param param{};
    late::pthread_getschedparam(late::pthread_self(), &policy, &param);
    active = false;
    // Calls go on through the line in use; the audio thread is not calling now (no block
    // runs while an instance is made), so it may be made again in place.
    instantiated = makeInstance() && giveBlock(lines[current.load(std::memory_order_relaxed)]);
    if (!instantiated) noteBreak();
    // Cut short by the helper's fault, the instance is still the owner's: a restart makes it.
    wanted = instantiated || fault() != W6_RemoteFault::none;
    return instantiated;
}

bool W6_RemoteInstance::simpleRequest(uint32_t type) {
    W6_RemoteMessage m, answer;
    m.putU32(slot);
    return ask(type, m, answer, W6_REMOTE_SYNTH_TIMEOUT);
}

bool W6_RemoteInstance::askConfigure(const char* key, const char* value, W6_RemoteMessage& answer) {
    W6_RemoteMessage m;
    m.putU32(slot);
    m.putText(key);
    m.putText(value);
    return ask(W6_REMOTE_CONFIGURE, m, answer, W6_REMOTE_SYNTH_TIMEOUT);
}

bool W6_RemoteInstance::askSelect(int64_t chosen, W6_RemoteMessage& answer) {
    W6_RemoteMessage m;
    m.putU32(slot);
    m.putU32(static_cast<uint32_t>(static_cast<uint64_t>(chosen) >> 32));
    m.putU32(static_cast<uint32_t>(chosen));
    return ask(W6_REMOTE_SELECT, m, answer, W6_REMOTE_SYNTH_TIMEOUT);
}

// activate, with the host's block length for a group's latency.
bool W6_RemoteInstance::sendActivate() {
    W6_RemoteMessage m, answer;
    m.putU32(slot);
    m.putU32(blockFrames);
    return ask(W6_REMOTE_ACTIVATE, m, answer, W6_REMOTE_SYNTH_TIMEOUT);
}

bool W6_RemoteInstance::activate() {
    // The owner's wish even while the helper is down: a restart brings the instance up active.
    active = wanted;
    const bool made = instantiated && sendActivate() && warm(lines[current.load(std::memory_order_relaxed)]);
    if (instantiated && !made) noteBreak();
    return made;
}

// A first call of no frames and nothing else (none of the owner's memory is touched: the timer
// thread makes it too, beside the audio thread): the helper's call thread, its pages and the
// synth's code are ready before the first block's deadline.
bool W6_RemoteInstance::warm(Line& line) {
    if (!line.caller.ready()) return false;
    W6_RemoteHeader& header = line.block.header();
    header.frames = 0;
    header.numChanges = 0;
    header.numEvents = 0;
    header.program = W6_REMOTE_NO_PROGRAM;
    if (line.caller.call(W6_RemoteNow() + W6_REMOTE_QUICK_TIMEOUT) != W6_RemoteOutcome::answered) return false;
    noteLatency(line.block);
    return true;
}

// A group's latency as the helper says it: within what a call can carry, whatever it wrote.
void W6_RemoteInstance::noteLatency(const W6_RemoteBlock& block) {
    const uint32_t frames = block.header().latency.load(std::memory_order_relaxed);
    latencyNow.store(frames <= W6_REMOTE_MAX_FRAMES ? frames : W6_REMOTE_MAX_FRAMES, std::memory_order_relaxed);
}

bool W6_RemoteInstance::deactivate() {
    active = false;
    return simpleRequest(W6_REMOTE_DEACTIVATE);
}

bool W6_RemoteInstance::cleanup() {
    active = false;
    instantiated = wanted = false;
    return simpleRequest(W6_REMOTE_CLEANUP);
}

void W6_RemoteInstance::forgetConfigure() {
    for (uint32_t k = 0; k < numConfigure; ++k) {
        free(configureKeys[k]);
        free(configureValues[k]);
    }
    numConfigure = 0;
}

// A key set again keeps its place with the newer value: the synth's state is each key's last.
void W6_RemoteInstance::rememberConfigure(const char* key, const char* value) {
    for (uint32_t k = 0; k < numConfigure; ++k)
        if (strcmp(configureKeys[k], key) == 0) {
            char* newer = copyText(value);
            if (newer == nullptr) return;
            free(configureValues[k]);
            configureValues[k] = newer;
            return;
        }
    if (numConfigure == W6_REMOTE_MAX_CONFIGURE) return;
    char* k = copyText(key);
    char* v = copyText(value);
    if (k == nullptr || v == nullptr) {
        free(k);
        free(v);
        return;
    }
    configureKeys[numConfigure] = k;
    configureValues[numConfigure++] = v;
}

char* W6_RemoteInstance::configure(const char* key, const char* value, bool* failed) {
    if (failed != nullptr) *failed = false;
    if (key == nullptr || value == nullptr) return nullptr;
    rememberConfigure(key, value);
    W6_RemoteMessage answer;
    const char* said = nullptr;
    if (!askConfigure(key, value, answer) || !answer.getText(said)) {
        if (failed != nullptr) *failed = true;
        noteBreak();
        return nullptr;
    }
    return copyText(said);
}

bool W6_RemoteInstance::programs(W6_RemoteMessage& answer) {
    W6_RemoteMessage m;
    m.putU32(slot);
    if (ask(W6_REMOTE_PROGRAMS, m, answer, W6_REMOTE_SYNTH_TIMEOUT)) return true;
    noteBreak();
    return false;
}

bool W6_RemoteInstance::wouldStartEngine() {
    if (!described.grouped) return false;
    W6_RemoteMessage m, answer;
    m.putU32(slot);
    uint32_t starts = 0;
    // Unanswered: the instance the caller then makes fails, and tells why.
    return ask(W6_REMOTE_ENGINE, m, answer, W6_REMOTE_QUICK_TIMEOUT) && answer.getU32(starts) && starts != 0;
}

bool W6_RemoteInstance::select(int64_t chosen) {
    if (chosen == W6_REMOTE_NO_PROGRAM) return false;
    // Kept even while the helper is down: a restart selects it.
    program.store(chosen, std::memory_order_relaxed);
    W6_RemoteMessage answer;
    if (!askSelect(chosen, answer)) {
        noteBreak();
        return false;
    }
    Line& line = lines[current.load(std::memory_order_relaxed)];
    for (uint32_t k = 0; k < numControls(); ++k) {
        float value;
        if (!answer.getF32(value)) return false;
        line.sent[k] = bitsOf(value);
        if (controlInputs[k] != nullptr) *controlInputs[k] = value;
    }
    return true;
}

void W6_RemoteInstance::end(int64_t timeout) {
    for (Line& line : lines) line.caller.stop();
    leaveHelper(timeout);
    instantiated = wanted = active = false;
}

// A group's helper plays on for the other members: only this instance's slot goes (none
// when the process it lived in ended: the request is not sent then).
void W6_RemoteInstance::releaseSlot() {
    if (haveSlot && helper->shared()) {
        W6_RemoteMessage m, answer;
        m.putU32(slot);
        ask(W6_REMOTE_RELEASE, m, answer, W6_REMOTE_QUICK_TIMEOUT);
    }
    haveSlot = false;
}

void W6_RemoteInstance::leaveHelper(int64_t timeout) {
    if (helper == nullptr) return;
    releaseSlot();
    helper->leave(timeout);
    helper = nullptr;
    generation = 0;
}

void W6_RemoteInstance::connectControlInput(uint32_t k, float* value) {
    if (k < W6_REMOTE_MAX_CONTROLS) controlInputs[k] = value;
}

void W6_RemoteInstance::connectControlOutput(uint32_t k, float* value) {
    if (k < W6_REMOTE_MAX_CONTROLS) controlOutputs[k] = value;
}

void W6_RemoteInstance::connectAudioInput(uint32_t k, const float* channel) {
    if (k < W6_REMOTE_MAX_CHANNELS) audioInputs[k] = channel;
}

void W6_RemoteInstance::connectAudioOutput(uint32_t k, float* channel) {
    if (k < W6_REMOTE_MAX_CHANNELS) audioOutputs[k] = channel;
}

W6_RemoteOutcome W6_RemoteInstance::run(uint32_t frames, const snd_seq_event_t* events, uint32_t count,
                                        int64_t selected) {
    // A call with frames is the host's audio thread's (a selection alone may be a host thread's).
    if (frames > 0 && hostPolicy.load(std::memory_order_relaxed) < 0) noteScheduling();
    const int64_t wait = W6_RemoteDeadline(frames > 0 ? frames : selectionFrames, rate);
    // Entered before the line is read again: a restart waits for this call to leave the old one.
    uint32_t index;
    do {
        index = current.load(std::memory_order_seq_cst);
        inside.store(static_cast<int32_t>(index), std::memory_order_seq_cst);
    } while (current.load(std::memory_order_seq_cst) != index);
    const W6_RemoteOutcome outcome =
        post(lines[index], frames, events, count, selected, W6_RemoteNow() + (wait > patience ? wait : patience));
    inside.store(-1, std::memory_order_release);
    return outcome;
}

// Once, on the host's audio thread: the only system calls of a call besides the wake and wait.
void W6_RemoteInstance::noteScheduling() {
    Line& line = lines[current.load(std::memory_order_acquire)];
    if (!line.block.mapped()) return;
    int policy = SCHED_OTHER;
    sched_param param{};
    if (late::pthread_getschedparam(late::pthread_self(), &policy, &param) != 0) return;
    hostPriority.store(param.sched_priority, std::memory_order_relaxed);
    hostPolicy.store(policy, std::memory_order_release);
    line.block.header().schedPriority.store(param.sched_priority, std::memory_order_relaxed);
    line.block.header().schedPolicy.store(policy, std::memory_order_relaxed);
}

W6_RemoteOutcome W6_RemoteInstance::post(Line& line, uint32_t frames, const snd_seq_event_t* events, uint32_t count,
                                         int64_t selected, int64_t deadline) {
    if (frames > maxFrames) frames = maxFrames;
    // The owner's choice whether or not the helper takes it now: a restart selects it.
    if (selected != W6_REMOTE_NO_PROGRAM) program.store(selected, std::memory_order_relaxed);
    W6_RemoteOutcome outcome = W6_RemoteOutcome::stopped;
    if (!line.block.mapped()) {
    } else if (!line.caller.ready()) {
        if (!line.caller.stopped() && !line.caller.hung()) outcome = W6_RemoteOutcome::busy;
    } else {
        W6_RemoteBlock& block = line.block;
        W6_RemoteHeader& header = block.header();
        const uint32_t numControlInputs = block.shape().numControlInputs;
        uint32_t numChanges = 0;
        W6_RemoteChange* changes = block.changes();
        for (uint32_t k = 0; k < numControlInputs; ++k) {
            if (controlInputs[k] == nullptr) continue;
            const uint32_t bits = bitsOf(*controlInputs[k]);
            if (bits == line.sent[k]) continue;
            line.sent[k] = bits;
            changes[numChanges++] = {k, *controlInputs[k]};
        }
        header.numChanges = numChanges;
        if (count > W6_MAX_MIDI_EVENTS) count = W6_MAX_MIDI_EVENTS;
        if (count > 0) memcpy(block.events(), events, count * sizeof(snd_seq_event_t));
        header.numEvents = frames > 0 ? count : 0;
        header.program = selected;
        header.frames = frames;
        header.floatMode = W6_FloatMode();
        for (uint32_t k = 0; k < block.shape().numAudioInputs; ++k) {
            if (audioInputs[k] != nullptr)
                memcpy(block.audioInput(k), audioInputs[k], frames * sizeof(float));
            else
                memset(block.audioInput(k), 0, frames * sizeof(float));
        }
        outcome = line.caller.call(deadline);
        // Unanswered, what it carried may or may not have been taken: everything goes again.
        if (outcome != W6_RemoteOutcome::answered)
            for (uint32_t& bits : line.sent) bits = W6_UNSENT;
    }
    if (outcome == W6_RemoteOutcome::answered) {
        W6_RemoteBlock& block = line.block;
        noteLatency(block);
        for (uint32_t k = 0; k < block.shape().numAudioOutputs; ++k)
            if (audioOutputs[k] != nullptr) memcpy(audioOutputs[k], block.audioOutput(k), frames * sizeof(float));
        for (uint32_t k = 0; k < block.shape().numControlOutputs; ++k)
            if (controlOutputs[k] != nullptr) *controlOutputs[k] = block.controlOutputs()[k];
        if (block.header().programSelected == 1) {
            // What the selection wrote is the owner's new value, already the helper's.
            for (uint32_t k = 0; k < block.shape().numControlInputs; ++k) {
                const float value = block.controlsBack()[k];
                line.sent[k] = bitsOf(value);
                if (controlInputs[k] != nullptr) *controlInputs[k] = value;
            }
        }
    } else {
        for (uint32_t k = 0; k < audioOutCount; ++k)
            if (audioOutputs[k] != nullptr) memset(audioOutputs[k], 0, frames * sizeof(float));
    }
    return outcome;
}

W6_RemoteFault W6_RemoteInstance::watch() {
    std::lock_guard<std::mutex> one(looking);
    if (fault() != W6_RemoteFault::none) return fault();
    return look(false);
}

W6_RemoteFault W6_RemoteInstance::settle() {
    std::lock_guard<std::mutex> one(looking);
    const int64_t until = W6_RemoteNow() + W6_REMOTE_HANG_NANOSECONDS;
    for (;;) {
        if (fault() != W6_RemoteFault::none) return fault();
        const W6_RemoteBlock& block = lines[current.load(std::memory_order_acquire)].block;
        const bool waiting = block.mapped() && block.header().posted.load(std::memory_order_acquire) !=
                                                   block.header().done.load(std::memory_order_acquire);
        const W6_RemoteFault seen = look(waiting && W6_RemoteNow() >= until);
        if (seen != W6_RemoteFault::none || !waiting) return seen;
        pause(W6_LOOK_PAUSE);
    }
}

// Under looking: the helper as it is now; giveUp: a helper still running is hung.
W6_RemoteFault W6_RemoteInstance::look(bool giveUp) {
    if (helper == nullptr) return W6_RemoteFault::none;
    Line& line = lines[current.load(std::memory_order_relaxed)];
    W6_RemoteFault seen = W6_RemoteFault::none;
    int code = 0;
    if (helper->session.generation() != generation) {
        // Another member of the group started a new helper since: the slot ended with the last one.
        seen = helper->endedFault();
        code = helper->endedCode();
        if (seen == W6_RemoteFault::none) seen = W6_RemoteFault::gone;
    } else {
        const W6_HelperStatus status = helper->session.statusNow();
        seen = helper->faultOf(status.state, status.code);
        if (seen != W6_RemoteFault::none && seen != W6_RemoteFault::gone) code = status.code;
        if (status.state == W6_HelperState::running && (giveUp || line.caller.hung())) {
            seen = W6_RemoteFault::hung;
            helper->killHung();
        }
    }
    if (seen == W6_RemoteFault::none) return seen;
    line.caller.stop();
    record(seen, code);
    // A helper started in place of a failed one that fails again soon stays down.
    if (restarted && W6_RemoteNow() - startedAt < W6_REMOTE_RETRY_NANOSECONDS)
        retryAllowed.store(false, std::memory_order_relaxed);
    return seen;
}

void W6_RemoteInstance::record(W6_RemoteFault seen, int code) {
    faultDetail.store(code, std::memory_order_relaxed);
    faultSeen.store(seen, std::memory_order_release);
    if (faultsSeen.fetch_add(1, std::memory_order_relaxed) != 0) return;
    firstDetail.store(code, std::memory_order_relaxed);
    firstSeen.store(seen, std::memory_order_release);
}

bool W6_RemoteInstance::mayRestart() const {
    const W6_RemoteFault now = fault();
    if (now == W6_RemoteFault::none) return false;
    if (retryAllowed.load(std::memory_order_relaxed)) return true;
    // A member of a group rejoins a helper another member started since: it costs no new process.
    return helper != nullptr && helper->shared() && helper->session.generation() != generation &&
           helper->session.statusNow().state == W6_HelperState::running;
}

W6_RemoteInstance::Line& W6_RemoteInstance::spareLine() {
    const uint32_t spare = 1 - current.load(std::memory_order_relaxed);
    // A call that read the old index before the last switch may still be inside the spare.
    while (inside.load(std::memory_order_seq_cst) == static_cast<int32_t>(spare)) late::sched_yield();
    return lines[spare];
}

bool W6_RemoteInstance::replay() {
    if (!helper->renew(generation, helperFile)) return false;
    // A slot of a set-up that failed in a helper that plays on goes first.
    releaseSlot();
    if (!loadSlot() || !makeInstance()) return false;
    Line& line = spareLine();
    if (!giveBlock(line)) return false;
    for (uint32_t k = 0; k < numConfigure; ++k) {
        W6_RemoteMessage answer;
        if (!askConfigure(configureKeys[k], configureValues[k], answer)) return false;
    }
    if (active && (!sendActivate() || !warm(line))) return false;
    const int64_t chosen = program.load(std::memory_order_relaxed);
    if (chosen != W6_REMOTE_NO_PROGRAM) {
        // The values it writes are not taken: the owner's, sent with the next call, are the state.
        W6_RemoteMessage answer;
        if (!askSelect(chosen, answer)) return false;
    }
    current.store(1 - current.load(std::memory_order_relaxed), std::memory_order_seq_cst);
    return true;
}

bool W6_RemoteInstance::restart() {
    if (!mayRestart() || !wanted || helper == nullptr) return false;
    restarted = true;
    retryAllowed.store(true, std::memory_order_relaxed);
    if (!replay()) {
        // A group's helper is the other members' too: it is ended when it failed, by whoever sees it.
        if (!helper->shared()) helper->session.end(0);
        record(W6_RemoteFault::setUp, 0);
        retryAllowed.store(false, std::memory_order_relaxed);
        return false;
    }
    instantiated = true;
    faultDetail.store(0, std::memory_order_relaxed);
    faultSeen.store(W6_RemoteFault::none, std::memory_order_release);
    return true;
}

int W6_RemoteInstance::schedulingResult() const {
    const Line& line = lines[current.load(std::memory_order_relaxed)];
    return line.block.mapped() ? line.block.header().schedResult.load(std::memory_order_relaxed) : -1;
}

uint64_t W6_RemoteInstance::missedCalls() const {
    return lines[current.load(std::memory_order_relaxed)].caller.missedTotal();
}
