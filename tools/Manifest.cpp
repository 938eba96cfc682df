#include "tools/Manifest.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/WrapNames.h"

namespace w6tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr int kManifestVersion = 1;
}

bool Manifest::load(const std::string& folder, std::string& error) {
    dir = folder;
    entries.clear();
    const fs::path file = fs::path(folder) / kManifestName;
    std::error_code ignored;
    if (!fs::exists(file, ignored)) return true;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const json j = json::parse(text.str(), nullptr, false);
    if (!in || !j.is_object() || j.value("version", 0) != kManifestVersion || !j.contains("entries") ||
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
    const fs::path temporary = fs::path(dir) / (std::string(kManifestName) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
        if (!out) {
            error = "cannot write " + temporary.string();
            return false;
        }
    }
    fs::rename(temporary, file, code);
    if (code) {
        error = "cannot write " + file.string() + ": " + code.message();
        return false;
    }
    return true;
}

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
    const std::string& recorded = fileName == entry.module ? entry.moduleHash : entry.configHash;
    return !recorded.empty() && fileHash(path) == recorded;
}

}   // namespace w6tools
