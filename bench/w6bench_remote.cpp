// The floor under a synth in a process of its own: one wake-and-answer between two processes
// on shared memory, bare (two futex words, nothing else), against one call through the
// module's own block transport (hosting/W6_RemoteBlock: a memfd block, 64 frames in and two
// channels out, the caller's deadline). Each side's child answers on its own core's time.
// Then the same transport one call per period, with and without a spin on either side, on
// any cores, one core and two; what a helper costs to start and to keep; hexter's blocks.
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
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

// The child of the transport side: what the helper's call thread does, less the synth. With
// a helperSpin word, it first spins that many nanoseconds for the next call (the helper's
// own call thread never does: it waits a whole period for the next).
[[noreturn]] void answerBlock(W6_RemoteBlock* block, const std::atomic<int64_t>* helperSpin = nullptr) {
    W6_RemoteAnswerer answerer(block);
    uint32_t seen = block->header().posted.load(std::memory_order_acquire);
    for (;;) {
        const int64_t spin = helperSpin != nullptr ? helperSpin->load(std::memory_order_relaxed) : 0;
        if (spin > 0) {
            const int64_t until = W6_RemoteNow() + spin;
            while (block->header().posted.load(std::memory_order_acquire) == seen && W6_RemoteNow() < until)
                for (int k = 0; k < 8; ++k) W6_CpuPause();
        }
        if (!answerer.wait(kSecond)) continue;
        seen = block->header().posted.load(std::memory_order_acquire);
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
    // Like for like with the bare side, which sleeps on its futex at once (remote/spin has it
    // spinning).
    caller.setSpin(0);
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

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    const auto at = values.begin() + static_cast<ptrdiff_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// Where a case runs the caller and its answerer.
enum Placement : int64_t {
    anyCores = 0,   // where the scheduler puts them
    oneCore = 1,    // both on the caller's first allowed core: a 1-core machine, a host pinned to one
    twoCores = 2,   // both on the first two allowed cores: a 2-core machine
};

// The caller's process pinned and in a scheduling class for a case (the answerer, forked
// after, inherits both); undone at the end.
class Placed {
public:
    Placed(Placement placement, bool fifo) {
        sched_getaffinity(0, sizeof saved, &saved);
        savedPolicy = sched_getscheduler(0);
        sched_getparam(0, &savedParam);
        cpu_set_t wanted;
        CPU_ZERO(&wanted);
        int taken = 0;
        const int want = placement == oneCore ? 1 : 2;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu)
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &wanted);
                ++taken;
            }
        if (placement != anyCores) {
            if (taken < want) {
                problem = "fewer cores than the case needs";
                return;
            }
            sched_setaffinity(0, sizeof wanted, &wanted);
        }
        if (fifo) {
            // The helper takes the host's audio thread's class: both the same real-time priority.
            sched_param realtime{};
            realtime.sched_priority = 10;
            if (sched_setscheduler(0, SCHED_FIFO, &realtime) != 0)
                problem = "not measured: no right to a real-time class";
        }
    }
    ~Placed() {
        sched_setscheduler(0, savedPolicy, &savedParam);
        sched_setaffinity(0, sizeof saved, &saved);
    }
    const char* problem = nullptr;

private:
    cpu_set_t saved{};
    int savedPolicy = SCHED_OTHER;
    sched_param savedParam{};
};

// One way of making the calls of a paced case: enter before each batch of its calls.
struct Way {
    const char* name;
    std::function<void()> enter;
    std::function<void()> call;
};

// Runs the ways batch by batch in turn (the order rotating), each call timed alone, the
// caller sleeping a gap before each as a host's audio thread waits for its sound card (0:
// back to back). Per way: the median and the 99th percentile per call over all batches, and
// (but the first) the median of the per-batch ratios of its median to the first way's.
void runPaced(benchmark::State& state, const std::vector<Way>& ways, int calls, int64_t gap) {
    const size_t n = ways.size();
    std::vector<std::vector<double>> times(n), ratios(n);
    std::vector<double> batch, medians(n);
    size_t order = 0;
    for (auto _ : state) {
        for (size_t step = 0; step < n; ++step) {
            const size_t way = (order + step) % n;
            ways[way].enter();
            batch.clear();
            for (int k = 0; k < calls; ++k) {
                if (gap > 0) {
                    const timespec period{0, static_cast<long>(gap)};
                    nanosleep(&period, nullptr);
                }
                const int64_t from = W6_RemoteNow();
                ways[way].call();
                batch.push_back(static_cast<double>(W6_RemoteNow() - from));
            }
            medians[way] = quantile(batch, 0.5);
            times[way].insert(times[way].end(), batch.begin(), batch.end());
        }
        order = (order + 1) % n;
        for (size_t way = 1; way < n; ++way) ratios[way].push_back(medians[way] / medians[0]);
    }
    for (size_t way = 0; way < n; ++way) {
        const std::string name = ways[way].name;
        state.counters[name + "_ns"] = quantile(times[way], 0.5);
        state.counters[name + "_p99_ns"] = quantile(times[way], 0.99);
        if (way > 0) state.counters[name + "_ratio"] = quantile(ratios[way], 0.5);
    }
}

// The module's transport (as remote/wake_answer), paced, three ways: no spin on either side,
// the caller spinning for its answer (the module's spin, forced on even where begin leaves it
// off), the answerer spinning for the next call instead.
void spinOrSleep(benchmark::State& state) {
    const int64_t gap = state.range(0) * 1000;
    const auto placement = static_cast<Placement>(state.range(1));
    const bool fifo = state.range(2) != 0;
    auto* helperSpin = static_cast<std::atomic<int64_t>*>(
        mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    W6_RemoteBlock block;
    if (helperSpin == MAP_FAILED || !block.create({kFrames, 1, 2, 0, 0})) {
        state.SkipWithError("no shared memory");
        return;
    }
    W6_RemoteCaller caller;
    // The module's own spin, as begin sets it where the process may use every core (on a
    // machine of one core, the module's figure elsewhere); W6BENCH_SPIN_NS tries another.
    caller.begin(&block, kSecond);
    const char* tried = getenv("W6BENCH_SPIN_NS");
    const int64_t spin = tried != nullptr ? atoll(tried) : caller.spin() > 0 ? caller.spin() : 50000;
    bool failed = false;
    {
        Placed placed(placement, fifo);
        if (placed.problem != nullptr) {
            state.SkipWithError(placed.problem);
            munmap(helperSpin, sizeof(std::atomic<int64_t>));
            return;
        }
        caller.begin(&block, kSecond);
        state.counters["spin_default_ns"] = static_cast<double>(caller.spin());
        const pid_t child = fork();
        if (child == 0) answerBlock(&block, helperSpin);
        float input[kFrames];
        for (uint32_t i = 0; i < kFrames; ++i) input[i] = static_cast<float>(i);
        auto call = [&] {
            memcpy(block.audioInput(0), input, sizeof input);
            block.header().frames = kFrames;
            if (caller.call(W6_RemoteNow() + kSecond) != W6_RemoteOutcome::answered) failed = true;
        };
        auto spinning = [&](int64_t callerSpin, int64_t answererSpin) {
            return [&, callerSpin, answererSpin] {
                caller.setSpin(callerSpin);
                helperSpin->store(answererSpin, std::memory_order_relaxed);
            };
        };
        runPaced(
            state,
            {{"off", spinning(0, 0), call}, {"caller", spinning(spin, 0), call}, {"helper", spinning(0, spin), call}},
            gap > 0 ? 100 : kCallsPerBatch, gap);
        helperSpin->store(0, std::memory_order_relaxed);
        if (caller.ready()) {
            block.header().frames = kStop;
            caller.call(W6_RemoteNow() + kSecond);
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    munmap(helperSpin, sizeof(std::atomic<int64_t>));
    state.counters["spin_ns"] = static_cast<double>(spin);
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
void separateVsShared(benchmark::State& state, bool paced) {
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
    if (paced) {
        // A period's sleep before each block: both sides start each block from an idle core.
        auto strike = [](vsthost::Host& host) { host.sendMidi({{0, 0x80, 60, 0}, {0, 0x90, 60, 100}}); };
        runPaced(state,
                 {{"shared", [&] { strike(here); }, [&] { here.process(frames); }},
                  {"separate", [&] { strike(there); }, [&] { there.process(frames); }}},
                 kBlocks, frames * kSecond / 44100);
    } else {
        runPaired(
            state, [&] { batch(here); }, [&] { batch(there); }, kBlocks, "shared_ns", "separate_ns", 1e9);
    }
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
    // The paced cases sleep most of their time: bench.sh's run (which names the many-instance
    // cases' time) gives them 8 batches, the smoke run what its time allows (one).
    const bool batches = getenv("W6BENCH_MANY_MIN_TIME") != nullptr;
    // Gap: one period of 64 frames at 44.1 kHz (1451 µs), or none.
    auto* spin = benchmark::RegisterBenchmark("remote/spin", spinOrSleep)
                     ->ArgNames({"gap_us", "cores", "fifo"})
                     ->ArgsProduct({{0, 1451}, {anyCores, oneCore, twoCores}, {0, 1}})
                     ->Unit(benchmark::kMillisecond);
    if (batches) spin->Iterations(8);
    benchmark::RegisterBenchmark("remote/helper", helperCost)->Iterations(20)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("remote/hexter", separateVsShared, false)
        ->ArgName("frames")
        ->Arg(64)
        ->Arg(256)
        ->Unit(benchmark::kMicrosecond);
    // One block per period, as a host plays: the helper and the caller sleep between blocks.
    auto* paced = benchmark::RegisterBenchmark("remote/hexter_paced", separateVsShared, true)
                      ->ArgName("frames")
                      ->Arg(64)
                      ->Unit(benchmark::kMillisecond);
    if (batches) paced->Iterations(8);
}
