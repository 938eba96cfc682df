// Prints the one summary table of scripts/bench.sh from w6bench's JSON report and the
// instruction counts callgrind gave for the wrapper's own work.
//
//   w6bench_table BENCH.json COUNTS.txt [CACHE.txt]
//
// COUNTS.txt holds one line per callgrind run: "KEY TOTAL SYNTH CHANGES", every
// instruction counted inside the host's calls into the plug-in, those of them inside the
// synth's own calls, and the parameters written per block (see scripts/bench.sh). CACHE.txt
// holds "KEY MISSES SYNTH": L1 data misses from callgrind's cache simulation, all and those
// inside the synth's calls.
#include <cctype>
#include <cmath>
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

// Aggregates of constant counters come out as bare NaN (or Infinity), which is not JSON: such
// values become null.
std::string withoutBareNumbers(const std::string& text) {
    // The text is copied byte by byte, and only what follows a colon is looked at. For `"cv":
    // -NaN,` the colon is copied, word lands on the N, end lands on the comma, and the output
    // becomes `"cv": null,`. The result can be longer than the input, so the reserve below is only
    // a first guess.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] != ':') continue;
        size_t j = i + 1;
        while (j < text.size() && text[j] == ' ') ++j;
        // A leading minus is stepped over for the test. It is also dropped from the output when
        // the word matches, because the copy resumes after the whole word and JSON has no negative
        // null.
        size_t word = j < text.size() && text[j] == '-' ? j + 1 : j;
        std::string head;
        for (size_t k = word; k < text.size() && k < word + 3; ++k)
            head += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
        // Three lowercased letters are enough to tell these words from true, false, null and
        // digits. A quoted value starts with its quote mark, so it cannot match here. "Infinity"
        // matches by its first three letters, and the loop below then runs to the end of the word.
        if (head == "nan" || head == "inf") {
            size_t end = word;
            while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
            out += " null";
            // The loop's own ++i then lands on the character after the word, usually a comma, a
            // brace or a line break, which is copied as usual. Setting i to end would lose that
            // delimiter and break the JSON.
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
    // The last argument turns exceptions off, so malformed text yields a discarded value instead
    // of a throw. A file that cannot be opened gives empty text and ends the same way: an empty
    // map, which main reports as an error.
    json report = json::parse(withoutBareNumbers(text.str()), nullptr, false);
    std::map<std::string, json> runs;
    if (report.is_discarded() || !report.contains("benchmarks")) return runs;
    for (const json& run : report["benchmarks"]) {
        // For an aggregate, "name" carries a suffix such as "_median" while "run_name" does not.
        // Taking run_name first lets the median share a key with its single runs; "name" is the
        // fallback for reports that lack it.
        std::string name = run.value("run_name", run.value("name", ""));
        // Cases with a fixed iteration count or a minimum time of their own carry it in
        // their name.
        for (const char* suffix : {"/iterations:", "/min_time:"}) {
            // Everything from the suffix on goes, so "scan/hexter/iterations:20" is stored as
            // "scan/hexter", the form main looks up. Parts that belong to the case, such as
            // "/frames:64", stay because they come before it.
            size_t fixed = name.find(suffix);
            if (fixed != std::string::npos) name.erase(fixed);
        }
        bool aggregate = run.value("run_type", "") == "aggregate";
        // The other aggregates (mean, stddev, cv) are dropped here; they share the run_name and
        // would otherwise overwrite the median.
        if (aggregate && run.value("aggregate_name", "") != "median") continue;
        // A median replaces whatever is stored, while a single run is stored only if the name is
        // still free. The result is therefore the same whether the median comes before or after
        // its repetitions, and a case run once keeps its only run.
        if (aggregate || runs.find(name) == runs.end()) runs[name] = run;
    }
    return runs;
}

// Sums over a whole callgrind run, not per block: the divisor is given later, to Table::own or
// Table::total. They are doubles so that those divisions keep their fraction.
struct Count {
    double total = 0;
    double synth = 0;
    int changes = 0;
};

// A file that cannot be opened gives an empty map, and the rows that depend on it then print "n/a"
// instead of stopping the table. If a key occurs twice, the later line wins.
std::map<std::string, Count> readCounts(const char* path) {
    std::map<std::string, Count> counts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        Count c;
        // A key and two numbers are the least a line must have; blank lines and lines cut short
        // are passed over.
        if (!(fields >> key >> c.total >> c.synth)) continue;
        // The fourth field is optional, and lines without it count as zero changes. This is what
        // lets the cache file, with three fields per line, go through the same reader.
        if (!(fields >> c.changes)) c.changes = 0;
        counts[key] = c;
    }
    return counts;
}

// The one way from the report to a figure. A case that is absent, one that ended in an error, a
// key it does not have and a value that is not a number (the nulls put in for NaN) all come back
// empty, so callers need no checks of their own.
std::optional<double> counter(const std::map<std::string, json>& runs, const std::string& name, const char* key) {
    auto found = runs.find(name);
    if (found == runs.end() || found->second.value("error_occurred", false)) return std::nullopt;
    if (!found->second.contains(key) || !found->second[key].is_number()) return std::nullopt;
    return found->second[key].get<double>();
}

// An empty value prints as "n/a", which lets main build every cell by joining strings without
// first asking whether the figure was measured.
std::string number(std::optional<double> value, int decimals) {
    if (!value) return "n/a";
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

// Changes the unit and passes an empty value through: 1500 µs with a factor of 1e-3 gives 1.5 ms,
// and a missing time stays missing instead of becoming 0.
std::optional<double> scaled(std::optional<double> value, double factor) {
    if (!value) return std::nullopt;
    return *value * factor;
}

// The limit itself still passes. The test uses the full value, not the rounded one in the row:
// 1.0012 against 1.001 fails even where three decimals would show 1.001. A missing value is
// neither a pass nor a failure.
const char* verdict(std::optional<double> value, double limit) {
    if (!value) return "n/a";
    return *value <= limit ? "✓" : "✗";
}

// One line of the Markdown table, with the five columns of the header main prints first. Cells go
// in unescaped, so none may contain a "|" or a line break.
void row(const std::string& what, const std::string& figure, const std::string& target, const std::string& met,
         const std::string& note = "") {
    printf("| %s | %s | %s | %s | %s |\n", what.c_str(), figure.c_str(), target.c_str(), met.c_str(), note.c_str());
}

// Joins the two sources of figures: timings are looked up by benchmark name, instruction counts by
// callgrind key, and the two sets of names are separate. Lookups and arithmetic return optionals,
// so one missing input runs through every step to an "n/a" in the row. The methods change nothing,
// and main builds a second Table whose counts are cache misses.
class Table {
public:
    // The parameters have the members' names: inside each pair of parentheses the name means the
    // parameter, which is moved from, and outside it the member.
    Table(std::map<std::string, json> runs, std::map<std::string, Count> counts)
        : runs(std::move(runs)), counts(std::move(counts)) {}

    std::optional<double> timing(const std::string& name, const char* key) const { return counter(runs, name, key); }

    // A paired timing: "median (min–max)" of the per-batch ratios.
    std::string ratioText(const std::string& name) const {
        // The median decides for the whole text. When only the minimum, the maximum or the batch
        // count is missing, just that part reads "n/a".
        auto median = timing(name, "ratio");
        if (!median) return "n/a";
        return number(median, 3) + " (" + number(timing(name, "ratio_min"), 3) + "–" +
               number(timing(name, "ratio_max"), 3) + ", " + number(timing(name, "batches"), 0) + " batches)";
    }

    // The first key is the baseline and the second the side compared with it. The factor scales
    // the two times only. The ratio is a counter of its own and need not equal their quotient:
    // pairs of 10 and 9, 20 and 22, 30 and 24 have medians 20 and 22, a quotient of 1.1, yet the
    // median of their ratios is 0.9. The verdict goes by that counter. Without a limit, the target
    // and verdict cells stay empty and the row is for information.
    void timedRow(const std::string& what, const std::string& name, const char* first, const char* second,
                  const char* unit, double factor, std::optional<double> limit, const std::string& note = "") const {
        std::string figure = number(scaled(timing(name, first), factor), 3) + " → " +
                             number(scaled(timing(name, second), factor), 3) + " " + unit + "; ratio " +
                             ratioText(name);
        char target[32] = "";
        // Three significant digits: 1.15 prints as it is and 1.0 as "1", but 1.001 would also come
        // out as "1". Limits that fine need a format of their own, as in the per-block ratio rows
        // of main.
        if (limit) snprintf(target, sizeof target, "≤ %.3g", *limit);
        row(what, figure, target, limit ? verdict(timing(name, "ratio"), *limit) : "", note);
    }

    std::optional<Count> count(const std::string& key) const {
        auto found = counts.find(key);
        if (found == counts.end()) return std::nullopt;
        return found->second;
    }
    // What the module does itself per block: all the host's calls cost, less the synth's own.
    std::optional<double> own(const std::string& key, double blocks) const {
        // With a total of 500000, 450000 of it in the synth, and 1000 blocks, this gives 50 per
        // block. The divisor must equal the number of blocks the counted run played, since the
        // counts file does not carry it.
        auto c = count(key);
        if (!c) return std::nullopt;
        return (c->total - c->synth) / blocks;
    }
    // The synth's share stays in. The divisor is whatever the run repeated: scans, blocks, or
    // blocks times instances.
    std::optional<double> total(const std::string& key, double per) const {
        auto c = count(key);
        if (!c) return std::nullopt;
        return c->total / per;
    }
    // The order is measured side first, baseline second. A zero baseline gives an empty result, so
    // no infinity reaches the table.
    static std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
        if (!a || !b || *b == 0) return std::nullopt;
        return *a / *b;
    }
    // The extra of a over b, shared out over the events or changes that caused it. A zero divisor
    // gives an empty result, which covers a run whose number of changes is unknown.
    static std::optional<double> difference(std::optional<double> a, std::optional<double> b, double per = 1.0) {
        if (!a || !b || per == 0) return std::nullopt;
        return (*a - *b) / per;
    }

    std::map<std::string, json> runs;
    std::map<std::string, Count> counts;
};

}   // namespace

// Rows go to standard output and errors to standard error. The exit status is 2 for wrong
// arguments and 1 when the report holds no runs. A missed target shows only as a mark in its row
// and does not change the status.
int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: w6bench_table BENCH.json COUNTS.txt [CACHE.txt]\n");
        return 2;
    }
    std::map<std::string, json> runs = readRuns(argv[1]);
    if (runs.empty()) {
        fprintf(stderr, "w6bench_table: no benchmark runs in %s\n", argv[1]);
        return 1;
    }
    const Table t(runs, readCounts(argv[2]));
    // Cache lines have the counts' layout less the changes: read them the same way.
    const Table misses(runs, argc == 4 ? readCounts(argv[3]) : std::map<std::string, Count>{});
    // One step of a thousand, used for both units: it turns the "_us" counters into ms and the
    // "_ns" counters into µs, so the unit text beside it in each call has to fit the counter's
    // suffix.
    const double ms = 1e-3;

    printf("| case | figure | target | met | note |\n");
    printf("|---|---|---|---|---|\n");

    // 1. Scan as a host does it.
    t.timedRow(
        "1 scan hexter: dlopen, VSTPluginMain, effOpen, effClose, dlclose vs dlopen, instantiate, cleanup, "
        "dlclose",
        "scan/hexter", "direct_us", "wrapped_us", "ms", ms, 1.15,
        "both sides bind the synth at once (RTLD_NOW), as DSSI's own host and the LADSPA SDK do; floor-bound: "
        "an empty second object alone lies past the target (next row)");
    t.timedRow("1 floor: direct scan + dlopen/dlclose of an empty shared object", "scan/hexter/floor", "direct_us",
               "floor_us", "ms", ms, std::nullopt, "what any second object costs: mapping, unmapping, page faults");
    t.timedRow("1 floor: the least module (reads its .cfg, loads the synth, lists its programs)", "scan/hexter/least",
               "direct_us", "floor_us", "ms", ms, std::nullopt,
               "bench/w6bench_floor.cpp: no parameters, no checks, no lock, no GUI lookup");
    t.timedRow("1 floor: the least module that is safe to scan (+ file checks, parameter count, editor flag)",
               "scan/hexter/safe", "direct_us", "floor_us", "ms", ms, std::nullopt,
               "the same file built with W6BENCH_SAFE_FLOOR: each step in its plainest form, still no lock");
    t.timedRow("1 scan, sum over the Debian DSSI synths but amsynth", "scan/synths", "direct_us", "wrapped_us", "ms",
               ms, 1.15,
               "a module in C++ that keeps what a host reads later lies within a point or two of the target by "
               "itself (floor rows below); the module's own load and set-up add the rest (below the table)");
    t.timedRow("1 floor for the sum: + an empty shared object per synth", "scan/synths/floor", "direct_us", "floor_us",
               "ms", ms, std::nullopt);
    t.timedRow("1 floor for the sum: the least module per synth", "scan/synths/least", "direct_us", "floor_us", "ms",
               ms, std::nullopt);
    t.timedRow("1 floor for the sum: the least module that is safe to scan, per synth", "scan/synths/safe", "direct_us",
               "floor_us", "ms", ms, std::nullopt);
    t.timedRow("1 floor for the sum: that safe module also keeping what a host reads later, in C++, per synth",
               "scan/synths/keeping", "direct_us", "floor_us", "ms", ms, std::nullopt,
               "a value and range per parameter, the program names and banks; the C++ runtime, a guard at each entry");
    t.timedRow(
        "1 ... the sum's direct scans, each with the module's copy loaded and unloaded beside it (nothing called)",
        "scan/synths/load", "direct_us", "load_us", "ms", ms, std::nullopt,
        "the module's own load alone: against the empty object's row, what its binary costs a scan");
    t.timedRow("1 ... the module's own load and unload against the safe floor's (dlopen, dlclose, nothing called)",
               "scan/load", "floor_us", "module_us", "ms", ms, std::nullopt,
               "the loader's look-ups of the module's imports, its relocations, mapping and unmapping");
    t.timedRow("1 ... the sum against a direct side that binds lazily (RTLD_LAZY)", "scan/synths/lazy", "direct_us",
               "wrapped_us", "ms", ms, std::nullopt,
               "for reference: lazy binding defers the look-ups to the first calls");
    t.timedRow("1 scan amsynth, the direct side lists its programs too", "scan/amsynth", "direct_us", "wrapped_us",
               "ms", ms, 1.02);
    t.timedRow(
        "1 scan the sum's synths through one shell (its instance and list, one instance per id) vs a copy "
        "of each",
        "scan/shell", "copies_ms", "shell_ms", "ms", 1.0, 1.0,
        "one module file for all; the walk of the path keeps the synths' libraries open for their instances");
    {
        // Both sides are divided by the 20 scans of their runs. The ratio would be the same with
        // any shared divisor, but the two figures per scan would not.
        auto wrapped = t.total("scan/hexter/wrapped", 20);
        auto direct = t.total("scan/hexter/direct", 20);
        row("1 scan hexter, user-space instructions per scan (callgrind)",
            number(direct, 0) + " → " + number(wrapped, 0) + "; ratio " + number(Table::ratio(wrapped, direct), 3), "",
            "", "the loader's work on the module's relocations and symbols shows here; the kernel's does not");
    }

    // 2. The audio path by instructions.
    auto base = t.own("hexter/wrapped/64", 1000);
    row("2 hexter, the module's own instructions per 64-frame block, nothing changed, no events", number(base, 0),
        "≤ 100", verdict(base, 100));
    {
        // The same 1000 blocks as the base, with 8 events in each. A base of 80 and 400 with
        // events would give (400 - 80) / 8 = 40 per event. The 8 must match what the counted run
        // sent.
        auto events = t.own("hexter/wrapped/64/events8", 1000);
        auto perEvent = Table::difference(events, base, 8);
        row("2 hexter, per MIDI event (8 per block: note off and on again)", number(perEvent, 1), "≤ 60",
            verdict(perEvent, 60));
    }
    {
        // The divisor comes from the counts file, because it is the number of parameters the run
        // really wrote. If the key is missing it becomes 0, and difference then gives an empty
        // result instead of dividing by it.
        auto c = t.count("hexter/wrapped/64/changes8");
        double changes = c ? c->changes : 0;
        auto changed = t.own("hexter/wrapped/64/changes8", 1000);
        auto perChange = Table::difference(changed, base, changes);
        row("2 hexter, per changed parameter (setParameter and the block's scan)", number(perChange, 1), "≤ 100",
            verdict(perChange, 100), "all " + number(changes, 0) + " of hexter's parameters written every block");
    }
    for (int frames : {64, 16}) {
        std::string f = std::to_string(frames);
        // 64 × 1000 and 16 × 4000 are both 64000 frames, so the two sizes render the same length
        // of sound.
        double blocks = frames == 64 ? 1000 : 4000;
        auto wrapped = t.total("hexter/wrapped/" + f, blocks);
        auto direct = t.total("hexter/direct/" + f, blocks);
        // The short block gets the looser limit: what the module spends once per block weighs more
        // against a quarter of the synth's frames.
        double limit = frames == 64 ? 1.001 : 1.003;
        char target[16];
        // Three fixed decimals keep 1.001 and 1.003 apart, which the format in timedRow would not.
        snprintf(target, sizeof target, "≤ %.3f", limit);
        auto r = Table::ratio(wrapped, direct);
        row("2 hexter wrapped/direct by instructions, " + f + " frames", number(r, 5), target, verdict(r, limit),
            number(direct, 0) + " → " + number(wrapped, 0) + " per block; the direct host's own " +
                number(t.own("hexter/direct/" + f, blocks), 0));
    }
    for (int params : {16, 256}) {
        // Gives keys such as "null16/wrapped/64", with "/changes1" added for the run that writes
        // one parameter per block. The difference of the two is the cost of that one change, so it
        // needs no divisor.
        std::string p = "null" + std::to_string(params) + "/wrapped/64";
        auto none = t.own(p, 1000);
        auto one = t.own(p + "/changes1", 1000);
        row("2 null synth of " + std::to_string(params) + " parameters: own instructions per block; one changed",
            number(none, 0) + "; +" + number(Table::difference(one, none), 0), "", "",
            "the scan over every parameter value");
    }
    for (const char* synth : {"hexter.so", "amsynth_dssi.so"})
        for (int frames : {64, 1024})
            t.timedRow(std::string("2 ") + synth + " time per block, " + std::to_string(frames) + " frames",
                       std::string("audio/") + synth + "/frames:" + std::to_string(frames), "direct_ns", "wrapped_ns",
                       "µs", ms, std::nullopt, "timing, for reference: its noise is larger than the wrapper");

    // 3. Many instances.
    t.timedRow("3 128 hexter instances in one process, time per block per instance", "instances/hexter.so/count:128",
               "direct_ns", "wrapped_ns", "µs", ms, 1.01);
    t.timedRow("3 floor: the direct host also copies hexter's one output into the right channel",
               "instances/hexter.so/stereo/count:128", "direct_ns", "wrapped_ns", "µs", ms, std::nullopt,
               "the mono copy on both sides: whatever remains between them is not the copy");
    t.timedRow("3 ... the module's instances with the module left out of the block (the host calls run_synth itself)",
               "instances/hexter.so/synth/count:128", "direct_ns", "wrapped_ns", "µs", ms, std::nullopt,
               "against the direct host copying too: what the synth costs on instances made through the module");
    t.timedRow("3 ... the same direct host on both sides (two sets of instances made in turn)",
               "instances/hexter.so/same/count:128", "direct_ns", "wrapped_ns", "µs", ms, std::nullopt,
               "what the comparison shows when nothing differs: its own bias and spread");

    {
        // The cache run played 10 blocks on 128 instances, so its totals are divided by 1280.
        // Without a third argument the misses table has no counts, and the whole row reads "n/a".
        const double blockInstances = 128.0 * 10.0;
        auto wrapped = misses.total("instances/hexter/wrapped", blockInstances);
        auto direct = misses.total("instances/hexter/direct", blockInstances);
        auto own = misses.own("instances/hexter/wrapped", blockInstances);
        row("3 ... L1 data misses per block per instance (callgrind's cache simulation)",
            number(direct, 1) + " → " + number(wrapped, 1) + "; +" + number(Table::difference(wrapped, direct), 1), "",
            "", number(own, 1) + " of them in the module's own code, the rest the synth's, evicted by the module's");
    }

    // 4. Memory.
    for (const char* name : {"memory/instance/hexter.so/frames:256", "memory/instance/hexter.so/frames:8192",
                             "memory/instances/hexter.so/count:8", "memory/instances/hexter.so/count:32",
                             "memory/instances/hexter.so/count:128", "memory/instance/w6bench_null_256.so/frames:256",
                             "memory/instance/whysynth.so/frames:256", "memory/instance/amsynth_dssi.so/frames:256"}) {
        // "memory/" is 7 characters long, so the search starts after it and finds the slash behind
        // "instance" or "instances". What remains for the label is, for example,
        // "hexter.so/frames:256".
        std::string n = name;
        std::string what = n.substr(n.find('/', 7) + 1);
        auto own = t.timing(n, "instance_kib");
        row("4 heap per instance, " + what + " (resumed), KiB besides the synth's own", number(own, 1), "≤ 160",
            verdict(own, 160),
            "all " + number(t.timing(n, "wrapped_kib"), 1) + ", the synth's " + number(t.timing(n, "synth_kib"), 1) +
                " + " + number(t.timing(n, "synth_kept_kib"), 1) + " kept of set-up; sizeof myPlugin " +
                number(t.timing(n, "sizeof_kib"), 1) + "; left after close " +
                number(t.timing(n, "left_after_close_bytes"), 0) + " B");
    }
    for (const char* synth : {"w6bench_null_256.so", "hexter.so", "whysynth.so", "amsynth_dssi.so"}) {
        std::string name = std::string("memory/audio_path/") + synth;
        // The limit is 0 and the test includes it, so a single allocation by the wrapper fails the
        // row.
        auto own = t.timing(name, "wrapper_allocs");
        row(std::string("4 allocations after the first resume, ") + synth + " (512 blocks, notes, a change each)",
            number(own, 0), "0", verdict(own, 0),
            "direct " + number(t.timing(name, "direct_allocs"), 0) + ", wrapped " +
                number(t.timing(name, "wrapped_allocs"), 0));
    }
    {
        std::string name = "memory/peak_rss/hexter.so";
        row("4 peak RSS of a process playing hexter, KiB",
            number(t.timing(name, "direct_kib"), 0) + " → " + number(t.timing(name, "wrapped_kib"), 0), "", "",
            "empty process " + number(t.timing(name, "empty_kib"), 0));
    }

    // 5. amsynth's native VST build against the wrapped DSSI one.
    {
        auto native = t.total("amsynth/native/64", 1000);
        auto wrapped = t.total("amsynth/wrapped/64", 1000);
        auto direct = t.total("amsynth/direct/64", 1000);
        // The native build is the baseline here, so this ratio also contains whatever the synth's
        // DSSI build costs more than its VST build. The floor row below shows that part alone, as
        // direct over native.
        auto r = Table::ratio(wrapped, native);
        row("5 amsynth wrapped DSSI / native VST by instructions, 64 frames", number(r, 4), "≤ 1.012",
            verdict(r, 1.012), number(native, 0) + " → " + number(wrapped, 0) + " per block");
        row("5 floor: amsynth's DSSI build hosted directly / its VST build", number(Table::ratio(direct, native), 4),
            "", "",
            "the synth's own DSSI build; the module adds " + number(Table::difference(wrapped, direct), 0) +
                " per block on top");
        t.timedRow("5 amsynth native → wrapped, time per 64-frame block", "native/amsynth/frames:64", "native_ns",
                   "wrapped_ns", "µs", ms, std::nullopt);
    }

    // 6. A GUI that is not used costs nothing.
    {
        auto gui = t.own("hexter/gui/64", 1000);
        auto raw = t.own("hexter/nogui/64", 1000);
        // An exact comparison of doubles works here: both are whole counts, subtracted and divided
        // by the same 1000, so equal counts give identical values. One instruction of difference
        // over the whole run is enough to fail.
        row("6 hexter with / without its GUI folder: own instructions per block",
            number(gui, 0) + " / " + number(raw, 0), "equal", gui && raw ? (*gui == *raw ? "✓" : "✗") : "n/a");
        auto scanGui = t.total("scan/hexter/gui", 20);
        auto scanRaw = t.total("scan/hexter/nogui", 20);
        // A scan gets a tolerance where the block above gets none: up to one part in a thousand
        // more with the GUI folder still passes.
        auto r = Table::ratio(scanGui, scanRaw);
        row("6 ... scan instructions", number(scanGui, 0) + " / " + number(scanRaw, 0), "equal (≤ 1.001)",
            verdict(r, 1.001));
        auto memGui = t.timing("memory/instance/hexter.so/gui", "instance_kib");
        auto memRaw = t.timing("memory/instance/hexter.so/nogui", "instance_kib");
        // The two copies lie in folders whose paths differ in length, which the heap sees
        // to a few bytes: equal means within 0.1 KiB.
        row("6 ... heap per instance, KiB", number(memGui, 1) + " / " + number(memRaw, 1), "equal",
            memGui && memRaw ? (std::fabs(*memGui - *memRaw) < 0.1 ? "✓" : "✗") : "n/a");
        // The host writes every parameter each block; the channel's thread sends them to
        // the GUI. The audio thread looks at the GUI's notes only when the channel has set
        // the block's attention bit for them.
        auto open = t.own("hexter/editor/64/changes8", 1000);
        // The same count that section 2 uses for its changed parameters serves as the closed side,
        // so the two runs must write the same parameters over the same number of blocks for the
        // difference to mean the editor alone.
        auto closed = t.own("hexter/wrapped/64/changes8", 1000);
        auto more = Table::difference(open, closed);
        if (open && closed)
            row("6 editor open (hexter_gtk running), every parameter moving each block: own instructions per "
                "block, open / closed",
                number(open, 0) + " / " + number(closed, 0) + "; +" + number(more, 0), "unchanged", verdict(more, 0),
                "notes from the GUI's keyboard set the attention bit the block tests anyway");
        else
            row("6 editor open, values moving: audio path instructions", "not measured (no Xvfb)", "unchanged", "n/a");
        // This one value decides the row: when it is empty the figure reads "not measured", the
        // verdict "n/a", and the note about the other threads is left out.
        auto audio = t.timing("memory/audio_path/hexter.so/editor", "audio_allocs");
        row("6 ... allocations on the audio path, editor open (512 blocks, every parameter moving)",
            audio ? number(audio, 0) : "not measured (no Xvfb)", "0", verdict(audio, 0),
            audio ? "the channel's and the editor's threads meanwhile: " +
                        number(t.timing("memory/audio_path/hexter.so/editor", "other_thread_allocs"), 0) +
                        " (liblo's messages to the GUI)"
                  : "");
    }

    // 7. A synth in a process of its own.
    t.timedRow(
        "7 floor: a bare futex wake-and-answer between two processes → one call through the module's block "
        "transport (64 frames in, two channels out)",
        "remote/wake_answer", "floor_ns", "block_ns", "µs", ms, std::nullopt,
        "the floor the separate mode's extra per block is held against (≤ 2× it)");
    for (int frames : {64, 256}) {
        const std::string name = "remote/hexter/frames:" + std::to_string(frames);
        t.timedRow("7 hexter, the host's time per block, " + std::to_string(frames) + " frames: shared → separate",
                   name, "shared_ns", "separate_ns", "µs", ms, std::nullopt);
        // Numerator and floor come from different benchmark cases, so this is a quotient of two
        // separate results and not a ratio of paired batches. Both are in ns, so 3000 extra over a
        // floor of 2000 gives 1.50, within the limit of 2.
        const auto extra = Table::ratio(t.timing(name, "extra_ns"), t.timing("remote/wake_answer", "floor_ns"));
        row("7 ... the separate mode's extra per block / the wake-and-answer floor, " + std::to_string(frames) +
                " frames",
            number(extra, 2), "≤ 2", verdict(extra, 2.0),
            number(scaled(t.timing(name, "extra_ns"), ms), 2) + " µs extra against a floor of " +
                number(scaled(t.timing("remote/wake_answer", "floor_ns"), ms), 2) + " µs");
    }
    {
        const std::string paced = "remote/hexter_paced/frames:64";
        // Built by hand because this case keeps its ratio under "separate_ratio", while timedRow
        // reads "ratio".
        row("7 hexter, one 64-frame block per period (1451 µs), the host's time per block: shared → separate",
            number(scaled(t.timing(paced, "shared_ns"), ms), 3) + " → " +
                number(scaled(t.timing(paced, "separate_ns"), ms), 3) + " µs; ratio " +
                number(t.timing(paced, "separate_ratio"), 3),
            "", "",
            "as a host plays: both processes sleep between blocks; 99th percentile " +
                number(scaled(t.timing(paced, "shared_p99_ns"), ms), 1) + " → " +
                number(scaled(t.timing(paced, "separate_p99_ns"), ms), 1) + " µs");
    }
    for (const char* gap : {"1451", "0"})
        for (const auto& [cores, where] : {std::pair{"0", "any cores"}, {"2", "two cores"}, {"1", "one core"}})
            for (const auto& [fifo, policy] : {std::pair{"0", ""}, {"1", ", SCHED_FIFO"}}) {
                // The loop values are strings since they are pasted into the case's name as they
                // stand, for example "remote/spin/gap_us:1451/cores:2/fifo:1".
                const std::string name = std::string("remote/spin/gap_us:") + gap + "/cores:" + cores + "/fifo:" + fifo;
                // Combinations that were not run, or that ended in an error, are left out of the
                // table altogether, unlike other rows, which would print "n/a".
                if (!t.timing(name, "off_ns")) continue;
                // The first character is enough to tell the two gaps apart: "0" is back to back
                // and "1451" is one call per period. The ratios in brackets follow the time they
                // belong to, first the caller's, then the helper's.
                row(std::string("7 the transport, ") + (gap[0] == '0' ? "calls back to back" : "a call per period") +
                        ", " + where + policy + ": no spin → the caller spinning → the helper spinning instead",
                    number(scaled(t.timing(name, "off_ns"), ms), 1) + " → " +
                        number(scaled(t.timing(name, "caller_ns"), ms), 1) + " (" +
                        number(t.timing(name, "caller_ratio"), 2) + ") → " +
                        number(scaled(t.timing(name, "helper_ns"), ms), 1) + " (" +
                        number(t.timing(name, "helper_ratio"), 2) + ") µs",
                    "", "",
                    "99th percentile " + number(scaled(t.timing(name, "off_p99_ns"), ms), 1) + " → " +
                        number(scaled(t.timing(name, "caller_p99_ns"), ms), 1) + " → " +
                        number(scaled(t.timing(name, "helper_p99_ns"), ms), 1) + " µs; spin " +
                        number(scaled(t.timing(name, "spin_ns"), ms), 0) + " µs, the module's here " +
                        number(scaled(t.timing(name, "spin_default_ns"), ms), 0));
            }
    row("7 a helper's start: posix_spawn to its first answer, ms", number(t.timing("remote/helper", "start_ms"), 2), "",
        "");
    row("7 a helper's memory, KiB of its own (private pages): idle / playing hexter (its RSS)",
        number(t.timing("remote/helper", "idle_private_kib"), 0) + " / " +
            number(t.timing("remote/helper", "hexter_private_kib"), 0) + " (" +
            number(t.timing("remote/helper", "hexter_rss_kib"), 0) + ")",
        "", "", "shared libraries not counted but in the RSS");
    return 0;
}
