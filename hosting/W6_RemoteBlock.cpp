#include "hosting/W6_RemoteBlock.h"
#include "support/W6_LateBound.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Looked up at their first call: a scan of a copy that plays its synth in the host's
// process never reaches them, and a host that binds at once would look each up at every scan.
namespace late {
W6_LATE_BOUND(memfd_create, -1)
W6_LATE_BOUND(ftruncate, -1)
W6_LATE_BOUND(fcntl, -1)
W6_LATE_BOUND(mmap, MAP_FAILED)
W6_LATE_BOUND(munmap, -1)
}   // namespace late

constexpr size_t W6_REMOTE_ALIGN = 64;
// Set in the answer word by stop: never a serial the caller waits for.
constexpr uint32_t W6_REMOTE_STOPPED_BIT = 0x80000000u;

size_t alignUp(size_t bytes) {
    return (bytes + W6_REMOTE_ALIGN - 1) & ~(W6_REMOTE_ALIGN - 1);
}

int futexCall(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
    // Not FUTEX_PRIVATE_FLAG: the word lies in memory another process maps.
    return static_cast<int>(
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY));
}

constexpr int64_t W6_NANOSECONDS = 1000000000;

// How long a call spins for its answer before it sleeps. A helper on another core answers a
// short call within its own wake-up; a caller that sleeps meanwhile pays a second wake-up
// (tens of µs on a virtual machine) for an answer that is there a moment later.
constexpr int64_t W6_REMOTE_SPIN_NANOSECONDS = 50000;
// Pauses between looks at the clock while spinning, and a gap between two looks that says
// the caller lost its core meanwhile: spinning is of no use where the helper shares it.
constexpr int W6_REMOTE_SPIN_PAUSES = 8;
constexpr int64_t W6_REMOTE_SPIN_PREEMPTED = 3000;
// Calls without a spin after the first spin in vain (or lost its core), and at most.
constexpr uint32_t W6_REMOTE_SPIN_BACKOFF_FIRST = 2;
constexpr uint32_t W6_REMOTE_SPIN_BACKOFF_MOST = 1024;

// Spinning only pays with a core for the helper besides the caller's. Through syscall, which
// the module imports anyway: no new symbol for a host's scan to look up.
int64_t defaultSpin() {
    unsigned long mask[1024 / (8 * sizeof(unsigned long))] = {};
    const long bytes = syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
    int cores = 0;
    // Bit by bit: __builtin_popcountl would import libgcc's helper where the CPU lacks POPCNT.
    for (long k = 0; k < bytes / static_cast<long>(sizeof(unsigned long)); ++k)
        for (unsigned long word = mask[k]; word != 0; word &= word - 1) ++cores;
    return cores >= 2 ? W6_REMOTE_SPIN_NANOSECONDS : 0;
}

}   // namespace

bool W6_RemoteShapeValid(const W6_RemoteShape& shape) {
    return shape.maxFrames > 0 && shape.maxFrames <= W6_REMOTE_MAX_FRAMES &&
           shape.numAudioInputs <= W6_REMOTE_MAX_CHANNELS && shape.numAudioOutputs <= W6_REMOTE_MAX_CHANNELS &&
           shape.numControlInputs <= W6_REMOTE_MAX_CONTROLS && shape.numControlOutputs <= W6_REMOTE_MAX_CONTROLS;
}

W6_RemoteLayout W6_RemoteLayoutOf(const W6_RemoteShape& shape) {
    W6_RemoteLayout layout{};
    size_t at = alignUp(sizeof(W6_RemoteHeader));
    layout.changes = at;
    at = alignUp(at + shape.numControlInputs * sizeof(W6_RemoteChange));
    layout.events = at;
    at = alignUp(at + W6_MAX_MIDI_EVENTS * sizeof(snd_seq_event_t));
    layout.controlsBack = at;
    at = alignUp(at + shape.numControlInputs * sizeof(float));
    layout.controlOutputs = at;
    at = alignUp(at + shape.numControlOutputs * sizeof(float));
    layout.channelBytes = alignUp(shape.maxFrames * sizeof(float));
    layout.audioInputs = at;
    at += shape.numAudioInputs * layout.channelBytes;
    layout.audioOutputs = at;
    at += shape.numAudioOutputs * layout.channelBytes;
    layout.total = at;
    return layout;
}

W6_RemoteBlock::~W6_RemoteBlock() {
    release();
}

bool W6_RemoteBlock::create(const W6_RemoteShape& shape) {
    release();
    if (!W6_RemoteShapeValid(shape)) return false;
    const W6_RemoteLayout wanted = W6_RemoteLayoutOf(shape);
    const int fd = late::memfd_create("w6dssi-block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    if (late::ftruncate(fd, static_cast<off_t>(wanted.total)) != 0 ||
        late::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(fd);
        return false;
    }
    void* at = late::mmap(nullptr, wanted.total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (at == MAP_FAILED) {
        close(fd);
        return false;
    }
    base = static_cast<unsigned char*>(at);
    // Every page written once here, so that no call on the audio path takes a page fault.
    memset(base, 0, wanted.total);
    memfd = fd;
    blockShape = shape;
    layout = wanted;
    header().layout = W6_REMOTE_LAYOUT;
    header().program = W6_REMOTE_NO_PROGRAM;
    return true;
}

bool W6_RemoteBlock::attach(int fd, const W6_RemoteShape& shape) {
    release();
    if (fd < 0 || !W6_RemoteShapeValid(shape)) return false;
    const W6_RemoteLayout wanted = W6_RemoteLayoutOf(shape);
    struct stat info {};
    const int seals = late::fcntl(fd, F_GET_SEALS);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) < wanted.total ||
        seals < 0 || (seals & F_SEAL_SHRINK) == 0)
        return false;
    void* at = late::mmap(nullptr, wanted.total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (at == MAP_FAILED) return false;
    base = static_cast<unsigned char*>(at);
    blockShape = shape;
    layout = wanted;
    if (header().layout != W6_REMOTE_LAYOUT) {
        release();
        return false;
    }
    return true;
}

void W6_RemoteBlock::release() {
    if (base != nullptr) late::munmap(base, layout.total);
    base = nullptr;
    if (memfd >= 0) close(memfd);
    memfd = -1;
    blockShape = {};
    layout = {};
}

int64_t W6_RemoteNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * W6_NANOSECONDS + now.tv_nsec;
}

bool W6_FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int64_t deadline) {
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline / W6_NANOSECONDS);
    until.tv_nsec = static_cast<long>(deadline % W6_NANOSECONDS);
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock: a wait woken early
    // and entered again keeps the same deadline.
    const int result = futexCall(word, FUTEX_WAIT_BITSET, expected, deadline > 0 ? &until : nullptr);
    return result == 0 || errno != ETIMEDOUT;
}

void W6_FutexWake(std::atomic<uint32_t>& word) {
    futexCall(word, FUTEX_WAKE, 1, nullptr);
}

void W6_RemoteCaller::begin(W6_RemoteBlock* calls, int64_t hangNanoseconds) {
    block = calls;
    hangAfter = hangNanoseconds;
    serial = block != nullptr ? block->header().posted.load(std::memory_order_relaxed) : 0;
    // No call is running at begin: whatever a stop or an earlier helper left is answered.
    if (block != nullptr) block->header().done.store(serial, std::memory_order_release);
    missedRow = 0;
    firstMiss = 0;
    missedAll.store(0, std::memory_order_relaxed);
    isHung.store(false, std::memory_order_relaxed);
    isStopped.store(block == nullptr, std::memory_order_release);
    setSpin(defaultSpin());
    spinBackoff = 0;
    spinSkip = 0;
}

void W6_RemoteCaller::setSpin(int64_t nanoseconds) {
    spinLimit = nanoseconds > 0 ? nanoseconds : 0;
}

void W6_RemoteCaller::spinForAnswer(uint32_t previous, int64_t deadline) {
    if (spinLimit == 0) return;
    if (spinSkip > 0) {
        --spinSkip;
        return;
    }
    const std::atomic<uint32_t>& done = block->header().done;
    int64_t last = W6_RemoteNow();
    const int64_t until = std::min(last + spinLimit, deadline);
    // Any change ends it: the answer, a stop, or a helper writing nonsense. One there at the
    // first look says nothing of the spin (a helper on this core may have run during the
    // wake): the backoff stays as it is.
    if (done.load(std::memory_order_acquire) != previous) return;
    bool vain = true;
    for (;;) {
        for (int k = 0; k < W6_REMOTE_SPIN_PAUSES; ++k) W6_CpuPause();
        const int64_t now = W6_RemoteNow();
        // Taken off the core meanwhile: whoever ran, maybe the helper, wanted this one.
        if (now - last > W6_REMOTE_SPIN_PREEMPTED) break;
        if (done.load(std::memory_order_acquire) != previous) {
            vain = false;
            break;
        }
        if (now >= until) break;
        last = now;
    }
    if (!vain) {
        spinBackoff = 0;
        return;
    }
    spinBackoff =
        spinBackoff == 0 ? W6_REMOTE_SPIN_BACKOFF_FIRST : std::min(2 * spinBackoff, W6_REMOTE_SPIN_BACKOFF_MOST);
    spinSkip = spinBackoff;
}

bool W6_RemoteCaller::ready() {
    if (stopped() || hung() || !block->mapped()) return false;
    if (block->header().done.load(std::memory_order_acquire) == serial) return true;
    noteMiss(W6_RemoteNow());
    return false;
}

void W6_RemoteCaller::noteMiss(int64_t now) {
    if (missedRow++ == 0) firstMiss = now;
    missedAll.fetch_add(1, std::memory_order_relaxed);
    if (now - firstMiss >= hangAfter) isHung.store(true, std::memory_order_relaxed);
}

W6_RemoteOutcome W6_RemoteCaller::call(int64_t deadline) {
    if (stopped() || hung() || !block->mapped()) return W6_RemoteOutcome::stopped;
    W6_RemoteHeader& header = block->header();
    if (header.done.load(std::memory_order_acquire) != serial) {
        noteMiss(W6_RemoteNow());
        return hung() ? W6_RemoteOutcome::stopped : W6_RemoteOutcome::busy;
    }
    const uint32_t previous = serial++;
    header.posted.store(serial, std::memory_order_release);
    W6_FutexWake(header.posted);
    spinForAnswer(previous, deadline);
    for (;;) {
        const uint32_t seen = header.done.load(std::memory_order_acquire);
        if (seen == serial) break;
        // Anything but the previous serial is a helper writing nonsense: as good as late.
        if (seen != previous || stopped() || !W6_FutexWait(header.done, previous, deadline)) {
            if (header.done.load(std::memory_order_acquire) == serial) break;
            noteMiss(W6_RemoteNow());
            return W6_RemoteOutcome::late;
        }
    }
    missedRow = 0;
    return W6_RemoteOutcome::answered;
}

void W6_RemoteCaller::stop() {
    isStopped.store(true, std::memory_order_release);
    if (block == nullptr || !block->mapped()) return;
    // A word that is neither the call's serial nor the one before: a call waiting now, or
    // about to, returns at once (a wake alone could come just before its wait began).
    W6_RemoteHeader& header = block->header();
    header.done.store(header.posted.load(std::memory_order_relaxed) ^ W6_REMOTE_STOPPED_BIT, std::memory_order_release);
    W6_FutexWake(header.done);
}

bool W6_RemoteAnswerer::wait(int64_t timeoutNanoseconds) {
    W6_RemoteHeader& header = block->header();
    if (header.posted.load(std::memory_order_acquire) != taken) {
        taken = header.posted.load(std::memory_order_acquire);
        return true;
    }
    W6_FutexWait(header.posted, taken, W6_RemoteNow() + timeoutNanoseconds);
    const uint32_t now = header.posted.load(std::memory_order_acquire);
    if (now == taken) return false;
    taken = now;
    return true;
}

void W6_RemoteAnswerer::answer() {
    block->header().done.store(taken, std::memory_order_release);
    W6_FutexWake(block->header().done);
}

void W6_RemoteAnswerer::wake() {
    W6_FutexWake(block->header().posted);
}
