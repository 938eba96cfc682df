// One synth instance in a helper process, as the module's side holds it: the helper (its
// own, or the one its group shares: W6_RemoteHelper.h), the instance's slot in it, its block
// and the caller on it, what the synth described, and what set-up made of the instance (rate,
// configure pairs, the program selected, whether it is active), so that a new helper can be
// brought to the same state after a fault. The control values and channels the instance
// reads and writes stay the owner's: a call copies the control inputs that changed and the
// audio inputs in, and the outputs out.
//
// Threads: [host] set-up, and settle for a tool's question; [audio] run and select; [timer]
// watch and restart (never while a [host] set-up call or settle runs: the owner keeps those
// apart; the looks at the helper themselves take turns). A call on the audio thread never
// allocates or locks; it waits for the helper until the deadline of its length
// (W6_RemoteDeadline) and is silent past it, or at once while the helper is down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "hosting/W6_RemoteBlock.h"
#include "hosting/W6_RemoteHelper.h"
#include "hosting/W6_RemoteProtocol.h"
#include "hosting/W6_RemoteReport.h"
#include "hosting/W6_RemoteSession.h"

// A helper that answers no call for this long is hung: it is killed and replaced.
constexpr int64_t W6_REMOTE_HANG_NANOSECONDS = 1000000000;
// A helper that fails again this soon after it was started in place of one that failed is
// left down until the owner allows a restart again (the user acts).
constexpr int64_t W6_REMOTE_RETRY_NANOSECONDS = 5 * int64_t{1000000000};
// Configure pairs kept for a new helper.
constexpr uint32_t W6_REMOTE_MAX_CONFIGURE = 64;

// [any] How long a call of frames at rate may take before it is silence: twice its length
// (a host plays from at least two periods, so an answer that comes within the next one is
// still heard, where a dropped one never is), at least 2 ms (a helper thread without a
// real-time class may take about a millisecond to be woken on a busy desktop; blocks of 16
// to 64 frames are shorter than that), at most 200 ms (an offline render of 8192-frame blocks
// stalls no longer than that per fault). A fault costs one such wait: later calls are not
// posted while one is unanswered.
int64_t W6_RemoteDeadline(uint32_t frames, uint32_t rate);

// "crashed (SIGSEGV)", "exited (status 7)", "hung", "ended", "failed to restart" into out (size bytes): how a fault is
// told to the user (the editor's panel, the unconfigured copy's name).
void W6_DescribeRemoteFault(W6_RemoteFault fault, int code, char* out, size_t size);

class W6_RemoteInstance {
public:
    W6_RemoteInstance() = default;
    ~W6_RemoteInstance();
    W6_RemoteInstance(const W6_RemoteInstance&) = delete;
    W6_RemoteInstance& operator=(const W6_RemoteInstance&) = delete;

    // ---- [host] set-up ------------------------------------------------------------------
    // A call whose helper crashed, exited or hung meanwhile records that as the fault
    // (waiting a moment for a crashing helper to end), as the timer would.
    // Starts the helper at helperPath and loads the library at path with descriptor index in
    // it; false when no helper answers. What was found is description() (missing may say the
    // library did not load).
    bool load(const char* helperPath, const char* path, uint32_t index);
    const W6_RemoteDescription& description() const { return described; }
    // A new instance at rate whose calls carry at most maxFrames frames; false when the synth
    // made none (or the helper failed meanwhile: the instance is then wanted(), and a restart
    // makes it). controller(k): control input k's
    // get_midi_controller_for_port answer.
    bool instantiate(uint32_t rate, uint32_t maxFrames);
    int32_t controller(uint32_t k) const { return k < numControls() ? controllers[k] : -1; }
    bool wantedInstance() const { return wanted; }
    bool activate();
    bool deactivate();
    bool cleanup();
    // configure's answer, the caller's to free() (null for none); kept for a new helper.
    // *failed: the helper gave no answer.
    char* configure(const char* key, const char* value, bool* failed = nullptr);
    // The program list into answer (count, then bank, program, name of each); false without.
    bool programs(W6_RemoteMessage& answer);
    // Whether an instance made now would start the engine a group shares in the helper (which
    // then keeps that rate); false for a synth not played through a group, or no answer.
    bool wouldStartEngine();
    // select_program (bank << 32 | program) while no call runs; the values it wrote land in
    // the connected control inputs. A synth's first selection may load its banks from disk:
    // too long for a call's deadline on the audio thread.
    bool select(int64_t chosen);
    // Ends the helper (asking first, until timeout); the instance is gone.
    void end(int64_t timeout = W6_REMOTE_QUICK_TIMEOUT);

    // ---- ports: where the instance reads and writes; [host] while no call runs ----------
    void connectControlInput(uint32_t k, float* value);
    void connectControlOutput(uint32_t k, float* value);
    void connectAudioInput(uint32_t k, const float* channel);
    void connectAudioOutput(uint32_t k, float* channel);

    // ---- [audio] --------------------------------------------------------------------------
    // One synth call of frames (at most maxFrames) with its events: the program
    // (bank << 32 | program, or W6_REMOTE_NO_PROGRAM) selected first, the control inputs that
    // changed since the last call, then run_synth. The control values a selection wrote are
    // back in the connected control inputs once it answered. Unanswered: the outputs are
    // silence. A call of 0 frames only selects.
    W6_RemoteOutcome run(uint32_t frames, const snd_seq_event_t* events, uint32_t count, int64_t program);

    // [any] What the helper's call thread made of the scheduling class and priority of the
    // thread that made the first call with frames (read there once): 0 taken, else the system's error
    // (EPERM without the right to a real-time class: the helper then runs at its normal
    // priority, and a busy machine may make it miss deadlines); -1 not known yet.
    int schedulingResult() const;

    // [host] The shortest wait for a call's answer, over the deadline of its length: an
    // offline render (or a test) that must hear every call waits longer. 0 by default.
    void setPatience(int64_t nanoseconds) { patience = nanoseconds; }
    // [host] The frames of the host's blocks, while no block runs: a selection alone (a resume's
    // program) waits as long as such a block would, not the shortest deadline, which a busy
    // machine misses (the program's values then lost and the next block silent).
    void setSelectionFrames(uint32_t frames) { selectionFrames = frames; }

    // ---- [timer] --------------------------------------------------------------------------
    // Looks at the helper: a fault seen now stops the calls (they are silence at once) and is
    // kept until a restart; a hung helper is killed. What it is.
    W6_RemoteFault watch();
    W6_RemoteFault fault() const { return faultSeen.load(std::memory_order_acquire); }
    int faultCode() const { return faultDetail.load(std::memory_order_relaxed); }
    // [host] As watch, for a tool that asks after its last call: a call the helper has not
    // answered yet is given until W6_REMOTE_HANG_NANOSECONDS from now to be answered (or the
    // helper to end); past that the helper is hung (killed).
    W6_RemoteFault settle();
    // [any] Failures since load: how many, and the first one and its code (none for none).
    uint32_t faultCount() const { return faultsSeen.load(std::memory_order_relaxed); }
    W6_RemoteFault firstFault() const { return firstSeen.load(std::memory_order_acquire); }
    int firstFaultCode() const { return firstDetail.load(std::memory_order_relaxed); }
    // Whether a restart may be tried now: after a fault, unless the last restart failed, or
    // was made less than W6_REMOTE_RETRY_NANOSECONDS before the fault, and allowRestart was
    // not called since.
    bool mayRestart() const;
    // [host] The user acted (a program change, a restored chunk, a resume, a click on the
    // panel): one more restart may be tried.
    void allowRestart() { retryAllowed.store(true, std::memory_order_relaxed); }
    // A new helper brought to the instance's state: loaded, instantiated at its rate, every
    // configure pair again in order, activated if it was, the program selected again; the
    // control values are the owner's and go with the next call. False (fault setUp) when that
    // failed; the calls stay silent then.
    bool restart();
    // [any] Calls left unanswered since the helper now running was started.
    uint64_t missedCalls() const;
    // [host] or [timer] The helper's process id, for a report; -1 for none.
    pid_t helperPid() { return helper != nullptr ? helper->session.process().pid() : -1; }
    // [any but audio] Whether the helper is one the instances of a group share.
    bool sharesHelper() const { return helper != nullptr && helper->shared(); }
    // [any] Frames by which the synth plays its events late (its group's latency in the
    // helper; 0 outside a group), as the helper's last answer said.
    uint32_t latency() const { return latencyNow.load(std::memory_order_relaxed); }
    // [host] The most frames one of the host's blocks has, before activate: a group decides its
    // latency from it.
    void setBlockFrames(uint32_t frames) { blockFrames = frames; }

private:
    // One helper's block and the caller on it. Two: a restart makes the other and hands it
    // to the audio thread in one step, and waits for a call on the old one to end before the
    // next restart makes that one again.
    struct Line {
        W6_RemoteBlock block;
        W6_RemoteCaller caller;
        // The control values last sent (as bits: a NaN is a value like any other).
        uint32_t sent[W6_REMOTE_MAX_CONTROLS];
    };

    W6_RemoteFault look(bool giveUp);
    void record(W6_RemoteFault seen, int code);
    void noteBreak();
    uint32_t numControls() const { return described.missing == W6_RemoteMissing::none ? controlCount : 0; }
    bool loadSlot();
    bool ask(uint32_t type, const W6_RemoteMessage& message, W6_RemoteMessage& answer, int64_t timeout,
             int passFd = -1);
    bool sendActivate();
    // configure and select_program (bank << 32 | program) in the slot.
    bool askConfigure(const char* key, const char* value, W6_RemoteMessage& answer);
    bool askSelect(int64_t chosen, W6_RemoteMessage& answer);
    void noteLatency(const W6_RemoteBlock& block);
    void leaveHelper(int64_t timeout);
    void releaseSlot();
    bool makeInstance();
    bool giveBlock(Line& line);
    bool simpleRequest(uint32_t type);
    bool replay();
    bool warm(Line& line);
    void noteScheduling();
    W6_RemoteOutcome post(Line& line, uint32_t frames, const snd_seq_event_t* events, uint32_t count, int64_t selected,
                          int64_t deadline);
    void rememberConfigure(const char* key, const char* value);
    void forgetConfigure();
    Line& spareLine();

    W6_RemoteHelper* helper = nullptr;
    uint32_t generation = 0;   // the helper's process the slot lives in (its session's generation)
    bool haveSlot = false;
    W6_RemoteDescription described;
    uint32_t slot = 0;
    char* helperFile = nullptr;   // the helper program to start
    char* library = nullptr;
    uint32_t descriptorIndex = 0;
    // Port numbers of each kind, in the synth's order, and their counts.
    uint32_t controlCount = 0, outputCount = 0, audioInCount = 0, audioOutCount = 0;
    uint32_t controlPorts[W6_REMOTE_MAX_CONTROLS];
    int32_t controllers[W6_REMOTE_MAX_CONTROLS];
    float* controlInputs[W6_REMOTE_MAX_CONTROLS] = {};
    float* controlOutputs[W6_REMOTE_MAX_CONTROLS] = {};
    const float* audioInputs[W6_REMOTE_MAX_CHANNELS] = {};
    float* audioOutputs[W6_REMOTE_MAX_CHANNELS] = {};

    // What set-up made of the instance.
    uint32_t rate = 0;
    uint32_t maxFrames = 0;
    int64_t patience = 0;
    uint32_t selectionFrames = 0;
    uint32_t blockFrames = 0;
    std::atomic<uint32_t> latencyNow{0};
    bool instantiated = false;
    bool wanted = false;   // made, or cut short by a fault of the helper
    bool active = false;
    std::atomic<int64_t> program{W6_REMOTE_NO_PROGRAM};   // the last selected (bank << 32 | program)
    uint32_t numConfigure = 0;
    char* configureKeys[W6_REMOTE_MAX_CONFIGURE] = {};
    char* configureValues[W6_REMOTE_MAX_CONFIGURE] = {};

    Line lines[2];
    std::atomic<uint32_t> current{0};   // the line calls go through
    std::atomic<int32_t> inside{-1};    // the line a call is in now, -1 none
    std::atomic<W6_RemoteFault> faultSeen{W6_RemoteFault::none};
    std::atomic<int> faultDetail{0};
    std::atomic<bool> retryAllowed{true};
    // Looks at the helper (the timer's, a tool's, a set-up call's) one at a time.
    std::mutex looking;
    std::atomic<uint32_t> faultsSeen{0};
    std::atomic<W6_RemoteFault> firstSeen{W6_RemoteFault::none};
    std::atomic<int> firstDetail{0};
    // The first caller's scheduling class and priority; policy -1 until read.
    std::atomic<int32_t> hostPolicy{-1};
    std::atomic<int32_t> hostPriority{0};
    int64_t startedAt = 0;    // when the helper now running was started
    bool restarted = false;   // it was started in place of one that failed
};
