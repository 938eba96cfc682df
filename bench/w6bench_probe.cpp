// The benchmarks' child process.
//
//   w6bench_probe rss wrapped MODULE FRAMES    play the chord through a wrapped synth
//   w6bench_probe rss direct LIBRARY FRAMES    the same synth hosted directly
//   w6bench_probe rss none - FRAMES            host nothing (the process's own size)
//   w6bench_probe count LIBRARY FRAMES BLOCKS CHANGED
//       blocks of FRAMES through the processReplacing of a module copy that wraps the
//       DSSI LIBRARY, for callgrind: after a
//       few warm-up blocks the counts are zeroed, BLOCKS blocks run (CHANGED 1: parameter
//       0 is written with a new value before each), and the counts are dumped.
//   w6bench_probe scan LIBRARY wrapped|direct COUNT
//       COUNT scans of the DSSI LIBRARY, for profiling: VSTPluginMain and effClose of a
//       module copy that wraps it, or dlopen, instantiate, cleanup and dlclose directly.
//
// rss prints the process's peak resident size in KiB (VmHWM: the size since exec, which
// the parent's own pages do not inflate); the exit code says whether it all ran.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define W6BENCH_ZERO_COUNTS() CALLGRIND_ZERO_STATS
#define W6BENCH_DUMP_COUNTS() CALLGRIND_DUMP_STATS_AT("measured blocks")
#else
#define W6BENCH_ZERO_COUNTS() ((void)0)
#define W6BENCH_DUMP_COUNTS() ((void)0)
#endif

#include "bench/W6_BenchRig.h"

using namespace w6bench;

namespace {

constexpr int64_t kWarmUpBlocks = 8;

int usage() {
    fprintf(stderr,
            "usage: w6bench_probe rss wrapped|direct|none PATH FRAMES\n"
            "       w6bench_probe count LIBRARY FRAMES BLOCKS CHANGED\n"
            "       w6bench_probe scan LIBRARY wrapped|direct COUNT\n");
    return 2;
}

long peakKib() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    fclose(status);
    return kib;
}

int playForPeak(const std::string& kind, const std::string& path, int64_t frames) {
    constexpr int32_t block = 256;
    std::unique_ptr<Rig> rig;
    if (kind == "wrapped")
        rig = std::make_unique<VstRig>(path, block);
    else if (kind == "direct")
        rig = std::make_unique<DirectRig>(path, 0, block);
    else if (kind != "none")
        return usage();
    if (rig != nullptr) {
        if (!rig->ready()) {
            fprintf(stderr, "w6bench_probe: %s\n", rig->error().c_str());
            return 1;
        }
        rig->play(frames / block, block);
    }
    long kib = peakKib();
    if (kib < 0) return 1;
    printf("%ld\n", kib);
    return 0;
}

int countBlocks(const std::string& library, int32_t frames, int64_t blocks, bool changed) {
    VstRig rig(Workspace::get().wrap(library), frames);
    if (!rig.ready()) {
        fprintf(stderr, "w6bench_probe: %s\n", rig.error().c_str());
        return 1;
    }
    AEffect* effect = rig.plugin();
    float* outputs[2] = {rig.left(), rig.right()};
    float* inputs[2] = {nullptr, nullptr};
    for (int64_t b = 0; b < kWarmUpBlocks; ++b) effect->processReplacing(effect, inputs, outputs, frames);
    W6BENCH_ZERO_COUNTS();
    for (int64_t b = 0; b < blocks; ++b) {
        if (changed) effect->setParameter(effect, 0, (b & 1) != 0 ? 0.25f : 0.75f);
        effect->processReplacing(effect, inputs, outputs, frames);
    }
    W6BENCH_DUMP_COUNTS();
    return 0;
}

VstIntPtr scanningHost(AEffect*, int32_t opcode, int32_t, VstIntPtr, void*, float) {
    return opcode == audioMasterVersion ? kVstVersion : 0;
}

int scan(const std::string& library, const std::string& kind, int64_t count) {
    if (kind == "direct") {
        for (int64_t i = 0; i < count; ++i)
            if (!directScan(library)) return 1;
        return 0;
    }
    if (kind != "wrapped") return usage();
    void* module = dlopen(Workspace::get().wrap(library).c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = module != nullptr ? reinterpret_cast<vsthost::EntryProc>(dlsym(module, "VSTPluginMain")) : nullptr;
    if (entry == nullptr) return 1;
    for (int64_t i = 0; i < count; ++i) {
        AEffect* effect = entry(scanningHost);
        if (effect == nullptr) return 1;
        effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    }
    dlclose(module);
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string mode = argv[1];
    if (mode == "rss" && argc == 5) return playForPeak(argv[2], argv[3], std::atoll(argv[4]));
    if (mode == "count" && argc == 6)
        return countBlocks(argv[2], std::atoi(argv[3]), std::atoll(argv[4]), std::atoi(argv[5]) != 0);
    if (mode == "scan" && argc == 5) return scan(argv[2], argv[3], std::atoll(argv[4]));
    return usage();
}
