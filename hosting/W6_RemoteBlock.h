// The audio path to a synth that runs in a helper process: one block of shared memory per
// instance (an anonymous memfd, handed to the helper over its socket, never a named file),
// holding what one synth call needs in (frames, events, changed controls, a program to select,
// audio inputs) and what it gives out (audio outputs, control outputs, the control values a
// program selection wrote). The caller posts a call and wakes the helper with a futex on a
// shared word; the helper answers on a second word, which the caller waits on until a
// deadline (spinning briefly first where the helper can have a core of its own). Nothing here
// allocates or locks on the audio path; the wake and the wait are its only system calls (the
// clock is read through the vDSO).
//
// The helper is untrusted: it runs a synth that may crash, hang or scribble over the block.
// The caller's side reads back only the answer word, floats and counts it bounds itself, and
// the memfd is sealed against shrinking, so that nothing the helper does can fault the host.
#pragma once

#include <alsa/seq_event.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hosting/W6_DssiEvents.h"

// Frames a call may carry at most, and control ports of each direction.
constexpr uint32_t W6_REMOTE_MAX_FRAMES = 16384;
constexpr uint32_t W6_REMOTE_MAX_CONTROLS = 512;
constexpr uint32_t W6_REMOTE_MAX_CHANNELS = 32;
// Bumped whenever the block's layout changes: a helper of another build refuses the block.
constexpr uint32_t W6_REMOTE_LAYOUT = 3;

// No program to select before the call.
constexpr int64_t W6_REMOTE_NO_PROGRAM = -1;

// What a block is sized for; both sides work the same layout out of it.
struct W6_RemoteShape {
    uint32_t maxFrames;
    uint32_t numAudioInputs;
    uint32_t numAudioOutputs;
    uint32_t numControlInputs;
    uint32_t numControlOutputs;
};

// [any] Whether a shape is within the limits above (and has room for a frame).
bool W6_RemoteShapeValid(const W6_RemoteShape& shape);

// A control input's new value: control input k (in the synth's order of control inputs).
struct W6_RemoteChange {
    uint32_t control;
    float value;
};

// The block's first part. Each side writes only its own line; the words are the futexes.
struct W6_RemoteHeader {
    // The caller's: the serial of the last call posted, and that call.
    alignas(64) std::atomic<uint32_t> posted;
    uint32_t layout;   // W6_REMOTE_LAYOUT
    uint32_t frames;
    uint32_t numEvents;
    uint32_t numChanges;
    int64_t program;   // bank << 32 | program to select first, or W6_REMOTE_NO_PROGRAM
    // The scheduling class and priority of the host's audio thread, for the helper's own
    // (policy -1: not known yet).
    std::atomic<int32_t> schedPolicy;
    std::atomic<int32_t> schedPriority;
    uint32_t floatMode;   // the calling thread's (support/W6_FloatMode.h), for the call's
    // The helper's: the serial of the last call answered, and what it says of it.
    alignas(64) std::atomic<uint32_t> done;
    uint32_t programSelected;           // 1: the control inputs after the selection are in controlsBack
    std::atomic<int32_t> schedResult;   // 0 applied, else the error the system gave
    std::atomic<uint32_t> latency;      // frames the synth's group plays its events late (0: none)
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "futex words and flags shared across processes must be plain words");

// Where each part lies in a block of a shape.
struct W6_RemoteLayout {
    size_t changes;
    size_t events;
    size_t controlsBack;
    size_t controlOutputs;
    size_t audioInputs;
    size_t audioOutputs;
    size_t channelBytes;
    size_t total;
};

// [any] The layout of a valid shape.
W6_RemoteLayout W6_RemoteLayoutOf(const W6_RemoteShape& shape);

// One mapping of a block: the caller makes the memfd, the helper maps the one it was sent.
class W6_RemoteBlock {
public:
    W6_RemoteBlock() = default;
    ~W6_RemoteBlock();
    W6_RemoteBlock(const W6_RemoteBlock&) = delete;
    W6_RemoteBlock& operator=(const W6_RemoteBlock&) = delete;

    // [host] A new zero-filled block of shape: an anonymous memfd, sized, sealed against
    // shrinking and growing, mapped and touched (no page fault later on the audio path).
    // False when the shape is invalid or the system refuses.
    bool create(const W6_RemoteShape& shape);
    // [host] Maps the memfd fd of shape that the peer made; refused when the file is smaller
    // than the shape needs or can still shrink (a peer could then fault this process). The
    // descriptor stays the caller's.
    bool attach(int fd, const W6_RemoteShape& shape);
    // [host] Unmaps and closes.
    void release();

    bool mapped() const { return base != nullptr; }
    // The memfd (the caller's side keeps it to hand over; -1 after attach).
    int fd() const { return memfd; }
    const W6_RemoteShape& shape() const { return blockShape; }

    W6_RemoteHeader& header() const { return *reinterpret_cast<W6_RemoteHeader*>(base); }
    W6_RemoteChange* changes() const { return reinterpret_cast<W6_RemoteChange*>(base + layout.changes); }
    snd_seq_event_t* events() const { return reinterpret_cast<snd_seq_event_t*>(base + layout.events); }
    float* controlsBack() const { return reinterpret_cast<float*>(base + layout.controlsBack); }
    float* controlOutputs() const { return reinterpret_cast<float*>(base + layout.controlOutputs); }
    float* audioInput(uint32_t k) const {
        return reinterpret_cast<float*>(base + layout.audioInputs + k * layout.channelBytes);
    }
    float* audioOutput(uint32_t k) const {
        return reinterpret_cast<float*>(base + layout.audioOutputs + k * layout.channelBytes);
    }

private:
    unsigned char* base = nullptr;
    int memfd = -1;
    W6_RemoteShape blockShape{};
    W6_RemoteLayout layout{};
};

// How a posted call ended for the caller.
enum class W6_RemoteOutcome : uint8_t {
    answered,   // the outputs are the call's
    late,       // no answer by the deadline: the outputs are not to be read
    busy,       // an earlier late call is still unanswered: nothing was posted
    stopped,    // the helper is known to be gone or hung: nothing was posted
};

// [any] Now on the monotonic clock, in nanoseconds (through the vDSO: no system call).
int64_t W6_RemoteNow();

// The caller's side of one block: [audio] for the calls, the rest as tagged.
class W6_RemoteCaller {
public:
    // [host] Calls go through block (mapped, kept by the owner), while no call is posted on
    // it. A helper that leaves every call unanswered for hangNanoseconds in a row
    // counts as hung.
    void begin(W6_RemoteBlock* block, int64_t hangNanoseconds);
    // [audio] Whether a call can be posted now: the last one was answered, the helper neither
    // stopped nor hung. Only then may the block's input side be written; when not, the block
    // counts as one the helper missed.
    bool ready();
    // [audio] Posts the call written into the block, wakes the helper and waits for its answer
    // until deadline (W6_RemoteNow's clock). answered: the outputs may be read until the next
    // post. Not ready: busy or stopped, nothing posted.
    W6_RemoteOutcome call(int64_t deadline);
    // [audio] Whether the helper left calls unanswered past the hang time (then nothing more
    // is posted until begin).
    bool hung() const { return isHung.load(std::memory_order_relaxed); }
    // [any but audio] The helper is gone (or hung and about to be): nothing more is posted,
    // and a call waiting now returns at once, unanswered.
    void stop();
    bool stopped() const { return isStopped.load(std::memory_order_acquire); }
    // [audio] Calls left unanswered in a row, and in total since begin.
    uint32_t missedInRow() const { return missedRow; }
    uint64_t missedTotal() const { return missedAll.load(std::memory_order_relaxed); }
    // [host] How long a call spins for its answer before it sleeps on the futex (0: never).
    // begin sets the default: none when this thread may run on one core only, and starts the
    // backoff afresh.
    void setSpin(int64_t nanoseconds);
    int64_t spin() const { return spinLimit; }

private:
    void noteMiss(int64_t now);
    void spinForAnswer(uint32_t previous, int64_t deadline);

    W6_RemoteBlock* block = nullptr;
    int64_t hangAfter = 0;
    uint32_t serial = 0;
    uint32_t missedRow = 0;
    int64_t firstMiss = 0;
    std::atomic<uint64_t> missedAll{0};
    std::atomic<bool> isHung{false};
    std::atomic<bool> isStopped{true};   // until begin
    int64_t spinLimit = 0;
    // After a spin in vain or off its core, this many calls go straight to the futex
    // (doubling while spins keep failing): a helper that shares the core, or a slow synth,
    // costs no spin per block.
    uint32_t spinBackoff = 0;
    uint32_t spinSkip = 0;
};

// The helper's side of one block.
class W6_RemoteAnswerer {
public:
    explicit W6_RemoteAnswerer(W6_RemoteBlock* block) : block(block) {}
    // [audio] Waits for the next posted call up to timeoutNanoseconds; true when one is there
    // to run (its inputs may be read until answer).
    bool wait(int64_t timeoutNanoseconds);
    // [audio] The call ran: its outputs are in the block; wakes the caller.
    void answer();
    // [any] Makes a wait in progress return (after the stop flag the waiter checks is set).
    void wake();

private:
    W6_RemoteBlock* block;
    uint32_t taken = 0;
};

// [any] The futex operations on a word of shared memory (process-shared futexes). Wait
// returns when the word is no longer expected, when woken, or at the absolute deadline on the
// monotonic clock (0: no deadline); false only at the deadline.
bool W6_FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t deadline);
void W6_FutexWake(std::atomic<uint32_t>& word);

// [any] The processor's hint inside a spin on a shared word: the core's other thread and its
// power draw get the time.
inline void W6_CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}
