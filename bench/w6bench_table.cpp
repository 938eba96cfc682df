// Prints the one summary table of scripts/bench.sh from w6bench's JSON report and the
// instruction counts callgrind gave for the wrapper's own work.
//
//   w6bench_table BENCH.json COUNTS.txt
//
// COUNTS.txt holds one line per measured case: "PARAMS CHANGED FRAMES INSTRUCTIONS HOOKS",
// instructions and hook calls per block spent inside the module.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Targets the figures are held against.
constexpr double kAudioRatioTarget = 1.01;   // at 64 frames
constexpr int kAudioTargetFrames = 64;
constexpr double kScanRatioTarget = 1.10;
constexpr double kInstanceKibTarget = 160.0;
constexpr double kBaseInstructions = 200.0;
constexpr double kInstructionsPerParameter = 3.0;

struct Counts {
    int params = 0;
    int changed = 0;
    int frames = 0;
    double instructions = 0;
    double hooks = 0;
};

// Aggregates of constant counters come out as bare NaN (or Infinity), which is not JSON: such
// values become null.
std::string withoutBareNumbers(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] != ':') continue;
        size_t j = i + 1;
        while (j < text.size() && text[j] == ' ') ++j;
        size_t word = j < text.size() && text[j] == '-' ? j + 1 : j;
        std::string head;
        for (size_t k = word; k < text.size() && k < word + 3; ++k)
            head += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
        if (head == "nan" || head == "inf") {
            size_t end = word;
            while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
            out += " null";
            i = end - 1;
        }
    }
    return out;
}

// Each case's counters: the median over repetitions when there were several.
std::map<std::string, json> readRuns(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    json report = json::parse(withoutBareNumbers(text.str()), nullptr, false);
    std::map<std::string, json> runs;
    if (report.is_discarded() || !report.contains("benchmarks")) return runs;
    for (const json& run : report["benchmarks"]) {
        std::string name = run.value("run_name", run.value("name", ""));
        // Cases with a fixed iteration count carry it in their name.
        size_t fixed = name.find("/iterations:");
        if (fixed != std::string::npos) name.erase(fixed);
        bool aggregate = run.value("run_type", "") == "aggregate";
        if (aggregate && run.value("aggregate_name", "") != "median") continue;
        if (aggregate || runs.find(name) == runs.end()) runs[name] = run;
    }
    return runs;
}

std::vector<Counts> readCounts(const char* path) {
    std::vector<Counts> counts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Counts c;
        if (fields >> c.params >> c.changed >> c.frames >> c.instructions >> c.hooks) counts.push_back(c);
    }
    return counts;
}

std::optional<double> counter(const std::map<std::string, json>& runs, const std::string& name, const char* key) {
    auto found = runs.find(name);
    if (found == runs.end() || found->second.value("error_occurred", false)) return std::nullopt;
    if (!found->second.contains(key) || !found->second[key].is_number()) return std::nullopt;
    return found->second[key].get<double>();
}

std::string number(std::optional<double> value, int decimals) {
    if (!value) return "n/a";
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

std::optional<double> thousandths(std::optional<double> value) {
    if (!value) return std::nullopt;
    return *value / 1000.0;
}

const char* verdict(std::optional<double> value, double limit) {
    if (!value) return "n/a";
    return *value <= limit ? "yes" : "**no**";
}

void row(const std::string& what, const std::string& reference, const std::string& wrapped, const std::string& figure,
         const std::string& target, const std::string& met) {
    printf("| %s | %s | %s | %s | %s | %s |\n", what.c_str(), reference.c_str(), wrapped.c_str(), figure.c_str(),
           target.c_str(), met.c_str());
}

}   // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: w6bench_table BENCH.json COUNTS.txt\n");
        return 2;
    }
    std::map<std::string, json> runs = readRuns(argv[1]);
    if (runs.empty()) {
        fprintf(stderr, "w6bench_table: no benchmark runs in %s\n", argv[1]);
        return 1;
    }
    std::vector<Counts> counts = readCounts(argv[2]);

    printf("| case | direct / reference | wrapped | figure | target | met |\n");
    printf("|---|---|---|---|---|---|\n");
    for (const char* synth : {"hexter.so", "amsynth_dssi.so"}) {
        for (int frames : {16, 64, 256, 1024}) {
            std::string name = std::string("audio/") + synth + "/frames:" + std::to_string(frames);
            auto ratio = counter(runs, name, "ratio");
            bool judged = frames == kAudioTargetFrames;
            row(std::string("audio ") + synth + ", " + std::to_string(frames) + " frames, µs/block",
                number(thousandths(counter(runs, name, "direct_ns")), 3),
                number(thousandths(counter(runs, name, "wrapped_ns")), 3), "wrapped/direct " + number(ratio, 3),
                judged ? "≤ 1.01" : "", judged ? verdict(ratio, kAudioRatioTarget) : "");
        }
    }
    for (int params : {0, 16, 256}) {
        for (int changed : {0, 1}) {
            if (params == 0 && changed == 1) continue;
            std::string name = "wrapper/null/params:" + std::to_string(params) + "/changed:" + std::to_string(changed);
            auto wrapperNs = counter(runs, name, "wrapper_ns");
            row("null synth, " + std::to_string(params) + " params, " + (changed ? "one changed" : "none changed") +
                    ", ns/block",
                number(counter(runs, name, "direct_ns"), 1), number(counter(runs, name, "wrapped_ns"), 1),
                "wrapper " + number(wrapperNs, 1) + " ns", "", "");
        }
    }
    for (const Counts& c : counts) {
        std::string what = "module instructions/block, " + std::to_string(c.params) + " params, " +
                           (c.changed ? "one changed" : "none changed") + ", " + std::to_string(c.frames) + " frames";
        double limit = kBaseInstructions + kInstructionsPerParameter * c.params;
        if (!c.changed) {
            char target[64];
            snprintf(target, sizeof target, "≤ %.0f (200 + 3·%d)", limit, c.params);
            row(what, "", number(c.instructions, 0), "hook calls " + number(c.hooks, 2), target,
                verdict(c.instructions, limit));
            continue;
        }
        // One changed parameter: the pass plus one hook call, nothing else.
        std::optional<double> base;
        for (const Counts& other : counts)
            if (other.params == c.params && other.frames == c.frames && !other.changed) base = other.instructions;
        std::string more = base ? number(c.instructions - *base, 0) : "n/a";
        row(what, "", number(c.instructions, 0), "hook calls " + number(c.hooks, 2) + ", +" + more + " instr",
            "1 hook call more", c.hooks > 0.99 && c.hooks < 1.01 ? "yes" : "**no**");
    }
    for (const char* synth : {"hexter.so", "whysynth.so", "amsynth_dssi.so"}) {
        for (int programs : {0, 1}) {
            std::string name = std::string("scan/") + synth + "/programs:" + std::to_string(programs);
            auto ratio = counter(runs, name, "ratio");
            row(std::string("scan ") + synth + ", ms per create+close" +
                    (programs ? " (direct also lists programs)" : ""),
                number(thousandths(counter(runs, name, "direct_us")), 3),
                number(thousandths(counter(runs, name, "wrapped_us")), 3), "wrapped/direct " + number(ratio, 3),
                programs ? "" : "≤ 1.10", programs ? "" : verdict(ratio, kScanRatioTarget));
        }
    }
    for (int frames : {64, 256}) {
        std::string name = "native/amsynth/frames:" + std::to_string(frames);
        row("amsynth native VST vs wrapped DSSI, " + std::to_string(frames) + " frames, µs/block",
            number(thousandths(counter(runs, name, "native_ns")), 3),
            number(thousandths(counter(runs, name, "wrapped_ns")), 3),
            "wrapped/native " + number(counter(runs, name, "ratio"), 3), "", "");
    }
    for (const char* synth : {"w6bench_null_256.so", "hexter.so", "whysynth.so", "amsynth_dssi.so"}) {
        std::string name = std::string("memory/instance/") + synth;
        auto sizeKib = counter(runs, name, "sizeof_kib");
        auto instanceKib = counter(runs, name, "instance_kib");
        row(std::string("instance ") + synth + ", KiB (sizeof myPlugin; live after creation, less the synth's)",
            number(sizeKib, 1), number(instanceKib, 1),
            "synth keeps " + number(counter(runs, name, "synth_kept_kib"), 1) + " KiB; after first resume " +
                number(counter(runs, name, "resumed_kib"), 1) + " KiB; left after close " +
                number(counter(runs, name, "left_after_close_bytes"), 0) + " B",
            "≤ 160 KiB + the synth's", verdict(instanceKib, kInstanceKibTarget));
        std::string path = std::string("memory/audio_path/") + synth;
        auto wrapperAllocations = counter(runs, path, "wrapper_allocs");
        row(std::string("allocations after the first resume, ") + synth + " (512 blocks, notes, a change each)",
            number(counter(runs, path, "direct_allocs"), 0), number(counter(runs, path, "wrapped_allocs"), 0),
            "the wrapper's own " + number(wrapperAllocations, 0), "0 of its own", verdict(wrapperAllocations, 0));
    }
    {
        std::string name = "memory/peak_rss/hexter.so";
        auto ratio = counter(runs, name, "ratio");
        row("peak RSS of a process playing hexter, KiB (empty process " + number(counter(runs, name, "empty_kib"), 0) +
                ")",
            number(counter(runs, name, "direct_kib"), 0), number(counter(runs, name, "wrapped_kib"), 0),
            "wrapped/direct " + number(ratio, 3), "", "");
    }
    return 0;
}
