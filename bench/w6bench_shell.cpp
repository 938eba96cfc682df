// What a host pays to scan the synths through one shell against scanning a per-synth copy of
// each. A host that loads shells (Ardour's scanner, Qtractor's, MusE's) makes the shell's
// instance, lists its synths, and makes one instance of each by id while the shell's is still
// open, all from the one file; with copies it loads and scans one file per synth. The shell's
// DSSI path here is a folder of links to the same synths the copies wrap. Both sides run in
// one benchmark, alternating.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/W6_BenchRig.h"
#include "framework/W6_Plugin_Vst.h"
#include "hosting/W6_DssiCatalog.h"
#include "plugin/W6_DescriptorId.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double middleOf(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

// A DSSI folder of links to the scanned synths, in the workspace (removed with it).
std::string linkedFolder(const std::vector<std::string>& libraries) {
    const fs::path folder = fs::path(w6bench::Workspace::get().directory()) / "shell-path";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    for (const std::string& library : libraries) {
        const fs::path link = folder / fs::path(library).filename();
        if (!fs::exists(fs::symlink_status(link, ignored))) fs::create_symlink(library, link, ignored);
    }
    return folder.string();
}

// The host's answer to audioMasterCurrentId: the id of the instance being made.
VstIntPtr askedId = 0;

VstIntPtr shellHost(AEffect*, int32_t opcode, int32_t, VstIntPtr, void*, float) {
    if (opcode == audioMasterVersion) return kVstVersion;
    return opcode == audioMasterCurrentId ? askedId : 0;
}

// dlopen, the shell's instance (effOpen, its list), one instance of each listed id (effOpen,
// effClose), the shell's effClose, dlclose. The number of synths that had parameters.
size_t shellScan(const std::string& module) {
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return 0;
    auto entry = reinterpret_cast<vsthost::EntryProc>(dlsym(handle, "VSTPluginMain"));
    askedId = 0;
    AEffect* shell = entry != nullptr ? entry(shellHost) : nullptr;
    size_t scanned = 0;
    if (shell != nullptr) {
        shell->dispatcher(shell, effOpen, 0, 0, nullptr, 0.0f);
        std::vector<VstIntPtr> ids;
        char name[W6_SHELL_NAME_BYTES];
        while (ids.size() < 4096) {
            const VstIntPtr id = shell->dispatcher(shell, effShellGetNextPlugin, 0, 0, name, 0.0f);
            if (id == 0) break;
            ids.push_back(id);
        }
        for (VstIntPtr id : ids) {
            askedId = id;
            AEffect* synth = entry(shellHost);
            if (synth == nullptr) continue;
            scanned += synth->numParams > 0 || synth->numPrograms > 0 ? 1 : 0;
            synth->dispatcher(synth, effOpen, 0, 0, nullptr, 0.0f);
            synth->dispatcher(synth, effClose, 0, 0, nullptr, 0.0f);
        }
        shell->dispatcher(shell, effClose, 0, 0, nullptr, 0.0f);
    }
    dlclose(handle);
    return scanned;
}

void shellVsCopies(benchmark::State& state) {
    const std::vector<std::string> libraries = w6bench::scannedSynths();
    if (libraries.empty()) {
        state.SkipWithError("not installed: no DSSI synth to scan");
        return;
    }
    std::vector<std::string> copies;
    for (const std::string& library : libraries) copies.push_back(w6bench::Workspace::get().wrap(library));
    const fs::path shell = fs::path(w6bench::Workspace::get().directory()) / "w6dssi-synths.so";
    std::error_code ignored;
    fs::copy_file(w6bench::modulePath(), shell, fs::copy_options::overwrite_existing, ignored);
    std::ofstream(fs::path(shell).replace_extension(".cfg")) << "shell\n";
    setenv("DSSI_PATH", linkedFolder(libraries).c_str(), 1);
    bool ok = true;
    size_t listed = 0;
    auto scanCopies = [&] {
        for (const std::string& copy : copies) ok = w6bench::wrappedScan(copy) && ok;
    };
    auto scanShell = [&] { listed = shellScan(shell.string()); };
    scanCopies();
    scanShell();
    std::vector<double> copiesTimes, shellTimes, ratios;
    bool swap = false;
    for (auto _ : state) {
        double took[2] = {0.0, 0.0};
        for (int side = 0; side < 2; ++side) {
            const bool shellSide = (side == 0) == swap;
            const Clock::time_point start = Clock::now();
            shellSide ? scanShell() : scanCopies();
            took[shellSide ? 1 : 0] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        swap = !swap;
        copiesTimes.push_back(took[0] * 1e3);
        shellTimes.push_back(took[1] * 1e3);
        if (took[0] > 0.0) ratios.push_back(took[1] / took[0]);
    }
    state.counters["copies_ms"] = middleOf(copiesTimes);
    state.counters["shell_ms"] = middleOf(shellTimes);
    state.counters["ratio"] = middleOf(ratios);
    if (!ratios.empty()) {
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
    state.counters["synths"] = static_cast<double>(listed);
    if (!ok || listed < libraries.size()) state.SkipWithError("a scan failed, or the shell missed a synth");
}

// The walk alone, for the share of it in the row above.
void walkOnly(benchmark::State& state) {
    const std::vector<std::string> libraries = w6bench::scannedSynths();
    W6_CatalogRequest request;
    request.folders = {linkedFolder(libraries)};
    request.idRule = W6_DescriptorVstId;
    size_t listed = 0;
    for (auto _ : state) {
        W6_DssiCatalog catalog;
        catalog.walk(request);
        listed = catalog.entries.size();
    }
    state.counters["synths"] = static_cast<double>(listed);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("scan/shell", shellVsCopies)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scan/shell/walk", walkOnly)->Unit(benchmark::kMillisecond);
    return true;
}();

}   // namespace
