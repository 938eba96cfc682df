// The floor under a synth in a process of its own: one wake-and-answer between two processes
// on shared memory, bare (two futex words, nothing else), against one call through the
// module's own block transport (hosting/W6_RemoteBlock: a memfd block, 64 frames in and two
// channels out, the caller's deadline). Each side's child answers on its own core's time.
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "bench/W6_BenchRemote.h"
#include "hosting/W6_RemoteBlock.h"

namespace {

W6_BenchPaired runPaired = nullptr;

constexpr int kCallsPerBatch = 2000;
constexpr uint32_t kFrames = 64;
constexpr uint32_t kStop = 0xFFFFFFFFu;
constexpr int64_t kSecond = 1000000000;

void futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

struct BareWords {
    alignas(64) std::atomic<uint32_t> posted;
    alignas(64) std::atomic<uint32_t> done;
};

// The child of the bare side: answers every post until told to stop.
[[noreturn]] void answerBare(BareWords* words) {
    uint32_t last = 0;
    for (;;) {
        uint32_t seen;
        while ((seen = words->posted.load(std::memory_order_acquire)) == last) futex(words->posted, FUTEX_WAIT, last);
        if (seen == kStop) _exit(0);
        last = seen;
        words->done.store(seen, std::memory_order_release);
        futex(words->done, FUTEX_WAKE, 1);
    }
}

// The child of the transport side: what the helper's call thread does, less the synth.
[[noreturn]] void answerBlock(W6_RemoteBlock* block) {
    W6_RemoteAnswerer answerer(block);
    for (;;) {
        if (!answerer.wait(kSecond)) continue;
        const W6_RemoteHeader& h = block->header();
        if (h.frames == kStop) _exit(0);
        const uint32_t frames = h.frames < kFrames ? h.frames : kFrames;
        memcpy(block->audioOutput(0), block->audioInput(0), frames * sizeof(float));
        memcpy(block->audioOutput(1), block->audioInput(0), frames * sizeof(float));
        answerer.answer();
    }
}

void wakeAndAnswer(benchmark::State& state) {
    auto* words = static_cast<BareWords*>(
        mmap(nullptr, sizeof(BareWords), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    W6_RemoteBlock block;
    if (words == MAP_FAILED || !block.create({kFrames, 1, 2, 0, 0})) {
        state.SkipWithError("no shared memory");
        return;
    }
    const pid_t bare = fork();
    if (bare == 0) answerBare(words);
    const pid_t transport = fork();
    if (transport == 0) answerBlock(&block);
    W6_RemoteCaller caller;
    caller.begin(&block, kSecond);
    uint32_t serial = 0;
    bool failed = false;
    auto bareCalls = [&] {
        for (int k = 0; k < kCallsPerBatch; ++k) {
            const uint32_t previous = serial++;
            words->posted.store(serial, std::memory_order_release);
            futex(words->posted, FUTEX_WAKE, 1);
            while (words->done.load(std::memory_order_acquire) != serial) futex(words->done, FUTEX_WAIT, previous);
        }
    };
    float input[kFrames];
    for (uint32_t i = 0; i < kFrames; ++i) input[i] = static_cast<float>(i);
    auto blockCalls = [&] {
        for (int k = 0; k < kCallsPerBatch; ++k) {
            memcpy(block.audioInput(0), input, sizeof input);
            block.header().frames = kFrames;
            if (caller.call(W6_RemoteNow() + kSecond) != W6_RemoteOutcome::answered) failed = true;
            benchmark::DoNotOptimize(block.audioOutput(1)[kFrames - 1]);
        }
    };
    runPaired(state, bareCalls, blockCalls, kCallsPerBatch, "floor_ns", "block_ns", 1e9);
    words->posted.store(kStop, std::memory_order_release);
    futex(words->posted, FUTEX_WAKE, 1);
    if (caller.ready()) {
        block.header().frames = kStop;
        caller.call(W6_RemoteNow() + kSecond);
    }
    kill(transport, SIGKILL);
    waitpid(bare, nullptr, 0);
    waitpid(transport, nullptr, 0);
    munmap(words, sizeof(BareWords));
    if (failed) state.SkipWithError("a call through the transport went unanswered");
}

}   // namespace

void W6_BenchRegisterRemote(W6_BenchPaired paired) {
    runPaired = paired;
    benchmark::RegisterBenchmark("remote/wake_answer", wakeAndAnswer)->Unit(benchmark::kMicrosecond);
}
