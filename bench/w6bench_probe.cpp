// The benchmarks' child process.
//
//   w6bench_probe rss wrapped MODULE FRAMES    play the chord through a wrapped synth
//   w6bench_probe rss direct LIBRARY FRAMES    the same synth hosted directly
//   w6bench_probe rss none - FRAMES            host nothing (the process's own size)
//   w6bench_probe calls SIDE PATH FRAMES BLOCKS EVENTS CHANGES
//       for callgrind: BLOCKS blocks of FRAMES with the chord held, each with EVENTS more
//       MIDI events (note off and on again, in pairs) and CHANGES parameters written with
//       new values. SIDE: wrapped (a module copy wrapping the DSSI library PATH), gui or
//       nogui (the same, wrapping a copy of PATH with or without its GUI folder beside it),
//       editor (wrapped, with the synth's own GUI open: see OpenEditor; needs a display),
//       direct (PATH hosted through W6_Dssi) or native (PATH is a VST module). Every call
//       the host makes into a plug-in goes through one of the w6bench_call_* functions, so
//       that --toggle-collect='w6bench_call_*' counts what a host pays and nothing of the
//       host's own. After a few warm-up blocks the counts are zeroed, and dumped at the end.
//       editor fails (exit code 3) without a display, and when the GUI is gone by the end.
//   w6bench_probe many SIDE LIBRARY COUNT BLOCKS
//       COUNT instances of the DSSI LIBRARY, wrapped (one module copy) or direct, each
//       playing the chord, BLOCKS rounds of one 64-frame block through every instance in
//       turn, as a host with COUNT tracks does; for callgrind's cache simulation.
//   w6bench_probe scan SIDE LIBRARY COUNT
//       COUNT scans of the DSSI LIBRARY as a host makes them, after a few that are not
//       counted: wrapped, gui, nogui (dlopen of a module copy, VSTPluginMain, effOpen,
//       effClose, dlclose), direct or programs (dlopen, instantiate, (list programs,)
//       cleanup, dlclose).
//
// calls and scan print "synth PATH": the object whose own cost is the synth's.
// rss prints the process's peak resident size in KiB (VmHWM: the size since exec, which
// the parent's own pages do not inflate); the exit code says whether it all ran.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define W6BENCH_ZERO_COUNTS() CALLGRIND_ZERO_STATS
#define W6BENCH_DUMP_COUNTS() CALLGRIND_DUMP_STATS_AT("measured")
#else
#define W6BENCH_ZERO_COUNTS() ((void)0)
#define W6BENCH_DUMP_COUNTS() ((void)0)
#endif

#include "bench/W6_BenchRig.h"

using namespace w6bench;

// What a host calls, one function each, kept out of line so that callgrind can toggle on
// them.
extern "C" {
__attribute__((noinline)) void w6bench_call_events(AEffect* effect, VstEvents* events) {
    effect->dispatcher(effect, effProcessEvents, 0, 0, events, 0.0f);
}
__attribute__((noinline)) void w6bench_call_parameter(AEffect* effect, int32_t index, float value) {
    effect->setParameter(effect, index, value);
}
__attribute__((noinline)) void w6bench_call_process(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    effect->processReplacing(effect, inputs, outputs, frames);
}
__attribute__((noinline)) void w6bench_call_direct(DirectRig* rig, BlockEvents* events, int32_t frames) {
    rig->block(*events, frames);
}
__attribute__((noinline)) bool w6bench_call_scan(bool wrapped, const std::string* path, bool programs) {
    return wrapped ? wrappedScan(*path) : directScan(*path, programs);
}
}

namespace {

constexpr int64_t kWarmUpBlocks = 8;
constexpr int64_t kWarmUpScans = 4;

int usage() {
    fprintf(stderr,
            "usage: w6bench_probe rss wrapped|direct|none PATH FRAMES\n"
            "       w6bench_probe calls wrapped|gui|nogui|editor|direct|native PATH FRAMES BLOCKS EVENTS CHANGES\n"
            "       w6bench_probe scan wrapped|gui|nogui|direct|programs LIBRARY COUNT\n"
            "       w6bench_probe many wrapped|direct LIBRARY COUNT BLOCKS\n");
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

// The synth library a side plays, made for it when it is a copy; empty when there is none
// (a module copy that wraps nothing would still make an instance, and count nothing).
std::string synthFor(const std::string& side, const std::string& path) {
    if (!fileExists(path)) {
        fprintf(stderr, "w6bench_probe: not installed: %s\n", path.c_str());
        return {};
    }
    if (side == "gui" || side == "nogui") return Workspace::get().synthCopy(path, side == "gui");
    return path;
}

// The chord's schedule, then `extra` events: pairs of note off and note on again of one
// note, spread over the block.
void blockEvents(int64_t rendered, int32_t frames, int32_t extra, BlockEvents& events) {
    chordEvents(rendered, frames, events);
    for (int32_t i = 0; i < extra; ++i) {
        int32_t offset = static_cast<int32_t>(int64_t{i / 2 * 2} * frames / extra);
        auto note = static_cast<uint8_t>(36 + (i / 2) % 12);
        events.add(offset, (i & 1) == 0 ? Note{0x80, note, 0} : Note{0x90, note, 90});
    }
}

int countCalls(const std::string& side, const std::string& path, int32_t frames, int64_t blocks, int32_t extra,
               int32_t changes) {
    std::string synth = synthFor(side, path);
    if (synth.empty()) return 1;
    BlockEvents events;
    int64_t rendered = 0;
    if (side == "direct") {
        DirectRig rig(synth, 0, frames);
        if (!rig.ready()) {
            fprintf(stderr, "w6bench_probe: %s\n", rig.error().c_str());
            return 1;
        }
        for (int64_t b = 0; b < kWarmUpBlocks + blocks; ++b, rendered += frames) {
            if (b == kWarmUpBlocks) W6BENCH_ZERO_COUNTS();
            blockEvents(rendered, frames, extra, events);
            for (int32_t k = 0; k < changes; ++k) rig.setControl(static_cast<uint32_t>(k), movingValue(b));
            w6bench_call_direct(&rig, &events, frames);
        }
        W6BENCH_DUMP_COUNTS();
        printf("synth %s\nchanges %d\n", synth.c_str(), changes);
        return 0;
    }
    std::string module = side == "native" ? synth : Workspace::get().wrap(synth);
    VstRig rig(module, frames);
    if (!rig.ready()) {
        fprintf(stderr, "w6bench_probe: %s\n", rig.error().c_str());
        return 1;
    }
    std::unique_ptr<OpenEditor> editor;
    if (side == "editor") {
        if (!OpenEditor::displayNamed()) {
            fprintf(stderr, "w6bench_probe: no display for the editor\n");
            return 3;
        }
        editor = std::make_unique<OpenEditor>(rig);
        if (!editor->ready()) {
            fprintf(stderr, "w6bench_probe: editor: %s\n", editor->error().c_str());
            return 1;
        }
    }
    AEffect* effect = rig.plugin();
    float* outputs[2] = {rig.left(), rig.right()};
    float* inputs[2] = {rig.host().input(0), rig.host().input(1)};
    int32_t parameters = changes < effect->numParams ? changes : effect->numParams;
    for (int64_t b = 0; b < kWarmUpBlocks + blocks; ++b, rendered += frames) {
        if (b == kWarmUpBlocks) W6BENCH_ZERO_COUNTS();
        blockEvents(rendered, frames, extra, events);
        for (int32_t k = 0; k < parameters; ++k) w6bench_call_parameter(effect, k, movingValue(b));
        if (events.size() > 0) w6bench_call_events(effect, events.get());
        w6bench_call_process(effect, inputs, outputs, frames);
        // As a host's audio thread waits for the next period: under callgrind the other
        // threads run only while this one waits, and the channel's must send the values.
        if (editor != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    W6BENCH_DUMP_COUNTS();
    // A GUI that ended early was sent nothing for part of the blocks.
    if (editor != nullptr && !OpenEditor::guiRunning()) {
        fprintf(stderr, "w6bench_probe: the GUI ended while the blocks ran\n");
        return 1;
    }
    printf("synth %s\nchanges %d\n", side == "native" ? "-" : synth.c_str(), parameters);
    return 0;
}

int manyInstances(const std::string& side, const std::string& library, int count, int64_t blocks) {
    constexpr int32_t frames = 64;
    if (side != "wrapped" && side != "direct") return usage();
    if (synthFor(side, library).empty()) return 1;
    std::vector<std::unique_ptr<Rig>> rigs;
    std::string module = side == "wrapped" ? Workspace::get().wrap(library) : std::string();
    for (int i = 0; i < count; ++i) {
        if (side == "wrapped")
            rigs.push_back(std::make_unique<VstRig>(module, frames));
        else
            rigs.push_back(std::make_unique<DirectRig>(library, 0, frames));
        if (!rigs.back()->ready()) {
            fprintf(stderr, "w6bench_probe: %s\n", rigs.back()->error().c_str());
            return 1;
        }
    }
    BlockEvents events;
    for (int64_t b = 0; b < kWarmUpBlocks + blocks; ++b) {
        if (b == kWarmUpBlocks) W6BENCH_ZERO_COUNTS();
        for (auto& rig : rigs) {
            chordEvents(rig->rendered, frames, events);
            if (side == "direct") {
                w6bench_call_direct(static_cast<DirectRig*>(rig.get()), &events, frames);
            } else {
                AEffect* effect = static_cast<VstRig*>(rig.get())->plugin();
                float* outputs[2] = {rig->left(), rig->right()};
                float* inputs[2] = {static_cast<VstRig*>(rig.get())->host().input(0),
                                    static_cast<VstRig*>(rig.get())->host().input(1)};
                if (events.size() > 0) w6bench_call_events(effect, events.get());
                w6bench_call_process(effect, inputs, outputs, frames);
            }
            rig->rendered += frames;
        }
    }
    W6BENCH_DUMP_COUNTS();
    printf("synth %s\n", library.c_str());
    return 0;
}

int scan(const std::string& side, const std::string& library, int64_t count) {
    bool wrapped = side == "wrapped" || side == "gui" || side == "nogui";
    if (!wrapped && side != "direct" && side != "programs") return usage();
    std::string synth = synthFor(side, library);
    if (synth.empty()) return 1;
    std::string path = wrapped ? Workspace::get().wrap(synth) : synth;
    // A few scans first, so that the allocator's free lists no longer remember what was
    // done before (copying a synth's GUI folder, say).
    for (int64_t i = 0; i < kWarmUpScans; ++i)
        if (path.empty() || !w6bench_call_scan(wrapped, &path, side == "programs")) return 1;
    W6BENCH_ZERO_COUNTS();
    for (int64_t i = 0; i < count; ++i)
        if (!w6bench_call_scan(wrapped, &path, side == "programs")) return 1;
    W6BENCH_DUMP_COUNTS();
    printf("synth %s\n", synth.c_str());
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string mode = argv[1];
    if (mode == "rss" && argc == 5) return playForPeak(argv[2], argv[3], std::atoll(argv[4]));
    if (mode == "calls" && argc == 8)
        return countCalls(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5]), std::atoi(argv[6]),
                          std::atoi(argv[7]));
    if (mode == "scan" && argc == 5) return scan(argv[2], argv[3], std::atoll(argv[4]));
    if (mode == "many" && argc == 6) return manyInstances(argv[2], argv[3], std::atoi(argv[4]), std::atoll(argv[5]));
    return usage();
}
