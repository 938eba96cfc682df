/*
 * Lists DSSI libraries and turns what they say about themselves into plain structs and JSON. The
 * search path gives folders, the folders give library files, and scanLibrary sends children to
 * load a file, so plug-in code stays out of the calling process. A child answers with one line of
 * JSON on its descriptor; the parent parses it back and judges it together with the child's exit.
 * Programs come from a second round of children, which reopen the library and pick a descriptor by
 * the index from the first round. A small table at the end knows which synths need a file.
 */
#include "tools/DssiScan.h"

#include <dlfcn.h>
#include <dssi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "hosting/W6_DssiRules.h"
#include "tools/ChildProcess.h"
#include "tools/PluginOutput.h"

namespace w6tools {

namespace fs = std::filesystem;

namespace {

constexpr unsigned long kScanSampleRate = 44100;

// Reads at most kMaxPluginText bytes, so a text without a terminator is cut there. Null becomes an
// empty string.
std::string pluginText(const char* text) {
    if (text == nullptr) return {};
    return std::string(text, strnlen(text, kMaxPluginText));
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

using nlohmann::json;

// The module's own rule decides, so that w6wrap never wraps what would stay silent; the
// reason is only told here.
bool playableByModule(const DSSI_Descriptor* dssi, std::string& why) {
    if (W6_DssiCanPlay(dssi)) return true;
    // This test has to come first, because the next branches read through LADSPA_Plugin.
    if (dssi->LADSPA_Plugin == nullptr) {
        why = "no LADSPA descriptor";
    } else if (!W6_DssiPortsFit(dssi->LADSPA_Plugin)) {
        why = "its " + std::to_string(dssi->LADSPA_Plugin->PortCount) +
              " ports do not fit the module's port table (it would stay silent)";
    } else if (dssi->run_synth == nullptr) {
        why = dssi->run_multiple_synths != nullptr ? "only run_multiple_synths, which the module does not drive: it "
                                                     "would stay silent"
                                                   : "no run_synth, it would stay silent";
    } else {
        // Reached when the module's rule refuses for a reason none of the tests above recognises.
        why = "the module cannot play it";
    }
    return false;
}

// Runs in the child and copies every text out of the library. A descriptor without a LADSPA part
// is still listed, with empty texts and zero counts, so its index and the reason it cannot be
// played reach the parent.
json describe(const DSSI_Descriptor* dssi, int index) {
    const LADSPA_Descriptor* ladspa = dssi->LADSPA_Plugin;
    DescriptorInfo info;
    info.index = index;
    info.runSynth = dssi->run_synth != nullptr;
    info.runMultipleSynths = dssi->run_multiple_synths != nullptr;
    info.configure = dssi->configure != nullptr;
    info.playable = playableByModule(dssi, info.unplayable);
    if (ladspa != nullptr) {
        info.label = pluginText(ladspa->Label);
        info.name = pluginText(ladspa->Name);
        info.maker = pluginText(ladspa->Maker);
        info.copyright = pluginText(ladspa->Copyright);
        info.uniqueId = ladspa->UniqueID;
        for (unsigned long p = 0; ladspa->PortDescriptors != nullptr && p < ladspa->PortCount; p++) {
            const LADSPA_PortDescriptor d = ladspa->PortDescriptors[p];
            const bool input = LADSPA_IS_PORT_INPUT(d);
            const bool output = LADSPA_IS_PORT_OUTPUT(d);
            if (LADSPA_IS_PORT_AUDIO(d)) {
                // The bools add 0 or 1: an audio output port leaves audioIn as it is and raises
                // audioOut by one.
                info.audioIn += input;
                info.audioOut += output;
            } else if (LADSPA_IS_PORT_CONTROL(d)) {
                info.controlIn += input;
                info.controlOut += output;
            }
        }
    }
    return toJson(info);
}

// The parent's half of toJson. An absent key falls back to its default, as "unplayable" does for a
// playable synth. Programs are not read here: they stay at -1 until scanLibrary fills them from
// the second child.
DescriptorInfo fromJson(const json& j) {
    DescriptorInfo info;
    info.index = j.value("index", 0);
    info.label = j.value("label", "");
    info.name = j.value("name", "");
    info.maker = j.value("maker", "");
    info.copyright = j.value("copyright", "");
    info.uniqueId = j.value("uniqueId", uint64_t{0});
    info.audioIn = j.value("audioIn", 0);
    info.audioOut = j.value("audioOut", 0);
    info.controlIn = j.value("controlIn", 0);
    info.controlOut = j.value("controlOut", 0);
    info.runSynth = j.value("runSynth", false);
    info.runMultipleSynths = j.value("runMultipleSynths", false);
    info.configure = j.value("configure", false);
    info.playable = j.value("playable", false);
    info.unplayable = j.value("unplayable", "");
    return info;
}

// Null with a filled error means the library could not be used; null with an empty error means the
// library has no descriptor at this index, and readPrograms words that case itself. The handle
// stays open because the returned descriptor points into the library.
const DSSI_Descriptor* openDescriptor(const std::string& path, int index, std::string& error) {
    // Clears an older message, so that the dlerror below tells about this dlopen.
    dlerror();
    // The module opens its synth lazily; list what the module could load.
    void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "cannot be loaded";
        return nullptr;
    }
    auto entry = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(library, "dssi_descriptor"));
    if (entry == nullptr) {
        error = "no dssi_descriptor: not a DSSI library";
        return nullptr;
    }
    return entry(static_cast<unsigned long>(index));
}

// Child of one library: its descriptors as JSON (the library is never closed: the child
// leaves right after).
int readDescriptors(const std::string& path, int fd) {
    std::string error;
    dlerror();
    void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        // The loader's message may hold bytes that are not UTF-8. A plain dump would throw on
        // them; the replace handler puts a substitute character there instead.
        writeAll(fd, json{{"error", why != nullptr ? why : "cannot be loaded"}}.dump(-1, ' ', false,
                                                                                     json::error_handler_t::replace) +
                         "\n");
        return 1;
    }
    auto entry = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(library, "dssi_descriptor"));
    if (entry == nullptr) {
        // scanLibrary compares this exact text to tell a plain shared library from a broken DSSI
        // one.
        writeAll(fd, json{{"error", kNotDssiLibrary}}.dump() + "\n");
        return 1;
    }
    json list = json::array();
    // DSSI numbers descriptors from 0 and answers null past the last. The limit ends the loop for
    // a library that keeps answering.
    for (int i = 0; i < kMaxDescriptors; i++) {
        const DSSI_Descriptor* d = entry(static_cast<unsigned long>(i));
        if (d == nullptr) break;
        list.push_back(describe(d, i));
    }
    writeAll(fd, json{{"descriptors", list}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    return 0;
}

// Child of one descriptor: instantiate, read the programs, clean up.
int readPrograms(const std::string& path, int index, int fd) {
    std::string error;
    // A negative index would turn into a huge number in the cast to unsigned long.
    if (index < 0) return 1;
    const DSSI_Descriptor* d = openDescriptor(path, index, error);
    if (d == nullptr || d->LADSPA_Plugin == nullptr || d->LADSPA_Plugin->instantiate == nullptr) {
        writeAll(fd, json{{"error", error.empty() ? "no such descriptor" : error}}.dump(
                         -1, ' ', false, json::error_handler_t::replace) +
                         "\n");
        return 1;
    }
    const LADSPA_Descriptor* ladspa = d->LADSPA_Plugin;
    // Programs belong to an instance, not to the descriptor, so one has to be made. It is not
    // activated or run, and no ports are connected.
    LADSPA_Handle instance = ladspa->instantiate(ladspa, kScanSampleRate);
    if (instance == nullptr) {
        writeAll(fd, json{{"error", "instantiate failed"}}.dump() + "\n");
        return 1;
    }
    json names = json::array();
    if (d->get_program != nullptr) {
        for (unsigned long i = 0; i < static_cast<unsigned long>(kMaxListedPrograms); i++) {
            const DSSI_Program_Descriptor* program = d->get_program(instance, i);
            if (program == nullptr) break;
            // The name is copied at once, since the synth may reuse its program descriptor on the
            // next get_program call.
            names.push_back(pluginText(program->Name));
        }
    }
    if (ladspa->cleanup != nullptr) ladspa->cleanup(instance);
    writeAll(fd, json{{"programs", names}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    return 0;
}

// Synths chatter on stdout and stderr while they load; a listing shows what they are.
void silenceChild(bool quiet) {
    if (!quiet) return;
    const int null = open("/dev/null", O_WRONLY);
    // Without /dev/null the child goes on with its output unchanged. The answer is not affected,
    // as it travels through fd.
    if (null < 0) return;
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
}

// Takes the last line that is not empty, so earlier lines do no harm. For "a\n{}\n" end is 3, the
// newline before it is at 1, start becomes 2 and "{}" is parsed. Empty output gives a null value
// and broken JSON a discarded one, without an exception; callers catch both with is_object.
json lastJsonLine(const std::string& output) {
    size_t end = output.find_last_not_of('\n');
    if (end == std::string::npos) return json();
    size_t start = output.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return json::parse(output.substr(start, end - start + 1), nullptr, false);
}

}   // namespace

std::vector<std::string> dssiSearchPath() {
    std::vector<std::string> folders;
    const char* variable = std::getenv("DSSI_PATH");
    std::string text;
    if (variable != nullptr) {
        // A DSSI_PATH that is set but empty gives no folders at all; the defaults apply when it is
        // unset.
        text = variable;
    } else {
        const std::string home = homeFolder();
        text = (home.empty() ? std::string() : home + "/.dssi:") +
               "/usr/local/lib/dssi:/usr/lib/dssi:/usr/lib/x86_64-linux-gnu/dssi";
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t colon = text.find(':', start);
        std::string folder = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // Empty parts are dropped: "/a::/b" gives "/a" and "/b".
        if (!folder.empty()) folders.push_back(folder);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return folders;
}

std::vector<std::string> findLibraries(const std::vector<std::string>& folders) {
    std::vector<std::string> libraries;
    // Device and inode identify a file whatever path leads to it. The first path met is kept, so
    // the order of folders decides which name is listed.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& folder : folders) {
        std::error_code error;
        std::vector<std::string> names;
        // A folder that is missing or cannot be opened sets error and yields no entries, and the
        // search goes on with the next.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
            std::error_code ignored;
            if (!entry.is_regular_file(ignored)) continue;
            names.push_back(entry.path().string());
        }
        // Directory order is unspecified; sorting within the folder makes the listing repeatable
        // while keeping the folders' order.
        std::sort(names.begin(), names.end());
        for (const std::string& path : names) {
            struct stat info {};
            if (stat(path.c_str(), &info) != 0) continue;
            if (!seen.insert({info.st_dev, info.st_ino}).second) continue;
            libraries.push_back(path);
        }
    }
    return libraries;
}

// The time limit is passed to each child anew, so with programs a library of 4 descriptors may
// take five times timeoutSeconds.
LibraryScan scanLibrary(const std::string& path, bool programs, bool quiet, double timeoutSeconds) {
    // What the library prints in the children is shown marked as its, not as w6wrap's words.
    std::optional<PluginOutput> marked;
    if (!quiet) marked.emplace();
    LibraryScan scan;
    scan.path = path;
    ChildResult result = runInChild(
        [&path, quiet](int fd) {
            silenceChild(quiet);
            return readDescriptors(path, fd);
        },
        timeoutSeconds);
    const json answer = lastJsonLine(result.output);
    // A child that wrote its list but then ended badly counts as failed too.
    if (!result.succeeded() || !answer.is_object() || !answer.contains("descriptors")) {
        scan.error = answer.is_object() && answer.contains("error") ? answer["error"].get<std::string>()
                                                                    : "reading its descriptors " + result.describe();
        // A library that crashed, hung or would not load keeps dssi true, since nothing showed
        // that it is not one.
        scan.dssi = scan.error != kNotDssiLibrary;
        return scan;
    }
    for (const json& d : answer["descriptors"]) scan.descriptors.push_back(fromJson(d));
    scan.ok = true;
    if (!programs) return scan;
    // A failure here stays with its descriptor: programsError is set, programs remains -1, and the
    // scan is still ok.
    for (DescriptorInfo& d : scan.descriptors) {
        const int index = d.index;
        ChildResult child = runInChild(
            [&path, index, quiet](int fd) {
                silenceChild(quiet);
                return readPrograms(path, index, fd);
            },
            timeoutSeconds);
        const json read = lastJsonLine(child.output);
        if (child.succeeded() && read.is_object() && read.contains("programs")) {
            for (const json& name : read["programs"]) d.programNames.push_back(name.get<std::string>());
            // A synth without get_program ends with 0 here, which differs from the -1 of programs
            // not read.
            d.programs = static_cast<int>(d.programNames.size());
        } else {
            d.programsError = read.is_object() && read.contains("error") ? read["error"].get<std::string>()
                                                                         : "instantiating it " + child.describe();
        }
    }
    return scan;
}

namespace {
const NeededFile kNeededFiles[] = {
    {"fluidsynth-dssi.so", "FluidSynth-DSSI", "a soundfont", "load"},
    {"trivial_sampler.so", "stereo_sampler", "a sample", "load"},
    {"trivial_sampler.so", "mono_sampler", "a sample", "load"},
};
}   // namespace

// File name and label must both match exactly; the folder does not matter. The pointer is into a
// static table, so the caller does not free it.
const NeededFile* neededFile(const std::string& libraryPath, const std::string& label) {
    const std::string file = fs::path(libraryPath).filename().string();
    for (const NeededFile& n : kNeededFiles) {
        if (file == n.library && label == n.label) return &n;
    }
    return nullptr;
}

bool hasNeededFile(const NeededFile& needed, const std::vector<ConfigurePair>& pairs) {
    for (const ConfigurePair& pair : pairs) {
        // A pair with the right key but an empty value names no file and does not count.
        if (pair.key == needed.key && !pair.value.empty()) return true;
    }
    return false;
}

// Serves both the child's answer and the final listing. In the child programs is still -1, so the
// program keys are left out there.
nlohmann::json toJson(const DescriptorInfo& info) {
    json j{
        {"index", info.index},           {"label", info.label},         {"name", info.name},
        {"maker", info.maker},           {"copyright", info.copyright}, {"uniqueId", info.uniqueId},
        {"audioIn", info.audioIn},       {"audioOut", info.audioOut},   {"controlIn", info.controlIn},
        {"controlOut", info.controlOut}, {"runSynth", info.runSynth},   {"runMultipleSynths", info.runMultipleSynths},
        {"configure", info.configure},   {"playable", info.playable}};
    if (!info.playable) j["unplayable"] = info.unplayable;
    if (info.programs >= 0) {
        j["programs"] = info.programs;
        j["programNames"] = info.programNames;
    }
    if (!info.programsError.empty()) j["programsError"] = info.programsError;
    return j;
}

nlohmann::json toJson(const LibraryScan& scan) {
    json descriptors = json::array();
    for (const DescriptorInfo& d : scan.descriptors) descriptors.push_back(toJson(d));
    json j{{"library", scan.path}, {"descriptors", descriptors}};
    // The descriptors key is present even on failure, as an empty array beside the error.
    if (!scan.ok) j["error"] = scan.error;
    return j;
}

}   // namespace w6tools
