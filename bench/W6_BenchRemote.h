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
void W6_BenchRegisterRemote(W6_BenchPaired paired);
