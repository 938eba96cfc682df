// What a host pays to scan the synths through one shell against scanning a per-synth copy of
// each. A host that loads shells makes the shell's instance (which walks the DSSI path), then,
// with it still open, one instance per listed id: each of those does a copy's work. So the
// shell's side here is the walk of a folder holding the same synths, with their libraries kept
// open as the shell keeps them, then a copy's scan of each, then the release; the copies' side
// is the scan of each copy alone. Both sides run in one benchmark, alternating.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/W6_BenchRig.h"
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

void shellVsCopies(benchmark::State& state) {
    const std::vector<std::string> libraries = w6bench::scannedSynths();
    if (libraries.empty()) {
        state.SkipWithError("not installed: no DSSI synth to scan");
        return;
    }
    std::vector<std::string> copies;
    for (const std::string& library : libraries) copies.push_back(w6bench::Workspace::get().wrap(library));
    W6_CatalogRequest request;
    request.folders = {linkedFolder(libraries)};
    request.idRule = W6_DescriptorVstId;
    request.keepOpen = true;
    bool ok = true;
    size_t listed = 0;
    auto scanCopies = [&] {
        for (const std::string& copy : copies) ok = w6bench::wrappedScan(copy) && ok;
    };
    auto scanShell = [&] {
        W6_DssiCatalog catalog;
        catalog.walk(request);
        listed = catalog.entries.size();
        for (const std::string& copy : copies) ok = w6bench::wrappedScan(copy) && ok;
        catalog.release();
    };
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
    if (!ok || listed < libraries.size()) state.SkipWithError("a scan failed, or the walk missed a synth");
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
