/*
 * Makes, lists, checks and removes wrappers: copies of one module, each beside a .cfg that ties
 * the copy to one descriptor of a DSSI library. wrapMake turns the command line into targets,
 * gives each a file stem, runs its checks, and only then writes the pairs that passed. Each pair
 * goes into the folder's manifest, the state that carries over between runs: it keeps names
 * stable, and it lets wrapStatus and wrapClean tell an untouched file from one changed since.
 * wrapMakeShell takes a shorter path, with one fixed pair and no manifest entry.
 */
#include "tools/Wrap.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "tools/ChildProcess.h"
#include "tools/ConfiguredCopy.h"
#include "tools/DssiScan.h"
#include "tools/Manifest.h"
#include "tools/ModuleLoader.h"
#include "tools/SafeFile.h"
#include "tools/WrapNames.h"

namespace w6tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModuleFile = "w6dssi.so";
constexpr size_t kListedProgramNames = 8;   // names shown per descriptor without --verbose
constexpr size_t kClosestNames = 3;         // suggestions for a name that fits no synth

// Prints one line on stderr and hands the code back, so a caller can report and return in one
// statement. It does not end the process.
int fail(int code, const std::string& message) {
    std::fprintf(stderr, "w6wrap: %s\n", message.c_str());
    return code;
}

std::string folderOf(const WrapOptions& options) {
    return options.into.empty() ? defaultWrapFolder() : options.into;
}

// Works on the text alone after making it absolute: /a/../b.so becomes /b.so, and links are not
// followed. Libraries are compared as strings with those in the manifest, so a library path must
// pass through here before it is stored or compared. Two links to one file count as two libraries.
// If the current folder cannot be read, the path is normalized as it was given.
std::string absolutePath(const std::string& path) {
    std::error_code code;
    fs::path absolute = fs::absolute(path, code);
    return (code ? fs::path(path) : absolute).lexically_normal().string();
}

// One descriptor to wrap. The stem stays empty until --name or chooseNames fills it, and both file
// names are built from it.
struct Target {
    std::string library;   // absolute
    DescriptorInfo descriptor;
    std::string stem;     // chosen file name stem
    bool named = false;   // named on the command line (not only by --all)
};

std::string plural(size_t count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// A name that w6wrap list shows: a library's file name without .so (index -1: the whole
// library), or a descriptor's label or name.
struct ListedName {
    std::string library;
    int index;
    std::string text;
    // Empty for a whole-library entry. resolveListedName shows it after the index when a name is
    // ambiguous, so the user can tell the choices apart.
    std::string label;
};

// Scans each library on the DSSI path, which makes it the costly step of name lookup.
// resolveTarget gets here only after a plain file lookup has found nothing.
std::vector<ListedName> listedNames() {
    std::vector<ListedName> names;
    for (const std::string& found : findLibraries(dssiSearchPath())) {
        const std::string library = absolutePath(found);
        const LibraryScan scan = scanLibrary(library, false);
        // A library that cannot be scanned offers no names, not even its file name, so it appears
        // neither as a match nor as a suggestion.
        if (!scan.ok) continue;
        std::string stem = fs::path(library).filename().string();
        // The length test keeps a file called just ".so" from ending up with an empty stem.
        if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".so") == 0) stem.resize(stem.size() - 3);
        names.push_back({library, -1, stem, {}});
        for (const DescriptorInfo& d : scan.descriptors) {
            names.push_back({library, d.index, d.label, d.label});
            if (!d.name.empty() && d.name != d.label) names.push_back({library, d.index, d.name, d.label});
        }
    }
    return names;
}

// The first NAME or NAME.so in the folders of the DSSI path, "" when none is there.
std::string findOnDssiPath(const std::string& name) {
    std::error_code code;
    for (const std::string& folder : dssiSearchPath()) {
        // Both spellings are tried in one folder before the next folder is looked at, so the
        // folder order counts for more than the spelling: with folders A and B, A/x.so is taken
        // before B/x.
        for (const std::string& candidate : {name, name + ".so"}) {
            const fs::path path = fs::path(folder) / candidate;
            if (fs::is_regular_file(path, code)) return path.string();
        }
    }
    return {};
}

// NAME[:INDEX] that is no file on the DSSI path, matched against what list shows: exactly
// first, then ignoring case; a name that fits synths in more than one library is refused,
// and one that fits none is answered with the closest names.
int resolveListedName(const std::string& name, int explicitIndex, std::string& library, int& index,
                      std::string& error) {
    const std::vector<ListedName> names = listedNames();
    // The second pass, ignoring case, runs only if the first matched nothing. An ambiguous exact
    // match is refused at once and not widened.
    for (const bool exactCase : {true, false}) {
        // Matches are grouped by library, and the set merges a descriptor whose label and name
        // both fit into one hit. -1 in the set means the library's own file name fitted.
        std::map<std::string, std::set<int>> hits;
        for (const ListedName& n : names) {
            if (exactCase ? n.text == name : lowerCase(n.text) == lowerCase(name)) hits[n.library].insert(n.index);
        }
        if (hits.empty()) continue;
        if (hits.size() == 1) {
            const auto& [found, indices] = *hits.begin();
            // One library is enough when the user gave an index, when the file name itself
            // matched, or when a single descriptor matched. Two descriptors of one library sharing
            // a name fall through to the ambiguity error.
            if (explicitIndex >= 0 || indices.count(-1) != 0 || indices.size() == 1) {
                library = found;
                // With hits {-1, 0} and no index given, the result is -1, the whole library: a
                // file name match outweighs a descriptor's label. With hits {3} the result is 3.
                // An explicit index is kept as it is, and wrapMake checks its range.
                index = explicitIndex >= 0 || indices.count(-1) != 0 ? explicitIndex : *indices.begin();
                return kExitOk;
            }
        }
        std::string which;
        for (const auto& [found, indices] : hits) {
            for (int i : indices) {
                std::string label;
                for (const ListedName& n : names) {
                    if (n.library == found && n.index == i && !n.label.empty()) label = " (" + n.label + ")";
                }
                // Each choice is written as LIBRARY:INDEX followed by its label, so the part
                // before the bracket can be given back as a target. A whole-library hit has no
                // index.
                which += (which.empty() ? "" : ", ") + found + (i >= 0 ? ":" + std::to_string(i) + label : "");
            }
        }
        error = name + ": names more than one synth: " + which + "; give one of these";
        return kExitBadArguments;
    }
    // The closest names: a few edits away, or holding the name (or held by it).
    const std::string wanted = lowerCase(name);
    std::vector<std::pair<size_t, std::string>> near;
    for (const ListedName& n : names) {
        const std::string text = lowerCase(n.text);
        size_t distance = editDistance(wanted, text);
        // From three letters on, a name that contains the wanted one, or is contained in it,
        // counts as at most one edit away. So "hex" suggests "hexter" although three letters are
        // lacking; without this the limit below would drop it.
        if (wanted.size() >= 3 && (text.find(wanted) != std::string::npos || wanted.find(text) != std::string::npos))
            distance = std::min<size_t>(distance, 1);
        // The limit grows with the length of the name: two edits up to eight letters, three from
        // nine letters, four from twelve.
        if (distance > std::max<size_t>(2, wanted.size() / 3)) continue;
        // Labels and names that differ only in case are suggested once, in the spelling met first.
        if (std::none_of(near.begin(), near.end(), [&text](const auto& e) { return lowerCase(e.second) == text; }))
            near.push_back({distance, n.text});
    }
    // A stable sort keeps equally distant names in the order of the search path, so the same
    // typing mistake gives the same suggestions.
    std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    error = name + ": not found on the DSSI path (give a path, or set DSSI_PATH)";
    if (near.empty()) {
        error += "; w6wrap list shows the synths there";
    } else {
        error += "; closest: ";
        for (size_t i = 0; i < near.size() && i < kClosestNames; i++) error += (i == 0 ? "" : ", ") + near[i].second;
    }
    return kExitMissingFile;
}

// An empty text and a sign both fail. Refusing "-1" matters, as -1 is the mark used here for "no
// index given".
bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// LIBRARY[:INDEX]: a path, a file name looked up on the DSSI path ("hexter" finds
// hexter.so), or a name that w6wrap list shows. A text naming an existing file is taken
// whole; else what follows the last ':' is the index and must be a descriptor number.
int resolveTarget(const std::string& text, std::string& library, int& index, std::string& error) {
    index = -1;
    std::string name = text;
    std::error_code code;
    const size_t colon = text.find_last_of(':');
    // Only a text with a slash is tested as a file. A file in the current folder must be given as
    // ./NAME; a bare NAME goes to the DSSI path. The test comes first so that an existing ./a:1 is
    // not split at its colon.
    const bool whole = text.find('/') != std::string::npos && fs::exists(text, code);
    const size_t slash = text.find_last_of('/');
    // A colon before the last slash belongs to a folder's name: /x:1/a.so has no index, while
    // /x:1/a.so:2 has index 2.
    if (!whole && colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
        const std::string number = text.substr(colon + 1);
        // Six digits at most keep the value within 999999, so the atoi below cannot overflow.
        // "a.so:" with nothing after the colon is refused here too.
        if (!allDigits(number) || number.size() > 6) {
            error = text + ": bad index \"" + number + "\" (a descriptor number 0, 1, ...; see w6wrap list)";
            return kExitBadArguments;
        }
        name = text.substr(0, colon);
        index = std::atoi(number.c_str());
    }
    // Last step for a text that led to a path. It sets the library but leaves the index alone, as
    // the number of descriptors is not known before wrapMake scans the library.
    auto accept = [&](const fs::path& path) -> int {
        if (fs::is_directory(path, code)) {
            error = path.string() + ": is a directory (name a library in it, or give --all)";
            return kExitNotAModule;
        }
        library = absolutePath(path.string());
        return kExitOk;
    };
    // A name with a slash is a path and nothing else: if it does not exist, the DSSI path is not
    // searched for it.
    if (name.find('/') != std::string::npos) {
        if (!fs::exists(name, code)) {
            error = name + ": no such library";
            return kExitMissingFile;
        }
        return accept(name);
    }
    if (const std::string found = findOnDssiPath(name); !found.empty()) return accept(found);
    // The index goes in twice, by value as the number the user gave and by reference as the
    // result. The copy keeps the user's number readable while the result is being set.
    return resolveListedName(name, index, library, index, error);
}

// How the user names this synth again to make its wrapper: by its file name when that finds
// it on the DSSI path, else by its path; with the index when the library has more than one.
std::string makeTarget(const std::string& library, int index, size_t descriptors) {
    std::string stem = fs::path(library).filename().string();
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, ".so") == 0) stem.resize(stem.size() - 3);
    // A stem with a colon would be read back by resolveTarget as NAME:INDEX, so such a library is
    // shown by its path instead.
    const std::string found = stem.find(':') == std::string::npos ? findOnDssiPath(stem) : std::string();
    // Finding some file by that stem is not enough: a library of the same name in an earlier
    // folder would be the one found. The short form is used only when the lookup leads to this
    // very library, which must therefore come in as an absolute path.
    const bool onPath = !found.empty() && absolutePath(found) == library;
    std::string target = onPath ? stem : library;
    if (descriptors != 1) target += ":" + std::to_string(index);
    return target;
}

// A stem is taken if this run has planned it, or if the manifest has it for another library or
// index. The same descriptor's own entry does not count, which lets a wrapper be made again under
// its name. Files on disk that the manifest does not know are left to clashOf.
bool nameTaken(const std::string& stem, const std::set<std::string>& planned, const Manifest& manifest,
               const std::string& library, int index) {
    if (planned.count(stem) != 0) return true;
    const ManifestEntry* other = manifest.findFile(stem + ".so");
    return other != nullptr && (other->library != library || other->index != index);
}

// The stem of each target: the label made safe; a label met before (in this run or in an
// earlier one) gets the library's name added, then the index, then a number.
void chooseNames(std::vector<Target>& targets, const Manifest& manifest) {
    // Targets are named in order, so the first one with a label gets the plain label and later
    // ones get the longer forms. Reordering the targets changes the file names.
    std::set<std::string> planned;
    for (Target& t : targets) {
        if (!t.stem.empty()) {   // given with --name
            planned.insert(t.stem);
            continue;
        }
        // A descriptor wrapped before keeps its stem, so a second run updates the same pair
        // instead of leaving it behind beside a new one. This holds even where the stem came from
        // --name. If the stem is already planned in this run, a new one is chosen below.
        if (const ManifestEntry* made = manifest.findDescriptor(t.library, t.descriptor.index)) {
            // Removes ".so": wrapMake records the module as the stem plus those three characters,
            // and this relies on it.
            const std::string stem = made->module.substr(0, made->module.size() - 3);
            if (planned.count(stem) == 0) {
                t.stem = stem;
                planned.insert(stem);
                continue;
            }
        }
        const std::string label = safeStem(t.descriptor.label);
        std::string library = libraryStem(t.library);
        if (library.empty()) library = "synth";
        const std::string index = std::to_string(t.descriptor.index);
        // A label with nothing usable in it is named after its library alone.
        std::vector<std::string> candidates;
        if (!label.empty())
            candidates = {label, safeStem(label + "-" + library), safeStem(label + "-" + library + "-" + index)};
        else
            candidates = {library, library + "-" + index, library + "-" + index};
        // The numbered forms build on the third candidate, so both lists above must have three
        // entries, even if one repeats. Label "piano" of library "keys", index 2, tries piano,
        // piano-keys, piano-keys-2, then piano-keys-2-2 up to piano-keys-2-99.
        for (int n = 2; n < 100; n++) candidates.push_back(candidates[2] + "-" + std::to_string(n));
        for (const std::string& c : candidates) {
            if (!nameTaken(c, planned, manifest, t.library, t.descriptor.index)) {
                t.stem = c;
                break;
            }
        }
        planned.insert(t.stem);
    }
}

// Whether a module copy can be made from path: a regular file exporting VSTPluginMain. The
// file is opened in a child, so whatever it runs while it loads stays there.
bool isVstModule(const std::string& path, std::string& why) {
    std::error_code code;
    if (fs::is_directory(path, code)) {
        why = path + ": is a directory, not a module";
        return false;
    }
    // The child reports in two ways: exit code 0 means the entry point was found, and otherwise
    // the text written to fd becomes the reason shown to the user.
    ChildResult result = runInChild(
        [&path](int fd) {
            // Clears any older error, so that the text read after dlopen belongs to that call.
            dlerror();
            void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
            if (library == nullptr) {
                const char* error = dlerror();
                writeAll(fd, std::string("cannot be loaded: ") + (error != nullptr ? error : "unknown reason"));
                return 1;
            }
            if (dlsym(library, "VSTPluginMain") == nullptr) {
                writeAll(fd, "has no VSTPluginMain: not a VST 2.4 module");
                return 1;
            }
            return 0;
        },
        kScanTimeoutSeconds);
    if (result.succeeded()) return true;
    // The output is empty when the child ended before it could write a reason, for example by a
    // crash or the timeout. Then the way it ended is described instead.
    why = path + ": " + (result.output.empty() ? "cannot be loaded (" + result.describe() + ")" : result.output);
    return false;
}

// Why file (stem.so or stem.cfg in folder) cannot be written for target t, or "".
std::string clashOf(const std::string& folder, const std::string& file, const Target& t, const Manifest& manifest,
                    bool force) {
    const fs::path path = fs::path(folder) / file;
    std::error_code code;
    // Looks at the link itself and not at what it points to, so a dangling link also counts as
    // something in the way.
    const fs::file_status status = fs::symlink_status(path, code);
    if (!fs::exists(status)) return {};
    const ManifestEntry* made = manifest.findFile(file);
    const bool regular = fs::is_regular_file(status);
    // The order of the tests sets what --force can do. Links and other special files, then files
    // recorded for another synth, are refused before force is looked at. It therefore covers just
    // two cases: a wrapper file of this same synth that has changed, and a regular file the
    // manifest does not know.
    if (!regular) {
        return path.string() + " is " + (fs::is_symlink(status) ? "a link" : "not a regular file") +
               " (w6wrap never replaces one, even with --force); move it away, or choose another folder with --into";
    }
    if (made != nullptr && (made->library != t.library || made->index != t.descriptor.index)) {
        return path.string() + " belongs to w6wrap's wrapper of " + made->library + " index " +
               std::to_string(made->index) + "; choose another name with --name";
    }
    // An unchanged file made earlier for this synth is replaced without --force, which is what
    // makes a plain repeated make work as an update.
    if (made != nullptr && stillOurs(folder, *made, file)) return {};
    if (force) return {};
    if (made != nullptr) {
        return path.string() + " changed since w6wrap made it; move it away, or give --force to replace it";
    }
    return path.string() +
           " exists and w6wrap did not make it; choose another folder with --into, or another name with --name";
}

std::string describeTarget(const Target& t) {
    return t.library + " index " + std::to_string(t.descriptor.index) + " (" + t.descriptor.name + ")";
}

}   // namespace

// An unset or empty HOME falls back to the user's entry in the password database. If that gives
// nothing either, the answer is the relative ".vst", which the callers turn into a path under the
// current folder.
std::string defaultWrapFolder() {
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && *home != '\0' ? home : "";
    if (base.empty()) {
        const passwd* user = getpwuid(getuid());
        if (user != nullptr && user->pw_dir != nullptr) base = user->pw_dir;
    }
    return base.empty() ? std::string(".vst") : base + "/.vst";
}

std::string findDefaultModule(const std::string& fallback) {
    std::error_code code;
    const fs::path self = fs::read_symlink("/proc/self/exe", code);
    if (!code) {
        // The master copy lives where no host scans; earlier installs put it into lib/vst.
        for (const char* folder : {"w6dssi", "vst"}) {
            // Goes from the program's own place to its sibling lib folder: a program in /usr/bin
            // looks for /usr/lib/w6dssi/w6dssi.so, then /usr/lib/vst/w6dssi.so. An installation
            // moved as a whole still finds its module.
            const fs::path installed = (self.parent_path() / ".." / "lib" / folder / kModuleFile).lexically_normal();
            if (fs::is_regular_file(installed, code)) return installed.string();
        }
    }
    // Used when the program's own path cannot be read or neither folder holds the module. An empty
    // result is left for the caller to report.
    if (!fallback.empty() && fs::is_regular_file(fallback, code)) return fallback;
    return {};
}

// ---------------------------------------------------------------------------------------

int wrapList(const WrapOptions& options) {
    // Prints text as it goes, but collects JSON and prints it once at the end, so with --json
    // stdout holds one array and nothing else. A library that cannot be read is listed with its
    // error, and the exit code stays kExitOk.
    const std::vector<std::string> folders = dssiSearchPath();
    const std::vector<std::string> libraries = findLibraries(folders);
    nlohmann::json all = nlohmann::json::array();
    if (!options.json) {
        std::string path;
        for (const std::string& f : folders) path += (path.empty() ? "" : ":") + f;
        std::printf("DSSI path: %s\n", path.c_str());
        if (libraries.empty()) std::printf("no DSSI libraries found\n");
    }
    for (const std::string& library : libraries) {
        const LibraryScan scan = scanLibrary(library, true, !options.verbose);
        if (options.json) {
            all.push_back(toJson(scan));
            continue;
        }
        std::printf("\n%s\n", library.c_str());
        if (!scan.ok) {
            std::printf("  cannot be read: %s\n", scan.error.c_str());
            continue;
        }
        if (scan.descriptors.empty()) std::printf("  no descriptors\n");
        for (const DescriptorInfo& d : scan.descriptors) {
            std::printf("  %d  %-20s %s", d.index, d.label.c_str(), d.name.c_str());
            if (!d.maker.empty()) std::printf("  (%s)", d.maker.c_str());
            std::printf("\n     ports: %d audio in, %d audio out, %d control in, %d control out\n", d.audioIn,
                        d.audioOut, d.controlIn, d.controlOut);
            // A negative count means the programs could not be learned, which is different from a
            // synth with 0 programs; programsError then has the reason.
            if (d.programs >= 0) {
                std::printf("     programs: %d", d.programs);
                // Without --verbose a synth with 12 program names shows 8 and then "...", while
                // the count printed before them is the full one.
                const size_t shown =
                    options.verbose ? d.programNames.size() : std::min(d.programNames.size(), kListedProgramNames);
                for (size_t i = 0; i < shown; i++) std::printf("%s%s", i == 0 ? ": " : ", ", d.programNames[i].c_str());
                if (shown < d.programNames.size()) std::printf(", ...");
                std::printf("\n");
            } else {
                std::printf("     programs: unknown (%s)\n", d.programsError.c_str());
            }
            if (!d.playable) std::printf("     cannot play through the wrapper: %s\n", d.unplayable.c_str());
            // makeTarget compares against absolute paths, so the library is made absolute first;
            // otherwise the command shown could miss the short name.
            if (const NeededFile* needed = neededFile(library, d.label)) {
                std::printf("     needs %s: w6wrap make %s --configure %s=FILE\n", needed->what,
                            makeTarget(absolutePath(library), d.index, scan.descriptors.size()).c_str(), needed->key);
            }
            if (d.configure) {
                std::printf(
                    "     takes configure values (soundfonts, samples, banks): w6wrap make ... --configure "
                    "KEY=VALUE\n");
            }
        }
    }
    // Names come from the libraries and may hold bytes that are not valid UTF-8. By default dump
    // throws on those; here they are replaced, so one odd name does not cost the whole list.
    if (options.json) std::printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return kExitOk;
}

// Works in stages: check the options, collect the targets, drop those that cannot be written, name
// the rest, check them against the folder, then write. A bad option or a bad named target ends the
// command before anything is written. After that, a target that fails its checks is skipped and
// the others go on, which shows in the exit code at the end.
int wrapMake(const WrapOptions& options) {
    if (options.shell) return wrapMakeShell(options);
    if (options.targets.empty() && !options.all) {
        return fail(kExitBadArguments, "make: name libraries (LIBRARY[:INDEX]) or give --all");
    }
    std::vector<ConfigurePair> configure;
    std::string error;
    for (const std::string& text : options.configure) {
        ConfigurePair pair;
        if (!parseConfigurePair(text, pair, error)) return fail(kExitBadArguments, error);
        configure.push_back(pair);
    }
    // A name that would need changing is refused rather than altered, so the file made is the one
    // the user asked for.
    if (!options.name.empty() && safeStem(options.name) != options.name) {
        return fail(kExitBadArguments, "--name " + options.name +
                                           ": use letters, digits, '.', '_' and '-' (not first or last), at most " +
                                           std::to_string(kMaxStemLength) + " characters");
    }
    const std::string module = options.module.empty() ? options.defaultModule : options.module;
    std::error_code code;
    if (module.empty()) return fail(kExitMissingFile, "make: no installed w6dssi.so found; give --module PATH");
    if (!fs::exists(module, code)) return fail(kExitMissingFile, module + ": no such module");
    if (std::string why; !isVstModule(module, why)) return fail(kExitNotAModule, "--module " + why);
    const std::string folder = absolutePath(folderOf(options));

    // What to make: explicit targets first, then --all, each descriptor once. A target named
    // on the command line that cannot be used is an error before anything is written.
    std::vector<Target> targets;
    std::set<std::pair<std::string, int>> chosen;
    std::map<std::string, size_t> descriptorCounts;   // per library, for the commands shown
    auto add = [&](const std::string& library, const DescriptorInfo& d, bool named) {
        // A descriptor named twice, or named and met again under --all, is added once. The first
        // addition wins, and as named targets are added first, the named flag survives and the
        // --configure values reach them.
        if (chosen.insert({library, d.index}).second) targets.push_back(Target{library, d, {}, named});
    };
    int skipped = 0;
    for (const std::string& text : options.targets) {
        std::string library;
        int index = -1;
        if (const int failed = resolveTarget(text, library, index, error); failed != kExitOk) {
            return fail(failed, error);
        }
        const LibraryScan scan = scanLibrary(library, false);
        if (!scan.ok) return fail(kExitNotAModule, library + ": " + scan.error);
        if (scan.descriptors.empty()) return fail(kExitNotAModule, library + ": has no DSSI descriptors");
        // Only the upper end needs a test, since the index is -1 or not negative. With two
        // descriptors, index 2 is refused and the range shown is 0..1.
        if (index >= static_cast<int>(scan.descriptors.size())) {
            return fail(kExitBadArguments, text + ": bad index: " + library + " has " +
                                               plural(scan.descriptors.size(), "descriptor") + " (0.." +
                                               std::to_string(scan.descriptors.size() - 1) + ")");
        }
        descriptorCounts[library] = scan.descriptors.size();
        for (const DescriptorInfo& d : scan.descriptors) {
            if (index >= 0 && d.index != index) continue;
            // A descriptor asked for by name is still made, with a note, although it cannot play.
            // Under --all the same descriptor is left out.
            if (!d.playable) {
                std::fprintf(stderr, "w6wrap: note: %s index %d cannot play through the wrapper: %s\n", library.c_str(),
                             d.index, d.unplayable.c_str());
            }
            add(library, d, true);
        }
    }
    if (options.all) {
        for (const std::string& library : findLibraries(dssiSearchPath())) {
            const LibraryScan scan = scanLibrary(absolutePath(library), false);
            // --all is for synths to play: what is no DSSI library, or a descriptor the wrapper
            // cannot play, is left out by design; a library that cannot be read is skipped.
            if (!scan.ok && !scan.dssi) {
                std::fprintf(stderr, "w6wrap: left out %s: %s\n", library.c_str(), scan.error.c_str());
                continue;
            }
            if (!scan.ok) {
                std::fprintf(stderr, "w6wrap: skipped %s: %s\n", library.c_str(), scan.error.c_str());
                // Counted, so the command ends with a failing code even if the other wrappers are
                // made. What was left out above is not counted and does not affect the code.
                skipped++;
                continue;
            }
            descriptorCounts[absolutePath(library)] = scan.descriptors.size();
            for (const DescriptorInfo& d : scan.descriptors) {
                if (!d.playable) {
                    std::fprintf(stderr, "w6wrap: left out %s index %d (%s): %s\n", library.c_str(), d.index,
                                 d.label.c_str(), d.unplayable.c_str());
                    continue;
                }
                add(absolutePath(library), d, false);
            }
        }
    }
    if (targets.empty()) return fail(kExitFailed, "make: nothing to wrap");
    // With --all and named synths, --configure belongs to the named ones: a soundfont for
    // one synth while every other is made as it is.
    const bool configureNamedOnly = options.all && !options.targets.empty();
    // The size check, the trial and the writing all take their pairs from here, so the values
    // tried are the same as the values kept in the .cfg.
    auto configureOf = [&](const Target& t) {
        return !configureNamedOnly || t.named ? configure : std::vector<ConfigurePair>{};
    };
    if (!options.name.empty()) {
        // Counts descriptors after duplicates are gone, not arguments: a library with one
        // descriptor needs no index, while one with three is refused unless an index is given.
        if (targets.size() != 1) {
            return fail(kExitBadArguments, "--name names one wrapper: give one LIBRARY:INDEX (" +
                                               std::to_string(targets.size()) + " descriptors chosen)");
        }
        targets[0].stem = options.name;
    }

    // Every target is checked before anything is written; one that cannot be made is
    // skipped with its reason, and the others are still made. Names are chosen among the
    // targets that can be written into a .cfg at all.
    std::vector<const Target*> ready;
    int refused = 0;   // skipped as the synth refused a --configure pair
    // Builds the .cfg text for both the trial and the final file. Anything added to the file
    // belongs here, or the synth would be tried with a different text from the one written.
    auto wrapperText = [&](const Target& t, const std::vector<ConfigurePair>& pairs) {
        return configText(t.library, t.descriptor.index, pairs) +
               (options.separate ? separateText(module) : std::string());
    };
    auto skip = [&skipped](const Target& t, const std::string& why) {
        std::fprintf(stderr, "w6wrap: skipped %s index %d (%s): %s\n", t.library.c_str(), t.descriptor.index,
                     t.descriptor.label.c_str(), why.c_str());
        skipped++;
    };
    // ready holds pointers into this vector, so it must not grow or be reordered once the checks
    // below have started.
    std::vector<Target> carried;
    for (const Target& t : targets) {
        std::string why;
        if (!configurablePath(t.library, why)) {
            skip(t, "its path cannot be written into the .cfg: " + why + " (copy the library to a plain path)");
        } else if (configText(t.library, t.descriptor.index, configureOf(t)).size() > kConfigTextLimit) {
            skip(t, "the .cfg would be longer than the " + std::to_string(kConfigTextLimit) +
                        " bytes the module reads (shorter paths or fewer --configure values)");
        } else {
            carried.push_back(t);
        }
    }
    Manifest manifest;
    if (!manifest.load(folder, error)) return fail(kExitFailed, error);
    // Runs after the unusable targets are gone, so they do not use up a plain label that another
    // target could have.
    chooseNames(carried, manifest);
    for (const Target& t : carried) {
        std::string why;
        const std::string modulePath = (fs::path(folder) / (t.stem + ".so")).string();
        // A path as long as the limit is already too long; the longest one accepted is a character
        // shorter, as the message says.
        if (modulePath.size() >= kModulePathLimit) {
            skip(t, modulePath + " is longer than the module accepts (" + std::to_string(kModulePathLimit - 1) +
                        " characters): choose a shorter folder with --into");
            continue;
        }
        // Both files must be free, since a pair is written as a whole. The first obstacle found is
        // the one reported.
        for (const std::string& file : {t.stem + ".so", t.stem + ".cfg"}) {
            if (why.empty()) why = clashOf(folder, file, t, manifest, options.force);
        }
        if (!why.empty()) {
            skip(t, why);
            continue;
        }
        // The synth tries the pairs before a wrapper keeps them: one it refuses would be
        // left out by every instance, with the synth's message on the host's stderr only.
        if (const std::vector<ConfigurePair> pairs = configureOf(t); !pairs.empty()) {
            std::vector<ConfigureRefusal> refusals;
            // False means the trial itself did not work; the target is skipped but not counted as
            // refused. Pairs the synth turned down come back in refusals instead.
            if (!tryConfiguration(module, wrapperText(t, pairs), refusals, why)) {
                skip(t, why);
                continue;
            }
            placeRefusals(refusals, {}, pairs);
            for (const ConfigureRefusal& refusal : refusals) why += (why.empty() ? "" : "; ") + refusalText(refusal);
            if (!why.empty()) {
                skip(t, why);
                // Counted on top of skipped, so that the exit code can tell a refused value from
                // other reasons.
                refused++;
                continue;
            }
        }
        ready.push_back(&t);
    }

    // The folder is created only when there is something to put in it, and a dry run creates none.
    if (!options.dryRun && !ready.empty()) {
        fs::create_directories(folder, code);
        if (code) {
            return fail(kExitOutputError,
                        folder + ": cannot create the folder: " + code.message() + " (choose another with --into)");
        }
        if (!fs::is_directory(folder, code)) {
            return fail(kExitOutputError, folder +
                                              ": cannot create the folder: a file of that name is in the way "
                                              "(choose another with --into)");
        }
    }
    // Computed once for the loop, as each copy is made from the same module.
    const std::string moduleHash = fileHash(module);
    for (const Target* t : ready) {
        const fs::path modulePath = fs::path(folder) / (t->stem + ".so");
        const fs::path configPath = fs::path(folder) / (t->stem + ".cfg");
        const std::vector<ConfigurePair> pairs = configureOf(*t);
        const std::string text = wrapperText(*t, pairs);
        // A synth that plays nothing without its file is made as asked, with the next step.
        auto noteNeeded = [&] {
            // Says nothing if the synth needs no file or the pairs already give one. Otherwise it
            // prints the full command, with --into when it was used, so that repeating it updates
            // this same pair.
            const NeededFile* needed = neededFile(t->library, t->descriptor.label);
            if (needed == nullptr || hasNeededFile(*needed, pairs)) return;
            std::fprintf(stderr, "w6wrap: note: %s needs %s: w6wrap make %s%s --configure %s=FILE\n",
                         (t->stem + ".so").c_str(), needed->what,
                         makeTarget(t->library, t->descriptor.index, descriptorCounts[t->library]).c_str(),
                         options.into.empty() ? "" : (" --into " + folder).c_str(), needed->key);
        };
        // The dry run stops here, after the checks and the synth's own trial of the pairs, so it
        // reports the same skips as a real run over the same folder.
        if (options.dryRun) {
            std::printf("would make %s and %s for %s, a copy of %s\n", modulePath.string().c_str(),
                        configPath.filename().string().c_str(), describeTarget(*t).c_str(), module.c_str());
            noteNeeded();
            continue;
        }
        if (!replaceFile(modulePath.string(), module, {}, 0755, error) ||
            !replaceFile(configPath.string(), {}, text, 0644, error)) {
            std::string ignored;
            // The failed write is the error the user sees; a failure to save the manifest as well
            // is dropped.
            manifest.save(ignored);
            return fail(kExitOutputError, error);
        }
        // Records the hash of the module copied and of the text written. wrapStatus later compares
        // the module's hash with that of the current module to find copies that are out of date.
        ManifestEntry entry{t->stem + ".so",      t->stem + ".cfg",    t->library,
                            t->descriptor.index,  t->descriptor.label, t->descriptor.name,
                            absolutePath(module), moduleHash,          textHash(text)};
        manifest.put(entry);
        // Saved after each pair, so that if a later one fails, or the run is interrupted, the
        // wrappers already made are on record and can be cleaned.
        if (!manifest.save(error)) return fail(kExitOutputError, error);
        std::printf("made %s for %s\n", modulePath.string().c_str(), describeTarget(*t).c_str());
        // stdout may be buffered while notes go to stderr; flushing keeps the "made" line ahead of
        // its note when both go to the same place.
        std::fflush(stdout);
        noteNeeded();
    }
    if (skipped > 0) {
        // One refused --configure pair decides the code, even if other targets were skipped for
        // other reasons. With three made and two skipped, one of them refused, the message says
        // made 3, skipped 2 and the code is kExitConfigureRefused.
        return fail(refused > 0 ? kExitConfigureRefused : kExitFailed,
                    "make: " + std::string(options.dryRun ? "would make " : "made ") + std::to_string(ready.size()) +
                        ", skipped " + std::to_string(skipped));
    }
    return kExitOk;
}

namespace {

// One wrapper's state for status and clean.
struct PairState {
    bool moduleThere = false;
    bool configThere = false;
    bool moduleOurs = false;
    bool configOurs = false;
    // A file that is gone does not count as changed. If the .cfg was deleted and the module is
    // untouched, this is false: status calls the pair missing, and clean removes the module.
    bool changed() const { return (moduleThere && !moduleOurs) || (configThere && !configOurs); }
};

PairState pairState(const std::string& folder, const ManifestEntry& e) {
    PairState s;
    std::error_code code;
    // The link itself is tested, so a dangling link put in a wrapper's place is seen as present
    // and not as gone.
    s.moduleThere = fs::exists(fs::symlink_status(fs::path(folder) / e.module, code));
    s.configThere = fs::exists(fs::symlink_status(fs::path(folder) / e.config, code));
    s.moduleOurs = s.moduleThere && stillOurs(folder, e, e.module);
    s.configOurs = s.configThere && stillOurs(folder, e, e.config);
    return s;
}

// Always gives the index, whatever the library's number of descriptors, as only the manifest entry
// is at hand. Callers add --into and further options after it.
std::string remakeCommand(const ManifestEntry& e) {
    return "w6wrap make " + e.library + ":" + std::to_string(e.index);
}

}   // namespace

// Only reads and reports. The tests run from the user's own changes, over files that are gone, to
// a library or copy that is out of date, and the first that fits gives the state; a later problem
// shows once the earlier one is solved.
int wrapStatus(const WrapOptions& options) {
    const std::string folder = absolutePath(folderOf(options));
    Manifest manifest;
    std::string error;
    if (!manifest.load(folder, error)) return fail(kExitFailed, error);
    if (manifest.entries.empty()) {
        std::printf("no wrappers made by w6wrap in %s\n", folder.c_str());
        return kExitOk;
    }
    const std::string module = options.module.empty() ? options.defaultModule : options.module;
    std::error_code code;
    // Without a module to compare against, the hash stays empty and the test for an outdated copy
    // is passed over, while the other tests still run.
    const std::string moduleHash = module.empty() ? std::string() : fileHash(module);
    const auto moduleTime = module.empty() ? fs::file_time_type{} : fs::last_write_time(module, code);
    // Added to each suggested command, so that it acts on the folder being reported and not on the
    // default one.
    const std::string into = options.into.empty() ? std::string() : " --into " + folder;
    std::map<std::string, LibraryScan> scans;
    struct Row {
        std::string file;
        std::string synth;
        std::string state;
    };
    std::vector<Row> rows;
    int attention = 0;
    for (const ManifestEntry& e : manifest.entries) {
        const PairState pair = pairState(folder, e);
        std::string state = "ok";
        if (pair.changed()) {
            // When both files have changed, the .cfg is the one named.
            const std::string& which = pair.configThere && !pair.configOurs ? e.config : e.module;
            state = "changed: " + which + " changed since w6wrap made it (left alone; " + remakeCommand(e) + into +
                    " --force replaces it)";
        } else if (!pair.moduleThere || !pair.configThere) {
            const std::string gone = !pair.moduleThere && !pair.configThere ? "both files are"
                                     : !pair.moduleThere                    ? e.module + " is"
                                                                            : e.config + " is";
            state = "missing: " + gone + " gone (" + remakeCommand(e) + into + " makes it again, w6wrap clean" + into +
                    " forgets it)";
        } else if (!fs::is_regular_file(e.library, code)) {
            state = "stale: the library " + e.library + " is gone (w6wrap clean" + into + " removes the wrapper)";
        } else {
            // Each library is scanned once and the result kept, so several wrappers of one library
            // cost a single scan.
            if (scans.count(e.library) == 0) scans[e.library] = scanLibrary(e.library, false);
            const LibraryScan& scan = scans[e.library];
            if (!scan.ok) {
                state = "stale: the library cannot be read (" + scan.error + ")";
            } else if (e.index >= static_cast<int>(scan.descriptors.size())) {
                state = "stale: the library has no descriptor " + std::to_string(e.index) + " any more (w6wrap clean" +
                        into + " removes the wrapper)";
            } else if (!moduleHash.empty() && moduleHash != e.moduleHash) {
                // The differing hash alone makes the copy stale. The file times only choose the
                // wording: "is older than" when the copy's time is the earlier one, "differs from"
                // otherwise.
                const bool older = fs::last_write_time(fs::path(folder) / e.module, code) < moduleTime;
                state = std::string("stale: the copy ") + (older ? "is older than" : "differs from") + " " + module +
                        " (" + remakeCommand(e) + into + " updates it)";
            } else if (const NeededFile* needed = neededFile(e.library, e.label);
                       needed != nullptr &&
                       !hasNeededFile(*needed, readWrapperConfig((fs::path(folder) / e.module).string()).configure)) {
                // Judged by the .cfg as it is now, and only for a wrapper that passed the tests
                // above, since a stale one has to be made again first.
                state = "needs configure: silent without " + std::string(needed->what) + " (" + remakeCommand(e) +
                        into + " --configure " + needed->key + "=FILE)";
            }
        }
        // A single entry that is not ok makes the command return kExitFailed, so a script can test
        // the code without reading the table.
        if (state != "ok") attention++;
        rows.push_back({e.module, e.name.empty() ? e.label : e.name, state});
    }
    // The starting widths are minimums. The state comes last and is not padded, as it can be long.
    size_t fileWidth = 4;
    size_t synthWidth = 5;
    for (const Row& r : rows) {
        fileWidth = std::max(fileWidth, r.file.size());
        synthWidth = std::max(synthWidth, r.synth.size());
    }
    for (const Row& r : rows) {
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(fileWidth), r.file.c_str(), static_cast<int>(synthWidth),
                    r.synth.c_str(), r.state.c_str());
    }
    return attention == 0 ? kExitOk : kExitFailed;
}

// Removes each recorded pair that is unchanged, including wrappers that still work; it does not
// look at the library at all. Files the manifest does not know are not touched.
int wrapClean(const WrapOptions& options) {
    const std::string folder = absolutePath(folderOf(options));
    Manifest manifest;
    std::string error;
    if (!manifest.load(folder, error)) return fail(kExitFailed, error);
    if (manifest.entries.empty()) {
        std::printf("nothing to clean in %s\n", folder.c_str());
        return kExitOk;
    }
    std::error_code code;
    // Loops over a copy, because removeModule changes manifest.entries while the loop runs.
    const std::vector<ManifestEntry> entries = manifest.entries;
    for (const ManifestEntry& e : entries) {
        const PairState pair = pairState(folder, e);
        // A pair the user edited stays whole and stays on record: half a pair is of no use.
        if (pair.changed()) {
            const std::string& which = pair.configThere && !pair.configOurs ? e.config : e.module;
            std::printf("left %s and %s as they are: %s changed since w6wrap made it\n",
                        (fs::path(folder) / e.module).string().c_str(), e.config.c_str(), which.c_str());
            continue;
        }
        for (const std::string& file : {e.module, e.config}) {
            const fs::path path = fs::path(folder) / file;
            // A file that is already gone is passed over, so a pair with both files gone is simply
            // dropped from the manifest.
            if (!fs::exists(fs::symlink_status(path, code))) continue;
            if (options.dryRun) {
                std::printf("would remove %s\n", path.string().c_str());
            } else if (fs::remove(path, code)) {
                std::printf("removed %s\n", path.string().c_str());
            } else {
                // Stops with the entry still on record. If the module was removed and the .cfg was
                // not, the next run sees a pair with one file gone and can finish it.
                return fail(kExitOutputError, "cannot remove " + path.string());
            }
        }
        if (!options.dryRun) {
            manifest.removeModule(e.module);
            // Saved after each pair, so that a failure further on does not leave entries for files
            // already removed.
            if (!manifest.save(error)) return fail(kExitOutputError, error);
        }
    }
    return kExitOk;
}

// One module for every synth: no synth of its own, so nothing to choose, name or configure;
// a file in the way is replaced only when it is the same already or with --force.
int wrapMakeShell(const WrapOptions& options) {
    // Options that choose or set up a synth are refused instead of ignored. The pair made here is
    // not entered in the manifest, so status and clean do not know it.
    if (!options.targets.empty() || options.all || !options.name.empty() || !options.configure.empty())
        return fail(kExitBadArguments, "make --shell takes no LIBRARY, --all, --name or --configure");
    const std::string module = options.module.empty() ? options.defaultModule : options.module;
    std::error_code code;
    if (module.empty()) return fail(kExitMissingFile, "make: no installed w6dssi.so found; give --module PATH");
    if (!fs::exists(module, code)) return fail(kExitMissingFile, module + ": no such module");
    if (std::string why; !isVstModule(module, why)) return fail(kExitNotAModule, "--module " + why);
    const fs::path folder = absolutePath(folderOf(options));
    const fs::path shell = folder / kShellModule;
    const fs::path config = fs::path(shell).replace_extension(".cfg");
    // Each synth of the shell in a helper of its own, as in a copy made with --separate.
    const std::string text = "shell\n" + (options.separate ? separateText(module) : std::string());
    // Holds the hash of what is about to be written, so a file with the same content passes the
    // check below without --force and a repeated run succeeds.
    const struct {
        fs::path path;
        std::string hash;
    } files[] = {{shell, fileHash(module)}, {config, textHash(text)}};
    // Both files are checked before either is written, so a clash on the .cfg does not leave a new
    // module beside an old .cfg.
    for (const auto& f : files) {
        const fs::file_status status = fs::symlink_status(f.path, code);
        if (!fs::exists(status)) continue;
        // Comes before the test of --force, which therefore does not help against a link or a
        // folder of that name.
        if (!fs::is_regular_file(status))
            return fail(kExitFailed, f.path.string() + " is not a regular file (w6wrap never replaces one)");
        if (!options.force && fileHash(f.path.string()) != f.hash)
            return fail(kExitFailed, f.path.string() + " exists and differs; give --force to replace it");
    }
    if (options.dryRun) {
        std::printf("would make %s and %s: the shell of every synth on the DSSI path\n", shell.string().c_str(),
                    config.filename().string().c_str());
        return kExitOk;
    }
    std::string error;
    fs::create_directories(folder, code);
    if (!replaceFile(shell.string(), module, {}, 0755, error) || !replaceFile(config.string(), {}, text, 0644, error))
        return fail(kExitOutputError, error);
    std::printf("made %s: the shell of every synth on the DSSI path, for hosts that load shells\n",
                shell.string().c_str());
    return kExitOk;
}

}   // namespace w6tools
