// Finding DSSI libraries on the DSSI path and reading their descriptors. Every library is
// opened in a child process, and every instance (needed for the programs) is made in a
// child of its own: a synth that crashes or hangs costs its own line, not the listing,
// and no synth is instantiated twice in one process (fluidsynth-dssi does not survive it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/WrapNames.h"

namespace w6tools {

constexpr double kScanTimeoutSeconds = 30.0;
constexpr int kMaxDescriptors = 1024;       // per library; more is taken as a broken library
constexpr int kMaxListedPrograms = 65536;   // per instance
constexpr size_t kMaxPluginText = 1024;     // bytes read of any text the plug-in hands out

struct DescriptorInfo {
    int index = 0;
    std::string label;
    std::string name;
    std::string maker;
    std::string copyright;
    uint64_t uniqueId = 0;
    int audioIn = 0;
    int audioOut = 0;
    int controlIn = 0;
    int controlOut = 0;
    bool runSynth = false;
    bool runMultipleSynths = false;
    bool configure = false;   // takes configure KEY VALUE (soundfonts, samples, banks)
    bool playable = false;    // the module can play it
    std::string unplayable;   // why not, when it cannot
    int programs = -1;        // -1: not read (or could not be read)
    std::vector<std::string> programNames;
    std::string programsError;   // why programs could not be read
};

constexpr const char* kNotDssiLibrary = "no dssi_descriptor: not a DSSI library";

struct LibraryScan {
    std::string path;
    bool ok = false;
    bool dssi = true;    // false: a shared library without dssi_descriptor
    std::string error;   // why the library could not be read
    std::vector<DescriptorInfo> descriptors;
};

// DSSI_PATH when set (colon-separated), else ~/.dssi, /usr/local/lib/dssi, /usr/lib/dssi,
// /usr/lib/x86_64-linux-gnu/dssi.
std::vector<std::string> dssiSearchPath();

// Every "*.so" file directly in the folders, folder by folder, names sorted; a file met
// twice (through links or a folder listed twice) counts once.
std::vector<std::string> findLibraries(const std::vector<std::string>& folders);

// Reads a library's descriptors; with programs, instantiates each descriptor once at
// 44100 Hz in a child of its own to read its programs, then cleans it up. Quiet: what the
// library prints while it loads is dropped; else it is shown on stderr, marked as its.
LibraryScan scanLibrary(const std::string& path, bool programs, bool quiet = true,
                        double timeoutSeconds = kScanTimeoutSeconds);

// A synth that plays nothing until configure hands it a file. No descriptor says so: the
// known ones, by library file name and label.
struct NeededFile {
    const char* library;   // file name
    const char* label;
    const char* what;   // "a soundfont"
    const char* key;    // the configure key that loads it
};
// The entry for this descriptor, or null.
const NeededFile* neededFile(const std::string& libraryPath, const std::string& label);
// Whether pairs hold the entry's key.
bool hasNeededFile(const NeededFile& needed, const std::vector<ConfigurePair>& pairs);

nlohmann::json toJson(const DescriptorInfo& info);
nlohmann::json toJson(const LibraryScan& scan);

}   // namespace w6tools
