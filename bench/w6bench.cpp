// What the wrapper costs: on the audio path (wrapped against direct, and the wrapper's own
// work on a synth that does nothing), at a host's scan, against a native VST2 build of the
// same synth, and in memory. Each comparison runs both sides in one benchmark, batch by
// batch in alternating order, so that a ratio compares the same machine at the same moment.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/W6_BenchRemote.h"
#include "bench/W6_BenchRig.h"
#include "bench/W6_CountingAllocator.h"
#include "plugin/myPlugin.h"

using namespace w6bench;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Frames rendered per timed batch: long enough to make the clock's cost vanish.
constexpr int64_t kBatchFrames = 8192;
// The block size the wrapper's own work is measured at.
constexpr int32_t kNullFrames = 64;
// Blocks the allocation check runs after the first resume (notes and parameter changes).
constexpr int64_t kAllocationBlocks = 512;
// Frames a child plays before its peak resident size is read.
constexpr int64_t kRssFrames = 44100;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Runs `first` and `second` once per iteration, alternating which goes first, and reports
// each side's median time per unit (units: what one call does, e.g. blocks) in
// nanoseconds and the median of the per-iteration ratios second/first.
void runPaired(benchmark::State& state, const std::function<void()>& first, const std::function<void()>& second,
               double units, const std::string& firstName, const std::string& secondName, double scale = 1e9) {
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> ratios;
    bool swap = false;
    for (auto _ : state) {
        double ta = 0;
        double tb = 0;
        for (int side = 0; side < 2; ++side) {
            bool runFirst = (side == 0) != swap;
            Clock::time_point start = Clock::now();
            (runFirst ? first : second)();
            double took = seconds(start, Clock::now());
            (runFirst ? ta : tb) = took;
        }
        swap = !swap;
        a.push_back(ta / units);
        b.push_back(tb / units);
        if (ta > 0) ratios.push_back(tb / ta);
    }
    state.counters[firstName] = median(a) * scale;
    state.counters[secondName] = median(b) * scale;
    state.counters["ratio"] = median(ratios);
    if (!ratios.empty()) {
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
    state.counters["batches"] = static_cast<double>(ratios.size());
}

bool silent(Rig& rig, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i)
        if (std::fabs(rig.left()[i]) > 1e-6f || std::fabs(rig.right()[i]) > 1e-6f) return false;
    return true;
}

// --- 1. the audio path: wrapped against direct ------------------------------------------

void audioWrappedVsDirect(benchmark::State& state, const std::string& library) {
    const int32_t frames = static_cast<int32_t>(state.range(0));
    const int64_t blocks = std::max<int64_t>(1, kBatchFrames / frames);
    std::string path = dssiPath(library);
    if (!fileExists(path)) {
        state.SkipWithError(("not installed: " + path).c_str());
        return;
    }
    DirectRig direct(path, 0, frames);
    VstRig wrapped(Workspace::get().wrap(path), frames);
    if (!direct.ready() || !wrapped.ready()) {
        state.SkipWithError((direct.ready() ? wrapped.error() : direct.error()).c_str());
        return;
    }
    // Both start with the chord already sounding.
    direct.play(blocks, frames);
    wrapped.play(blocks, frames);
    runPaired(
        state, [&] { direct.play(blocks, frames); }, [&] { wrapped.play(blocks, frames); }, static_cast<double>(blocks),
        "direct_ns", "wrapped_ns");
    if (silent(direct, frames) || silent(wrapped, frames)) state.SkipWithError("the chord was not heard");
    state.SetItemsProcessed(state.iterations() * blocks * 2);
}

// --- 2. a host that automates a parameter -------------------------------------------------

// Writes one parameter (alternating between two values) before every block, as a host
// that automates it does.
class ChangingVstRig : public VstRig {
public:
    using VstRig::VstRig;
    void block(BlockEvents& events, int32_t frames) override {
        flip = !flip;
        plugin()->setParameter(plugin(), 0, flip ? 0.25f : 0.75f);
        VstRig::block(events, frames);
    }

private:
    bool flip = false;
};

// --- 3. a host's scan ---------------------------------------------------------------------

// What the second side of a scan comparison loads besides or instead of the synth.
enum class ScanSecond {
    module,          // a copy of the module wrapping it (the direct side binds at once)
    lazyDirect,      // the same, against a direct side that binds lazily
    emptyObject,     // the direct scan, and a shared object that does nothing
    moduleBeside,    // the direct scan, and the module loaded and unloaded beside it, nothing called
    leastModule,     // a copy of bench/w6bench_floor.cpp wrapping it: only what any wrapper must
    safeModule,      // its safe build: also what keeps the scan safe and its answer right
    keepingModule,   // that, also keeping what a host reads later, in C++ with its runtime
};

// The module the second side wraps each synth in (the empty-object side makes its copy
// without using it, as before).
std::string secondModule(ScanSecond second) {
    if (second == ScanSecond::leastModule) return floorModulePath();
    if (second == ScanSecond::safeModule) return safeFloorModulePath();
    if (second == ScanSecond::keepingModule) return keepingFloorModulePath();
    return modulePath();
}

// A batch scans every library once per round, `rounds` times, on each side: directly (with
// `programs`, also listing the programs, as the module does), and as `second` says. The
// floors: any second shared object (emptyObject), and a module that only reads its .cfg,
// loads the synth and lists its programs (leastModule), and one that also keeps the scan safe
// and its answer right (safeModule), and that one keeping what a host reads after the scan,
// in C++ (keepingModule). moduleBeside is no floor but the module's own load: its
// copy loaded and unloaded beside the direct scan, as many of them as the module side has.
void scanWrappedVsDirect(benchmark::State& state, std::vector<std::string> libraries, int rounds, bool programs,
                         ScanSecond second) {
    std::vector<std::string> modules;
    for (const std::string& library : libraries) {
        if (!fileExists(library)) {
            state.SkipWithError(("not installed: " + library).c_str());
            return;
        }
        modules.push_back(Workspace::get().wrap(library, 0, secondModule(second)));
    }
    if (libraries.empty()) {
        state.SkipWithError("not installed: no DSSI synth to scan");
        return;
    }
    bool ok = true;
    const bool lazy = second == ScanSecond::lazyDirect;
    auto direct = [&] {
        for (int r = 0; r < rounds; ++r)
            for (const std::string& library : libraries) ok = directScan(library, programs, lazy) && ok;
    };
    auto wrapped = [&] {
        for (int r = 0; r < rounds; ++r)
            for (size_t i = 0; i < libraries.size(); ++i) {
                if (second == ScanSecond::emptyObject)
                    ok = directScan(libraries[i], programs) && bareLoad(emptyLibraryPath()) && ok;
                else if (second == ScanSecond::moduleBeside)
                    ok = directScan(libraries[i], programs) && bareLoad(modules[i]) && ok;
                else
                    ok = wrappedScan(modules[i]) && ok;
            }
    };
    direct();
    wrapped();
    double scans = static_cast<double>(rounds);
    const bool wraps = second == ScanSecond::module || second == ScanSecond::lazyDirect;
    const char* secondName = wraps ? "wrapped_us" : second == ScanSecond::moduleBeside ? "load_us" : "floor_us";
    runPaired(state, direct, wrapped, scans, "direct_us", secondName, 1e6);
    if (!ok) state.SkipWithError("a scan failed");
}

// The module's own share of a scan: a copy of it and one of the safe floor, each loaded and
// unloaded with nothing called (the loader's mapping, look-ups and relocations).
void loadModuleVsSafeFloor(benchmark::State& state, const std::string& library, int rounds) {
    if (!fileExists(library)) {
        state.SkipWithError(("not installed: " + library).c_str());
        return;
    }
    const std::string module = Workspace::get().wrap(library);
    const std::string safe = Workspace::get().wrap(library, 0, safeFloorModulePath());
    bool ok = true;
    auto floorSide = [&] {
        for (int r = 0; r < rounds; ++r) ok = bareLoad(safe) && ok;
    };
    auto moduleSide = [&] {
        for (int r = 0; r < rounds; ++r) ok = bareLoad(module) && ok;
    };
    floorSide();
    moduleSide();
    runPaired(state, floorSide, moduleSide, rounds, "floor_us", "module_us", 1e6);
    if (!ok) state.SkipWithError("a load failed");
}

// --- 4. many instances in one process ----------------------------------------------------

// `count` instances of one synth on each side, every block played through all of them in
// turn, as a host with that many tracks does: time per block per instance. The direct host
// is compared with what makeSecond makes (the wrapped module, the module's instances played
// without it, or the direct host again to show the comparison's own bias). With monoCopy the
// direct host also copies a mono synth's output into the right channel, as the module must.
// A batch is one block through every instance (a few ms): many short batches give a median
// the machine's slow spells move less than a few long ones.
template <typename MakeSecond>
void manyInstancesAgainst(benchmark::State& state, const std::string& library, bool monoCopy, MakeSecond makeSecond) {
    const int count = static_cast<int>(state.range(0));
    constexpr int32_t frames = 64;
    constexpr int64_t blocks = 1;
    if (!fileExists(library)) {
        state.SkipWithError(("not installed: " + library).c_str());
        return;
    }
    std::vector<std::unique_ptr<DirectRig>> direct;
    std::vector<std::unique_ptr<Rig>> second;
    for (int i = 0; i < count; ++i) {
        direct.push_back(std::make_unique<DirectRig>(library, 0, frames));
        direct.back()->copyMonoToRight(monoCopy);
        second.push_back(makeSecond(frames));
        if (!direct.back()->ready() || !second.back()->ready()) {
            state.SkipWithError((direct.back()->ready() ? second.back()->error() : direct.back()->error()).c_str());
            return;
        }
    }
    auto playAll = [&](auto& rigs) {
        for (int64_t b = 0; b < blocks; ++b)
            for (auto& rig : rigs) rig->play(1, frames);
    };
    playAll(direct);
    playAll(second);
    runPaired(
        state, [&] { playAll(direct); }, [&] { playAll(second); }, static_cast<double>(blocks * count), "direct_ns",
        "wrapped_ns");
    if (silent(*direct.back(), frames) || silent(*second.back(), frames))
        state.SkipWithError("the chord was not heard");
}

// The module's instances with the module left out of the block: the host calls the synth's
// run_synth itself on the instance the module made (and copies the mono output), whenever
// the module would go straight to it; blocks with MIDI go through the module. What remains
// against the direct host is the synth running on instances made through the module, not
// the module's work in the block.
class SynthOnlyRig : public VstRig {
public:
    using VstRig::VstRig;
    // The module's type information lives in the module: UBSan's check of the casts below
    // would need it linked here.
    __attribute__((no_sanitize("vptr"))) void block(BlockEvents& events, int32_t frames) override {
        auto* self = static_cast<myPlugin*>(static_cast<W6_Plugin_Vst*>(plugin()->object));
        const W6_BlockHot& hot = self->hot;
        if (events.size() == 0 && hot.call != nullptr &&
            (hot.attention.load(std::memory_order_acquire) | hot.audioWork) == 0 && hot.left == left() &&
            hot.right == right()) {
            hot.call(hot.instance, static_cast<unsigned long>(frames), nullptr, 0);
            if (hot.mono) memcpy(right(), left(), static_cast<size_t>(frames) * sizeof(float));
            return;
        }
        VstRig::block(events, frames);
    }
};

// The wrapped side: the module's instances, driven as WrappedRig does.
template <typename WrappedRig>
void manyInstances(benchmark::State& state, const std::string& library, bool monoCopy) {
    if (!fileExists(library)) {
        state.SkipWithError(("not installed: " + library).c_str());
        return;
    }
    const std::string module = Workspace::get().wrap(library);
    manyInstancesAgainst(state, library, monoCopy,
                         [&](int32_t frames) { return std::make_unique<WrappedRig>(module, frames); });
}

void manyInstancesSameSides(benchmark::State& state, const std::string& library) {
    manyInstancesAgainst(state, library, true, [&](int32_t frames) {
        auto rig = std::make_unique<DirectRig>(library, 0, frames);
        rig->copyMonoToRight(true);
        return rig;
    });
}

// --- 5. the native alternative ------------------------------------------------------------

void nativeVsWrapped(benchmark::State& state) {
    const int32_t frames = static_cast<int32_t>(state.range(0));
    const int64_t blocks = std::max<int64_t>(1, kBatchFrames / frames);
    std::string path = dssiPath("amsynth_dssi.so");
    if (!fileExists(path) || !fileExists(nativeAmsynthPath())) {
        state.SkipWithError("amsynth (DSSI and VST builds) is not installed");
        return;
    }
    VstRig native(nativeAmsynthPath(), frames);
    VstRig wrapped(Workspace::get().wrap(path), frames);
    if (!native.ready() || !wrapped.ready()) {
        state.SkipWithError((native.ready() ? wrapped.error() : native.error()).c_str());
        return;
    }
    native.play(blocks, frames);
    wrapped.play(blocks, frames);
    runPaired(
        state, [&] { native.play(blocks, frames); }, [&] { wrapped.play(blocks, frames); }, static_cast<double>(blocks),
        "native_ns", "wrapped_ns");
    if (silent(native, frames) || silent(wrapped, frames)) state.SkipWithError("the chord was not heard");
}

// --- 6. memory ----------------------------------------------------------------------------

// `count` instances, each created, opened, given the rate and block size `frames`, and
// resumed: heap per instance, against what the synth itself takes for as many instances
// instantiated directly (and keeps of the module's set-up visit: amsynth does
// not free all it allocates per instance). The module is driven through its entry point
// with a host callback that allocates nothing, and the hosted library stays loaded by this
// benchmark, so that neither a host's nor the loader's bookkeeping is counted.
void instanceMemory(benchmark::State& state, const std::string& library, int32_t frames, int count) {
    state.counters["sizeof_kib"] = static_cast<double>(sizeof(myPlugin)) / 1024.0;
    if (!countingAvailable()) {
        for (auto _ : state) {
        }
        return;
    }
    if (!fileExists(library)) {
        state.SkipWithError(("not installed: " + library).c_str());
        return;
    }
    void* keep = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string module = Workspace::get().wrap(library);
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = handle != nullptr ? reinterpret_cast<vsthost::EntryProc>(dlsym(handle, "VSTPluginMain")) : nullptr;
    if (entry == nullptr || keep == nullptr) {
        state.SkipWithError("cannot load the module copy or the synth");
        if (handle != nullptr) dlclose(handle);
        if (keep != nullptr) dlclose(keep);
        return;
    }
    // The synth's own: a set-up visit (twice, so that what it allocates once per process
    // is out of the way), then `count` instances instantiated.
    int64_t synthKept = 0;
    int64_t synthOwn = 0;
    for (int visit = 0; visit < 2; ++visit) {
        AllocationScope scope;
        auto dssi = std::make_unique<W6_Dssi>();
        if (dssi->load(library.c_str()) && dssi->selectDescriptor(0)) {
            dssi->readPorts();
            dssi->instantiate(static_cast<uint32_t>(kRate));
            dssi->readPrograms();
            dssi->cleanup();
        }
        dssi->unload();
        // The host's own tables go with it: what is left is the synth's.
        dssi.reset();
        synthKept = scope.delta().liveBytes;
    }
    {
        auto describe = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(keep, "dssi_descriptor"));
        const DSSI_Descriptor* d = describe != nullptr ? describe(0) : nullptr;
        const LADSPA_Descriptor* plugin = d != nullptr ? d->LADSPA_Plugin : nullptr;
        // At the set-up rate the module's set-up instance is the one that plays: no visit
        // is cleaned up, so nothing is kept of one.
        if (d != nullptr && d->get_program != nullptr && static_cast<uint32_t>(kRate) == W6_DSSI_SETUP_RATE &&
            !W6_DssiGroup::needed(d))
            synthKept = 0;
        if (plugin != nullptr) {
            std::vector<LADSPA_Handle> instances;
            instances.reserve(static_cast<size_t>(count));
            AllocationScope scope;
            for (int i = 0; i < count; ++i) {
                // Not activated: some synths read their unconnected ports there.
                LADSPA_Handle h = plugin->instantiate(plugin, static_cast<unsigned long>(kRate));
                if (h != nullptr) instances.push_back(h);
            }
            synthOwn = scope.delta().liveBytes;
            for (LADSPA_Handle h : instances)
                if (plugin->cleanup != nullptr) plugin->cleanup(h);
        }
    }
    std::vector<AEffect*> effects(static_cast<size_t>(count), nullptr);
    AllocationCounts resumed;
    AllocationCounts closed;
    for (auto _ : state) {
        AllocationScope scope;
        for (AEffect*& effect : effects) {
            effect = entry(scanningHost);
            if (effect == nullptr) continue;
            effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
            effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, kRate);
            effect->dispatcher(effect, effSetBlockSize, 0, frames, nullptr, 0.0f);
            effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
        }
        resumed = scope.delta();
        for (AEffect*& effect : effects) {
            if (effect == nullptr) continue;
            effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
            effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
        }
        closed = scope.delta();
    }
    if (std::find(effects.begin(), effects.end(), nullptr) != effects.end()) state.SkipWithError("no instance");
    const double n = count;
    state.counters["instances"] = n;
    state.counters["wrapped_kib"] = static_cast<double>(resumed.liveBytes) / 1024.0 / n;
    state.counters["synth_kib"] = static_cast<double>(synthOwn) / 1024.0 / n;
    state.counters["synth_kept_kib"] = static_cast<double>(synthKept) / 1024.0;
    state.counters["instance_kib"] =
        (static_cast<double>(resumed.liveBytes - synthOwn) / n - static_cast<double>(synthKept)) / 1024.0;
    state.counters["left_after_close_bytes"] = static_cast<double>(closed.liveBytes);
    dlclose(handle);
    dlclose(keep);
}

// The same parameter change on a synth hosted directly: control 0 gets the values the
// wrapper's parameter 0 hands on for 0.25 and 0.75, through a parameter of the same kind.
class ChangingDirectRig : public DirectRig {
public:
    ChangingDirectRig(const std::string& library, int index, int32_t frames) : DirectRig(library, index, frames) {
        if (!ready() || synth().numControlInputs == 0) return;
        const W6_PortInfo& port = synth().ports[synth().controlInputs[0]];
        if (port.flags & W6_PORT_TOGGLED)
            parameter = std::make_unique<W6_ParamText>(port.name, 0, 2, kToggleTexts);
        else if (port.flags & W6_PORT_INTEGER)
            parameter = std::make_unique<W6_ParamInt>(port.name, port.defaultValue, port.lowerBound, port.upperBound);
        else
            parameter =
                std::make_unique<W6_ParamFloat>(port.name, port.defaultValue, port.lowerBound, port.upperBound, 0.0f);
    }
    void block(BlockEvents& events, int32_t frames) override {
        flip = !flip;
        if (parameter != nullptr) setControl(0, parameter->fromNormalised(flip ? 0.25f : 0.75f));
        DirectRig::block(events, frames);
    }

private:
    static constexpr const char* kToggleTexts[2] = {"Off", "On"};
    std::unique_ptr<W6_Parameter> parameter;
    bool flip = false;
};

// Skips the case, saying why, where allocations cannot be counted or the synth is missing.
bool canCountAllocations(benchmark::State& state, const std::string& library) {
    if (!countingAvailable()) {
        state.SkipWithError("no counting allocator in sanitizer builds");
        return false;
    }
    if (!fileExists(library)) {
        state.SkipWithError(("not installed: " + library).c_str());
        return false;
    }
    return true;
}

// Nothing may be allocated once the first resume is done: blocks with notes and a
// parameter change each. Whatever the hosted synth allocates itself shows in the direct
// rig too; the wrapper may add nothing to it.
void audioPathAllocations(benchmark::State& state, const std::string& library) {
    if (!canCountAllocations(state, library)) return;
    ChangingVstRig wrapped(Workspace::get().wrap(library), 256);
    ChangingDirectRig direct(library, 0, 256);
    if (!wrapped.ready() || !direct.ready()) {
        state.SkipWithError((direct.ready() ? wrapped.error() : direct.error()).c_str());
        return;
    }
    uint64_t wrappedCalls = 0;
    uint64_t directCalls = 0;
    for (auto _ : state) {
        AllocationScope wrappedScope;
        wrapped.play(kAllocationBlocks, 256);
        wrappedCalls += wrappedScope.delta().calls;
        AllocationScope directScope;
        direct.play(kAllocationBlocks, 256);
        directCalls += directScope.delta().calls;
    }
    state.counters["wrapped_allocs"] = static_cast<double>(wrappedCalls);
    state.counters["direct_allocs"] = static_cast<double>(directCalls);
    state.counters["wrapper_allocs"] = static_cast<double>(wrappedCalls) - static_cast<double>(directCalls);
    if (wrappedCalls > directCalls) state.SkipWithError("the wrapper allocated on the audio path");
}

// Writes every parameter with a new value before every block, as a host that automates
// them all does.
class MovingVstRig : public VstRig {
public:
    using VstRig::VstRig;
    void block(BlockEvents& events, int32_t frames) override {
        float value = movingValue(rendered / frames);
        for (int32_t k = 0; k < plugin()->numParams; ++k) plugin()->setParameter(plugin(), k, value);
        VstRig::block(events, frames);
    }
};

// The same with the synth's own GUI open, the values moving every block: the audio thread
// still allocates nothing. The channel's thread sends the values to the GUI meanwhile, and
// what it (and the host's editor thread) allocates is counted apart. Between blocks the
// audio thread waits a period, as it does in a host, so that the GUI is sent values while
// the blocks run.
void audioPathAllocationsEditorOpen(benchmark::State& state, const std::string& library) {
    if (!canCountAllocations(state, library)) return;
    if (!OpenEditor::displayNamed()) {
        state.SkipWithError("not measured (no display)");
        return;
    }
    MovingVstRig wrapped(Workspace::get().wrap(library), 256);
    if (!wrapped.ready()) {
        state.SkipWithError(wrapped.error().c_str());
        return;
    }
    wrapped.play(16, 256);
    OpenEditor editor(wrapped);
    if (!editor.ready()) {
        state.SkipWithError(("editor: " + editor.error()).c_str());
        return;
    }
    uint64_t audioCalls = 0;
    uint64_t otherCalls = 0;
    for (auto _ : state) {
        AllocationScope scope;
        for (int64_t b = 0; b < kAllocationBlocks; ++b) {
            wrapped.play(1, 256);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        AllocationCounts counted = scope.delta();
        audioCalls += counted.ownCalls;
        otherCalls += counted.calls - counted.ownCalls;
    }
    state.counters["audio_allocs"] = static_cast<double>(audioCalls);
    state.counters["other_thread_allocs"] = static_cast<double>(otherCalls);
    if (!OpenEditor::guiRunning())
        state.SkipWithError("the GUI ended while the blocks ran");
    else if (audioCalls > 0)
        state.SkipWithError("the wrapper allocated on the audio path with the editor open");
}

// Peak resident size of a child process that plays the chord for a second through one
// wrapped synth, against one that hosts the synth directly, and one that hosts nothing;
// the child reports its own peak (the parent's pages would count in a fork's figure).
long childPeakKib(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return -1;
    }
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    char text[64] = {};
    size_t got = 0;
    ssize_t n;
    while (got + 1 < sizeof text && (n = read(pipeEnds[0], text + got, sizeof text - 1 - got)) > 0)
        got += static_cast<size_t>(n);
    close(pipeEnds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::strtol(text, nullptr, 10);
}

void peakResidentSize(benchmark::State& state, const std::string& library) {
    if (!fileExists(library)) {
        state.SkipWithError(("not installed: " + library).c_str());
        return;
    }
    std::string probe = W6BENCH_PROBE;
    std::string module = Workspace::get().wrap(library);
    std::string frames = std::to_string(kRssFrames);
    long wrapped = 0;
    long direct = 0;
    long none = 0;
    for (auto _ : state) {
        wrapped = childPeakKib({probe, "rss", "wrapped", module, frames});
        direct = childPeakKib({probe, "rss", "direct", library, frames});
        none = childPeakKib({probe, "rss", "none", "-", frames});
    }
    if (wrapped <= 0 || direct <= 0 || none <= 0) {
        state.SkipWithError("a child failed");
        return;
    }
    state.counters["wrapped_kib"] = static_cast<double>(wrapped);
    state.counters["direct_kib"] = static_cast<double>(direct);
    state.counters["empty_kib"] = static_cast<double>(none);
    state.counters["ratio"] = static_cast<double>(wrapped) / static_cast<double>(direct);
}

void registerAll() {
    for (const char* synth : {"hexter.so", "amsynth_dssi.so"}) {
        std::string name = std::string("audio/") + synth;
        benchmark::RegisterBenchmark(name.c_str(), audioWrappedVsDirect, std::string(synth))
            ->ArgName("frames")
            ->Arg(64)
            ->Arg(1024)
            ->Unit(benchmark::kMicrosecond);
    }
    const std::string hexter = dssiPath("hexter.so");
    const std::string amsynth = dssiPath("amsynth_dssi.so");
    const std::vector<std::string> hexterOnly{hexter};
    const std::vector<std::string> synths = scannedSynths();
    const struct {
        const char* name;
        const std::vector<std::string>& libraries;
        int rounds;
        ScanSecond second;
    } scans[] = {
        {"scan/hexter", hexterOnly, 8, ScanSecond::module},
        {"scan/hexter/floor", hexterOnly, 8, ScanSecond::emptyObject},
        {"scan/hexter/least", hexterOnly, 8, ScanSecond::leastModule},
        {"scan/hexter/safe", hexterOnly, 8, ScanSecond::safeModule},
        {"scan/synths", synths, 1, ScanSecond::module},
        {"scan/synths/floor", synths, 1, ScanSecond::emptyObject},
        {"scan/synths/least", synths, 1, ScanSecond::leastModule},
        {"scan/synths/safe", synths, 1, ScanSecond::safeModule},
        {"scan/synths/keeping", synths, 1, ScanSecond::keepingModule},
        {"scan/synths/load", synths, 1, ScanSecond::moduleBeside},
        {"scan/synths/lazy", synths, 1, ScanSecond::lazyDirect},
    };
    for (const auto& scan : scans)
        benchmark::RegisterBenchmark(scan.name, scanWrappedVsDirect, scan.libraries, scan.rounds, false, scan.second)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scan/load", loadModuleVsSafeFloor, hexter, 8)->Unit(benchmark::kMillisecond);
    // The many-instance cases and amsynth's scan (some 50 ms each: a dozen batches in the
    // usual time) compare a few per cent: bench.sh gives them longer (more batches, a
    // steadier median) than the other cases; the smoke run does not.
    const char* manyTime = getenv("W6BENCH_MANY_MIN_TIME");
    const double manyMinTime = manyTime != nullptr && atof(manyTime) > 0.0 ? atof(manyTime) : 0.0;
    // amsynth's get_program loads its banks: the direct side lists the programs too.
    auto* amsynthScan = benchmark::RegisterBenchmark("scan/amsynth", scanWrappedVsDirect,
                                                     std::vector<std::string>{amsynth}, 1, true, ScanSecond::module);
    amsynthScan->Unit(benchmark::kMillisecond);
    if (manyMinTime > 0.0) amsynthScan->MinTime(manyMinTime);
    auto many = [manyMinTime](benchmark::internal::Benchmark* b) {
        b->ArgName("count")->Arg(128)->Unit(benchmark::kMillisecond);
        if (manyMinTime > 0.0) b->MinTime(manyMinTime);
    };
    many(benchmark::RegisterBenchmark("instances/hexter.so", manyInstances<VstRig>, hexter, false));
    many(benchmark::RegisterBenchmark("instances/hexter.so/stereo", manyInstances<VstRig>, hexter, true));
    many(benchmark::RegisterBenchmark("instances/hexter.so/synth", manyInstances<SynthOnlyRig>, hexter, true));
    many(benchmark::RegisterBenchmark("instances/hexter.so/same", manyInstancesSameSides, hexter));
    benchmark::RegisterBenchmark("native/amsynth", nativeVsWrapped)
        ->ArgName("frames")
        ->Arg(64)
        ->Arg(256)
        ->Unit(benchmark::kMicrosecond);
    auto memory = [](const std::string& name, const std::string& library, int32_t frames, int count) {
        benchmark::RegisterBenchmark(name.c_str(), instanceMemory, library, frames, count)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    };
    for (int32_t frames : {256, 8192})
        memory("memory/instance/hexter.so/frames:" + std::to_string(frames), hexter, frames, 1);
    for (int count : {8, 32, 128})
        memory("memory/instances/hexter.so/count:" + std::to_string(count), hexter, 256, count);
    for (const std::string& library : {nullSynthPath(256), dssiPath("whysynth.so"), amsynth})
        memory("memory/instance/" + library.substr(library.rfind('/') + 1) + "/frames:256", library, 256, 1);
    for (bool gui : {true, false}) {
        std::string copy = Workspace::get().synthCopy(hexter, gui);
        memory(std::string("memory/instance/hexter.so/") + (gui ? "gui" : "nogui"), copy.empty() ? hexter : copy, 256,
               1);
    }
    for (const std::string& library : {nullSynthPath(256), hexter, dssiPath("whysynth.so"), amsynth}) {
        std::string base = library.substr(library.rfind('/') + 1);
        if (!kSanitized)
            benchmark::RegisterBenchmark(("memory/audio_path/" + base).c_str(), audioPathAllocations, library)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    if (!kSanitized)
        benchmark::RegisterBenchmark("memory/audio_path/hexter.so/editor", audioPathAllocationsEditorOpen, hexter)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    // A sanitizer's shadow memory would swamp the figures.
    if (!kSanitized)
        benchmark::RegisterBenchmark("memory/peak_rss/hexter.so", peakResidentSize, dssiPath("hexter.so"))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    W6_BenchRegisterRemote(runPaired);
}

// The console report, and a failure exit when any case could not run as it should (a synth
// that did not sound, a scan that failed, an allocation on the audio path); a synth not
// installed or a case this machine cannot run (no display) is not a failure.
class CheckingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.error_occurred && run.error_message.rfind("not installed", 0) != 0 &&
                run.error_message.rfind("not measured", 0) != 0)
                ++failures;
        ConsoleReporter::ReportRuns(runs);
    }
    int failures = 0;
};

}   // namespace

// Under a sanitizer the Debian synths stay mapped until the process ends, so that the
// leaks they make inside themselves can be named (and suppressed) by their library.
void keepThirdPartyMapped() {
    if (!kSanitized) return;
    std::vector<std::string> libraries = scannedSynths();
    for (const std::string& library :
         {dssiPath("whysynth.so"), dssiPath("amsynth_dssi.so"), std::string(nativeAmsynthPath())})
        libraries.push_back(library);
    for (const std::string& library : libraries)
        if (fileExists(library)) dlopen(library.c_str(), RTLD_LAZY | RTLD_NODELETE);
}

int main(int argc, char** argv) {
    keepThirdPartyMapped();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerAll();
    CheckingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failures > 0) {
        fprintf(stderr, "w6bench: %d case(s) failed\n", reporter.failures);
        return 1;
    }
    return 0;
}
