#include "tools/Wrap.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "tools/DssiScan.h"
#include "tools/Manifest.h"
#include "tools/ModuleLoader.h"
#include "tools/WrapNames.h"

namespace w6tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModuleFile = "w6dssi.so";
constexpr size_t kListedProgramNames = 8;   // names shown per descriptor without --verbose

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "w6wrap: %s\n", message.c_str());
    return code;
}

std::string folderOf(const WrapOptions& options) {
    return options.into.empty() ? defaultWrapFolder() : options.into;
}

std::string absolutePath(const std::string& path) {
    std::error_code code;
    fs::path absolute = fs::absolute(path, code);
    return (code ? fs::path(path) : absolute).lexically_normal().string();
}

struct Target {
    std::string library;   // absolute
    DescriptorInfo descriptor;
    std::string stem;   // chosen file name stem
};

// LIBRARY[:INDEX]: a path, or a file name looked up on the DSSI path ("hexter" finds
// hexter.so). The index is split off only when what follows the last ':' is a number.
bool resolveTarget(const std::string& text, std::string& library, int& index, std::string& error) {
    index = -1;
    std::string name = text;
    const size_t colon = text.find_last_of(':');
    if (colon != std::string::npos && colon + 1 < text.size() &&
        text.find_first_not_of("0123456789", colon + 1) == std::string::npos && text.size() - colon <= 7) {
        name = text.substr(0, colon);
        index = std::atoi(text.c_str() + colon + 1);
    }
    std::error_code code;
    if (name.find('/') != std::string::npos) {
        if (!fs::is_regular_file(name, code)) {
            error = name + ": no such library";
            return false;
        }
        library = absolutePath(name);
        return true;
    }
    for (const std::string& folder : dssiSearchPath()) {
        for (const std::string& candidate : {name, name + ".so"}) {
            const fs::path path = fs::path(folder) / candidate;
            if (fs::is_regular_file(path, code)) {
                library = absolutePath(path.string());
                return true;
            }
        }
    }
    error = name + ": not found on the DSSI path (give a path, or set DSSI_PATH)";
    return false;
}

bool nameTaken(const std::string& stem, const std::set<std::string>& planned, const Manifest& manifest,
               const std::string& library, int index) {
    if (planned.count(stem) != 0) return true;
    const ManifestEntry* other = manifest.findFile(stem + ".so");
    return other != nullptr && (other->library != library || other->index != index);
}

// The stem of each target: the label made safe; a label met before (in this run or in an
// earlier one) gets the library's name added, then the index, then a number.
void chooseNames(std::vector<Target>& targets, const Manifest& manifest) {
    std::set<std::string> planned;
    for (Target& t : targets) {
        if (const ManifestEntry* made = manifest.findDescriptor(t.library, t.descriptor.index)) {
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

// Writes content through a temporary file in the same folder and a rename: a host that
// has the old copy mapped keeps its old file, and a scan never sees half a module.
bool writeReplacing(const fs::path& target, const std::string& sourceFile, const std::string& text, mode_t mode,
                    std::string& error) {
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".w6wrap-tmp");
    std::error_code code;
    if (!sourceFile.empty()) {
        fs::copy_file(sourceFile, temporary, fs::copy_options::overwrite_existing, code);
    } else {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) code = std::make_error_code(std::errc::io_error);
    }
    if (!code) fs::permissions(temporary, static_cast<fs::perms>(mode), code);
    if (!code) fs::rename(temporary, target, code);
    if (code) {
        error = "cannot write " + target.string() + ": " + code.message();
        fs::remove(temporary, code);
        return false;
    }
    return true;
}

std::string describeTarget(const Target& t) {
    return t.library + " index " + std::to_string(t.descriptor.index) + " (" + t.descriptor.name + ")";
}

}   // namespace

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
        const fs::path installed = (self.parent_path() / ".." / "lib" / "w6dssi" / kModuleFile).lexically_normal();
        if (fs::is_regular_file(installed, code)) return installed.string();
    }
    if (!fallback.empty() && fs::is_regular_file(fallback, code)) return fallback;
    return {};
}

// ---------------------------------------------------------------------------------------

int wrapList(const WrapOptions& options) {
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
            if (d.programs >= 0) {
                std::printf("     programs: %d", d.programs);
                const size_t shown =
                    options.verbose ? d.programNames.size() : std::min(d.programNames.size(), kListedProgramNames);
                for (size_t i = 0; i < shown; i++) std::printf("%s%s", i == 0 ? ": " : ", ", d.programNames[i].c_str());
                if (shown < d.programNames.size()) std::printf(", ...");
                std::printf("\n");
            } else {
                std::printf("     programs: unknown (%s)\n", d.programsError.c_str());
            }
            if (!d.runSynth) std::printf("     no run_synth: stays silent through the wrapper\n");
        }
    }
    if (options.json) std::printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return kExitOk;
}

int wrapMake(const WrapOptions& options) {
    if (options.targets.empty() && !options.all) {
        return fail(kExitBadArguments, "make: name libraries (LIBRARY[:INDEX]) or give --all");
    }
    const std::string module = options.module.empty() ? options.defaultModule : options.module;
    std::error_code code;
    if (module.empty()) return fail(kExitMissingFile, "make: no installed w6dssi.so found; give --module PATH");
    if (!fs::is_regular_file(module, code)) return fail(kExitMissingFile, module + ": no such module");
    const std::string folder = absolutePath(folderOf(options));

    // What to make: explicit targets first, then --all, each descriptor once.
    std::vector<Target> targets;
    std::set<std::pair<std::string, int>> chosen;
    auto add = [&](const std::string& library, const DescriptorInfo& d) {
        if (chosen.insert({library, d.index}).second) targets.push_back(Target{library, d, {}});
    };
    for (const std::string& text : options.targets) {
        std::string library;
        std::string error;
        int index = -1;
        if (!resolveTarget(text, library, index, error)) return fail(kExitMissingFile, error);
        const LibraryScan scan = scanLibrary(library, false);
        if (!scan.ok) return fail(kExitNotAModule, library + ": " + scan.error);
        if (scan.descriptors.empty()) return fail(kExitNotAModule, library + ": has no DSSI descriptors");
        if (index >= static_cast<int>(scan.descriptors.size())) {
            return fail(kExitBadArguments, text + ": " + library + " has " + std::to_string(scan.descriptors.size()) +
                                               " descriptors (0.." + std::to_string(scan.descriptors.size() - 1) + ")");
        }
        for (const DescriptorInfo& d : scan.descriptors) {
            if (index >= 0 && d.index != index) continue;
            if (!d.runSynth) {
                std::fprintf(stderr, "w6wrap: note: %s index %d has no run_synth; the wrapper keeps it silent\n",
                             library.c_str(), d.index);
            }
            add(library, d);
        }
    }
    if (options.all) {
        for (const std::string& library : findLibraries(dssiSearchPath())) {
            const LibraryScan scan = scanLibrary(absolutePath(library), false);
            if (!scan.ok) {
                std::fprintf(stderr, "w6wrap: skipped %s: %s\n", library.c_str(), scan.error.c_str());
                continue;
            }
            for (const DescriptorInfo& d : scan.descriptors) {
                // --all is for synths to play: a descriptor the wrapper cannot play is left out.
                if (!d.runSynth) {
                    std::fprintf(stderr, "w6wrap: skipped %s index %d (%s): no run_synth, it would stay silent\n",
                                 library.c_str(), d.index, d.label.c_str());
                    continue;
                }
                add(absolutePath(library), d);
            }
        }
    }
    if (targets.empty()) return fail(kExitFailed, "make: nothing to wrap");

    Manifest manifest;
    std::string error;
    if (!manifest.load(folder, error)) return fail(kExitFailed, error);
    chooseNames(targets, manifest);

    // Every problem is found before anything is written.
    bool refused = false;
    for (const Target& t : targets) {
        std::string why;
        if (!configurablePath(t.library, why)) {
            std::fprintf(stderr, "w6wrap: cannot wrap %s: %s\n", t.library.c_str(), why.c_str());
            refused = true;
        }
        const std::string modulePath = (fs::path(folder) / (t.stem + ".so")).string();
        if (modulePath.size() > kModulePathLimit) {
            std::fprintf(stderr, "w6wrap: %s: the path is longer than the module accepts (%zu characters)\n",
                         modulePath.c_str(), kModulePathLimit);
            refused = true;
        }
        for (const std::string& file : {t.stem + ".so", t.stem + ".cfg"}) {
            const fs::path path = fs::path(folder) / file;
            if (!fs::exists(fs::symlink_status(path, code))) continue;
            const ManifestEntry* made = manifest.findFile(file);
            if (made != nullptr && stillOurs(folder, *made, file)) continue;
            if (options.force && fs::is_regular_file(fs::symlink_status(path, code))) continue;
            std::fprintf(stderr, "w6wrap: %s exists and w6wrap did not make it%s\n", path.string().c_str(),
                         options.force ? " (not a regular file: not replaced even with --force)"
                                       : "; use --force to replace it");
            refused = true;
        }
    }
    if (refused) return fail(kExitFailed, "make: nothing written");

    if (!options.dryRun) {
        fs::create_directories(folder, code);
        if (code || !fs::is_directory(folder, code))
            return fail(kExitOutputError, folder + ": cannot create the folder");
    }
    const std::string moduleHash = fileHash(module);
    for (const Target& t : targets) {
        const fs::path modulePath = fs::path(folder) / (t.stem + ".so");
        const fs::path configPath = fs::path(folder) / (t.stem + ".cfg");
        const std::string text = configText(t.library, t.descriptor.index);
        if (options.dryRun) {
            std::printf("would make %s and %s for %s\n", modulePath.string().c_str(),
                        configPath.filename().string().c_str(), describeTarget(t).c_str());
            continue;
        }
        if (!writeReplacing(modulePath, module, {}, 0755, error) ||
            !writeReplacing(configPath, {}, text, 0644, error)) {
            manifest.save(error);
            return fail(kExitOutputError, error);
        }
        ManifestEntry entry{t.stem + ".so",    t.stem + ".cfg",      t.library,  t.descriptor.index, t.descriptor.label,
                            t.descriptor.name, absolutePath(module), moduleHash, textHash(text)};
        manifest.put(entry);
        if (!manifest.save(error)) return fail(kExitOutputError, error);
        std::printf("made %s for %s\n", modulePath.string().c_str(), describeTarget(t).c_str());
    }
    return kExitOk;
}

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
    const std::string moduleHash = module.empty() ? std::string() : fileHash(module);
    const auto moduleTime = module.empty() ? fs::file_time_type{} : fs::last_write_time(module, code);
    std::map<std::string, LibraryScan> scans;
    int attention = 0;
    for (const ManifestEntry& e : manifest.entries) {
        const fs::path copy = fs::path(folder) / e.module;
        std::string state = "ok";
        if (!fs::exists(fs::symlink_status(copy, code))) {
            state = "missing: the module copy is gone";
        } else if (!stillOurs(folder, e, e.module) || !stillOurs(folder, e, e.config)) {
            state = "changed since w6wrap made it (left alone)";
        } else if (!fs::is_regular_file(e.library, code)) {
            state = "stale: the library " + e.library + " is gone";
        } else {
            if (scans.count(e.library) == 0) scans[e.library] = scanLibrary(e.library, false);
            const LibraryScan& scan = scans[e.library];
            if (!scan.ok) {
                state = "stale: the library cannot be read (" + scan.error + ")";
            } else if (e.index >= static_cast<int>(scan.descriptors.size())) {
                state = "stale: the library has no descriptor " + std::to_string(e.index) + " any more";
            } else if (!moduleHash.empty() && moduleHash != e.moduleHash) {
                const bool older = fs::last_write_time(copy, code) < moduleTime;
                state = std::string("stale: the copy ") + (older ? "is older than" : "differs from") + " " + module +
                        " (run w6wrap make again)";
            }
        }
        if (state != "ok") attention++;
        std::printf("%-24s %-40s %s\n", e.module.c_str(), (e.name.empty() ? e.label : e.name).c_str(), state.c_str());
    }
    return attention == 0 ? kExitOk : kExitFailed;
}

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
    const std::vector<ManifestEntry> entries = manifest.entries;
    for (const ManifestEntry& e : entries) {
        for (const std::string& file : {e.module, e.config}) {
            const fs::path path = fs::path(folder) / file;
            if (!fs::exists(fs::symlink_status(path, code))) continue;
            if (!stillOurs(folder, e, file)) {
                std::printf("left %s alone: changed since w6wrap made it\n", path.string().c_str());
                continue;
            }
            if (options.dryRun) {
                std::printf("would remove %s\n", path.string().c_str());
            } else if (fs::remove(path, code)) {
                std::printf("removed %s\n", path.string().c_str());
            } else {
                return fail(kExitOutputError, "cannot remove " + path.string());
            }
        }
        if (!options.dryRun) {
            manifest.removeModule(e.module);
            if (!manifest.save(error)) return fail(kExitOutputError, error);
        }
    }
    return kExitOk;
}

}   // namespace w6tools
