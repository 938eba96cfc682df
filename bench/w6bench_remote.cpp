// The floor under a synth in a process of its own: one wake-and-answer between two processes
// on shared memory, bare (two futex words, nothing else), against one call through the
// module's own block transport (hosting/W6_RemoteBlock: a memfd block, 64 frames in and two
// channels out, the caller's deadline). Each side's child answers on its own core's time.
// Beside it, what a helper costs to start and to keep.
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/W6_BenchRemote.h"
#include "bench/W6_BenchRig.h"
#include "host/VstHost.h"
#include "hosting/W6_RemoteBlock.h"
#include "hosting/W6_RemoteInstance.h"
#include "hosting/W6_RemoteSession.h"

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

// A field of the helper's /proc status or smaps_rollup, in KiB; 0 when not there.
long procKib(pid_t pid, const char* file, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    const size_t length = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, length, field) == 0) return std::stol(line.substr(length));
    return 0;
}

// What a helper itself holds: the pages no other process shares.
long privateKib(pid_t pid) {
    return procKib(pid, "smaps_rollup", "Private_Clean:") + procKib(pid, "smaps_rollup", "Private_Dirty:");
}

// A helper's start (posix_spawn until its first answer) and its end, and what one costs in
// memory: idle, and playing hexter.
void helperCost(benchmark::State& state) {
    std::vector<double> starts;
    for (auto _ : state) {
        W6_RemoteSession session;
        const int64_t from = W6_RemoteNow();
        if (!session.start(W6BENCH_HELPER)) {
            state.SkipWithError("the helper did not start");
            return;
        }
        starts.push_back(static_cast<double>(W6_RemoteNow() - from) * 1e-6);
        session.end(W6_REMOTE_QUICK_TIMEOUT);
    }
    std::nth_element(starts.begin(), starts.begin() + starts.size() / 2, starts.end());
    state.counters["start_ms"] = starts[starts.size() / 2];
    W6_RemoteSession idle;
    if (idle.start(W6BENCH_HELPER)) state.counters["idle_private_kib"] = privateKib(idle.process().pid());
    W6_RemoteInstance hexter;
    float out[2][256];
    if (!hexter.load(W6BENCH_HELPER, "/usr/lib/dssi/hexter.so", 0) || !hexter.instantiate(44100, 256)) {
        state.SkipWithError("not installed: hexter in a helper");
        return;
    }
    hexter.connectAudioOutput(0, out[0]);
    hexter.activate();
    for (int k = 0; k < 64; ++k) hexter.run(256, nullptr, 0, W6_REMOTE_NO_PROGRAM);
    state.counters["hexter_private_kib"] = privateKib(hexter.helperPid());
    state.counters["hexter_rss_kib"] = procKib(hexter.helperPid(), "status", "VmRSS:");
}

// The host's time per block of hexter playing a held note, wrapped by a copy in the host's
// process and by one in a helper of its own: what the separate mode costs a host per block,
// set against the bare wake-and-answer floor.
void separateVsShared(benchmark::State& state) {
    const auto frames = static_cast<int32_t>(state.range(0));
    const std::string hexter = w6bench::dssiPath("hexter.so");
    if (access(hexter.c_str(), R_OK) != 0) {
        state.SkipWithError(("not installed: " + hexter).c_str());
        return;
    }
    const std::string shared = w6bench::Workspace::get().wrap(hexter);
    const std::string separate = w6bench::Workspace::get().directory() + "/separate" + std::to_string(frames) + ".so";
    std::filesystem::copy_file(w6bench::modulePath(), separate, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(separate.substr(0, separate.size() - 3) + ".cfg")
        << "filename \"" << hexter << "\"\nprocess separate\nhelper \"" W6BENCH_HELPER "\"\n";
    vsthost::Host here, there;
    for (auto* host : {&here, &there}) {
        if (host->create(host == &here ? shared : separate) == nullptr) {
            state.SkipWithError("a copy did not load");
            return;
        }
        host->setSampleRate(44100);
        host->setBlockSize(frames);
        host->open();
        host->resume();
        host->sendMidi({{0, 0x90, 60, 100}});
    }
    constexpr int kBlocks = 200;
    // Each batch strikes the note again: it sounds throughout, never decays to silence.
    auto batch = [frames](vsthost::Host& host) {
        host.sendMidi({{0, 0x80, 60, 0}, {0, 0x90, 60, 100}});
        for (int k = 0; k < kBlocks; ++k) host.process(frames);
    };
    runPaired(
        state, [&] { batch(here); }, [&] { batch(there); }, kBlocks, "shared_ns", "separate_ns", 1e9);
    float peak = 0;
    for (auto* host : {&here, &there})
        for (int32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(host->output(0)[i]));
    if (peak == 0.0f) state.SkipWithError("hexter did not sound");
    state.counters["extra_ns"] =
        static_cast<double>(state.counters["separate_ns"]) - static_cast<double>(state.counters["shared_ns"]);
}

}   // namespace

void W6_BenchRegisterRemote(W6_BenchPaired paired) {
    runPaired = paired;
    benchmark::RegisterBenchmark("remote/wake_answer", wakeAndAnswer)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("remote/helper", helperCost)->Iterations(20)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("remote/hexter", separateVsShared)
        ->ArgName("frames")
        ->Arg(64)
        ->Arg(256)
        ->Unit(benchmark::kMicrosecond);
}
