// The floor under a synth in a process of its own (w6bench_remote.cpp), registered by w6bench
// with its paired timing (both sides batch by batch, alternating).
#pragma once

#include <functional>
#include <string>

#include <benchmark/benchmark.h>

using W6_BenchPaired = void (*)(benchmark::State& state, const std::function<void()>& first,
                                const std::function<void()>& second, double units, const std::string& firstName,
                                const std::string& secondName, double scale);

// "remote/wake_answer": floor_ns, a bare futex wake-and-answer between two processes;
// block_ns, one call through the module's block transport; ratio, the second over the first.
// "remote/spin/gap_us:G/cores:C/fifo:F": that transport, one call every G µs (0: back to back),
// both sides anywhere (C 0), on one core (1) or two (2), in SCHED_FIFO or not; per call
// off_ns (no spin), caller_ns (the caller spins spin_ns for its answer), helper_ns (the
// answerer spins for the next call instead), each with its _p99_ns and the per-batch
// median _ratio to off; spin_default_ns, what begin chose there.
// "remote/hexter_paced/frames:64": hexter shared_ns and separate_ns per block, one block
// per period (each with _p99_ns; separate_ratio).
void W6_BenchRegisterRemote(W6_BenchPaired paired);
