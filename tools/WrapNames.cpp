#include "tools/WrapNames.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace w6tools {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

bool safeCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::string hexText(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string quotedIfBlank(const std::string& text) {
    return text.find(' ') != std::string::npos ? "\"" + text + "\"" : text;
}

}   // namespace

std::string safeStem(const std::string& text) {
    std::string stem;
    for (char c : text) {
        const char kept = safeCharacter(c) ? c : '_';
        if (kept == '_' && !stem.empty() && stem.back() == '_') continue;   // one '_' per run
        stem += kept;
    }
    // No hidden file, nothing that reads as an option, no "." or "..".
    const size_t start = stem.find_first_not_of("._-");
    if (start == std::string::npos) return {};
    stem = stem.substr(start);
    if (stem.size() > kMaxStemLength) stem.resize(kMaxStemLength);
    stem.erase(stem.find_last_not_of("._-") + 1);
    return stem;
}

std::string libraryStem(const std::string& libraryPath) {
    std::string name = libraryPath.substr(libraryPath.find_last_of('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
    return safeStem(name);
}

bool configurablePath(const std::string& libraryPath, std::string& why) {
    for (unsigned char c : libraryPath) {
        if (c == '"') {
            why = "it holds a double quote, which the .cfg cannot carry";
            return false;
        }
        if (c < 0x20 || c >= 0x7F) {
            why = "it holds control or non-ASCII bytes, which the .cfg cannot carry";
            return false;
        }
    }
    if (configText(libraryPath, 0).size() > kConfigTextLimit - 8) {
        why = "it is too long for the " + std::to_string(kConfigTextLimit) + "-byte .cfg";
        return false;
    }
    return true;
}

bool parseConfigurePair(const std::string& text, ConfigurePair& pair, std::string& error) {
    const size_t equals = text.find('=');
    error = "--configure " + text + ": ";
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        error += "expected KEY=VALUE, both not empty";
        return false;
    }
    pair.key = text.substr(0, equals);
    pair.value = text.substr(equals + 1);
    for (unsigned char c : pair.key) {
        if (c <= 0x20 || c >= 0x7F || c == '"') {
            error += "the key must be printable ASCII without blanks or double quotes";
            return false;
        }
    }
    for (unsigned char c : pair.value) {
        if (c < 0x20 || c >= 0x7F || c == '"') {
            error += "the value must be printable ASCII without double quotes (the .cfg cannot carry others)";
            return false;
        }
    }
    if (pair.value.find_first_not_of(' ') == std::string::npos) {
        error += "the value is only blanks";
        return false;
    }
    error.clear();
    return true;
}

std::string configureText(const std::vector<ConfigurePair>& configure) {
    std::string text;
    for (const ConfigurePair& pair : configure)
        text += "configure " + pair.key + " " + quotedIfBlank(pair.value) + "\n";
    return text;
}

std::string configText(const std::string& libraryPath, int index, const std::vector<ConfigurePair>& configure) {
    return "filename " + quotedIfBlank(libraryPath) + "\nindex " + std::to_string(index) + "\n" +
           configureText(configure);
}

std::string separateText(const std::string& modulePath) {
    const std::string helper = (std::filesystem::path(modulePath).parent_path() / "w6dssi-helper").string();
    return "process separate\nhelper " + quotedIfBlank(helper) + "\n";
}

std::string textHash(const std::string& text) {
    uint64_t hash = kFnvOffset;
    for (unsigned char c : text) hash = (hash ^ c) * kFnvPrime;
    return hexText(hash);
}

std::string fileHash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    uint64_t hash = kFnvOffset;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize n = in.gcount();
        for (std::streamsize i = 0; i < n; i++) hash = (hash ^ static_cast<unsigned char>(buffer[i])) * kFnvPrime;
    }
    return hexText(hash);
}

}   // namespace w6tools
