/*
 * Reads, searches and writes back the JSON record of the files made in one folder. load fills
 * entries from disk and remembers the folder, callers change the list in memory through put and
 * removeModule, and nothing reaches the disk until save writes the whole list to that same folder.
 * stillOurs stands apart from the list: it compares a file's present content with the hash in its
 * entry, which tells whether the file has changed since.
 */
#include "tools/Manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tools/SafeFile.h"
#include "tools/WrapNames.h"

namespace w6tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr int kManifestVersion = 1;
}

// A false return leaves entries empty, so save must not follow it: with no entries it deletes the
// very file that could not be read.
bool Manifest::load(const std::string& folder, std::string& error) {
    dir = folder;
    entries.clear();
    const fs::path file = fs::path(folder) / kManifestName;
    std::error_code ignored;
    // symlink_status looks at the link itself, so even a dangling link counts as present and is
    // refused rather than taken as an empty record.
    const fs::file_status status = fs::symlink_status(file, ignored);
    if (!fs::exists(status)) return true;
    // The record is read only as the file w6wrap wrote: never through a link.
    std::string text;
    // O_NOFOLLOW covers a link put there between the check above and this open.
    const int fd = fs::is_regular_file(status) ? open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    bool read = fd >= 0;
    for (char buffer[65536]; fd >= 0;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
    // Parses without exceptions: broken or empty text gives a discarded value, which fails the
    // is_object test below.
    const json j = json::parse(text, nullptr, false);
    if (!read || !j.is_object() || j.value("version", 0) != kManifestVersion || !j.contains("entries") ||
        !j["entries"].is_array()) {
        error = file.string() + " cannot be read as w6wrap's record; move it away to start afresh";
        return false;
    }
    for (const json& e : j["entries"]) {
        if (!e.is_object()) continue;
        ManifestEntry entry;
        entry.module = e.value("module", "");
        entry.config = e.value("config", "");
        entry.library = e.value("library", "");
        entry.index = e.value("index", 0);
        entry.label = e.value("label", "");
        entry.name = e.value("name", "");
        entry.source = e.value("source", "");
        entry.moduleHash = e.value("moduleHash", "");
        entry.configHash = e.value("configHash", "");
        // Names that are not plain file names in this folder are never ours to touch.
        if (entry.module.empty() || entry.module != fs::path(entry.module).filename().string() ||
            entry.config != fs::path(entry.config).filename().string() || entry.module[0] == '.') {
            continue;
        }
        entries.push_back(entry);
    }
    return true;
}

bool Manifest::save(std::string& error) const {
    const fs::path file = fs::path(dir) / kManifestName;
    std::error_code code;
    if (entries.empty()) {
        fs::remove(file, code);
        return true;
    }
    json list = json::array();
    for (const ManifestEntry& e : entries) {
        list.push_back({{"module", e.module},
                        {"config", e.config},
                        {"library", e.library},
                        {"index", e.index},
                        {"label", e.label},
                        {"name", e.name},
                        {"source", e.source},
                        {"moduleHash", e.moduleHash},
                        {"configHash", e.configHash}});
    }
    const json j{{"tool", "w6wrap"}, {"version", kManifestVersion}, {"entries", list}};
    // The replace handler matters for paths and names that are not valid UTF-8, on which dump
    // would otherwise throw.
    return replaceFile(file.string(), {}, j.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0644, error);
}

// The pointer goes into entries and may be stale once put or removeModule changes the list.
const ManifestEntry* Manifest::findFile(const std::string& fileName) const {
    for (const ManifestEntry& e : entries) {
        if (e.module == fileName || e.config == fileName) return &e;
    }
    return nullptr;
}

const ManifestEntry* Manifest::findDescriptor(const std::string& library, int index) const {
    for (const ManifestEntry& e : entries) {
        if (e.library == library && e.index == index) return &e;
    }
    return nullptr;
}

void Manifest::put(const ManifestEntry& entry) {
    for (ManifestEntry& e : entries) {
        if (e.module == entry.module) {
            e = entry;
            return;
        }
    }
    entries.push_back(entry);
}

void Manifest::removeModule(const std::string& moduleFile) {
    std::erase_if(entries, [&moduleFile](const ManifestEntry& e) { return e.module == moduleFile; });
}

bool stillOurs(const std::string& folder, const ManifestEntry& entry, const std::string& fileName) {
    const std::string path = (fs::path(folder) / fileName).string();
    std::error_code code;
    if (!fs::is_regular_file(fs::symlink_status(path, code))) return false;
    // Any name other than the module's is measured against the config hash; an entry without a
    // recorded hash claims nothing.
    const std::string& recorded = fileName == entry.module ? entry.moduleHash : entry.configHash;
    return !recorded.empty() && fileHash(path) == recorded;
}

}   // namespace w6tools
