// The record w6wrap keeps in every folder it writes to: which files it made there, for
// which library and descriptor, and a hash of what it wrote, so that status, clean and
// make touch only files that are still the ones it made.
#pragma once

#include <string>
#include <vector>

namespace w6tools {

constexpr const char* kManifestName = ".w6wrap-manifest.json";

struct ManifestEntry {
    std::string module;    // file name of the module copy inside the folder
    std::string config;    // file name of its .cfg
    std::string library;   // absolute library path written into the .cfg
    int index = 0;
    std::string label;
    std::string name;     // the synth's name, for status
    std::string source;   // the module the copy was made from
    std::string moduleHash;
    std::string configHash;
};

class Manifest {
public:
    // Reads folder/kManifestName; a missing file is an empty manifest. False (and error)
    // when the file exists but cannot be read as one.
    bool load(const std::string& folder, std::string& error);
    // Writes it through a temporary file and a rename; removes it when empty.
    bool save(std::string& error) const;

    const std::string& folder() const { return dir; }
    std::vector<ManifestEntry> entries;

    const ManifestEntry* findFile(const std::string& fileName) const;
    const ManifestEntry* findDescriptor(const std::string& library, int index) const;
    void put(const ManifestEntry& entry);   // replaces the entry with the same module file
    void removeModule(const std::string& moduleFile);

private:
    std::string dir;
};

// Whether folder/fileName still holds what the entry recorded for it.
bool stillOurs(const std::string& folder, const ManifestEntry& entry, const std::string& fileName);

}   // namespace w6tools
