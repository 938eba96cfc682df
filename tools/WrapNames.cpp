/*
 * Turns library paths, plug-in texts and KEY=VALUE arguments into file name stems, .cfg text and
 * hashes, keeping no state between calls. Checking and writing are separate steps:
 * configurablePath and parseConfigurePair refuse what a .cfg cannot carry, while configText and
 * configureText write what they are given without looking at it. A caller therefore has to run the
 * checks first. Both hash functions share the same constants and loop, so a file and a text with
 * equal bytes give equal results.
 */
#include "tools/WrapNames.h"

#include <algorithm>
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

// The zero padding fixes the width at 16 digits, so hashes compare as plain text; 24 bytes hold
// them and the terminator.
std::string hexText(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Nothing is escaped here: a double quote inside text would end the quoted part early, which is
// why configurablePath and parseConfigurePair refuse one.
std::string quotedIfBlank(const std::string& text) {
    return text.find(' ') != std::string::npos ? "\"" + text + "\"" : text;
}

}   // namespace

// Works in three steps: replace, strip the front, cut and strip the back. "../My  Synth!" first
// becomes ".._My_Synth_" and ends as "My_Synth".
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
    // Has to follow the cut, which can leave a '.', '_' or '-' at the new end. The first character
    // is already a letter or digit, so the search always finds one.
    stem.erase(stem.find_last_not_of("._-") + 1);
    return stem;
}

// Without a slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole text is the name.
// "/usr/lib/dssi/my synth.so" gives "my_synth".
std::string libraryStem(const std::string& libraryPath) {
    std::string name = libraryPath.substr(libraryPath.find_last_of('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
    return safeStem(name);
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Keeps one row of the edit table instead of all of it: before row i is filled, row[j] is the
// distance from the first i - 1 bytes of a to the first j of b. For "abc" and "ac" the row goes 0
// 1 2, 1 0 1, 2 1 1, 3 2 1, so the answer is 1.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // Saved before row[j] is overwritten, because the next column needs it as its
            // diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool validUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80             ? 1
                              : (lead & 0xE0) == 0xC0 ? 2
                              : (lead & 0xF0) == 0xE0 ? 3
                              : (lead & 0xF8) == 0xF0 ? 4
                                                      : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; k++) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past Unicode are not UTF-8.
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least is indexed by sequence length; C0 80 decodes to 0, below the 0x80 that two bytes
        // must reach, so it is refused.
        if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

bool configurablePath(const std::string& libraryPath, std::string& why) {
    for (unsigned char c : libraryPath) {
        if (c == '"') {
            why = "it holds a double quote, which the .cfg cannot carry";
            return false;
        }
        if (c < 0x20) {
            why = "it holds control bytes, which the .cfg cannot carry";
            return false;
        }
    }
    // The module reads any other byte; w6wrap's record (JSON) keeps UTF-8 only.
    if (!validUtf8(libraryPath)) {
        why = "it is not valid UTF-8, which w6wrap's record cannot keep";
        return false;
    }
    // Measured with the one-digit index 0, so the 8 bytes held back leave room for an index of up
    // to nine digits. Configure entries are not counted.
    if (configText(libraryPath, 0).size() > kConfigTextLimit - 8) {
        why = "it is too long for the " + std::to_string(kConfigTextLimit) + "-byte .cfg";
        return false;
    }
    return true;
}

bool parseConfigurePair(const std::string& text, ConfigurePair& pair, std::string& error) {
    const size_t equals = text.find('=');
    // The prefix is set up front so that each failure below only appends its reason; success
    // clears it again.
    error = "--configure " + text + ": ";
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        error += "expected KEY=VALUE, both not empty";
        return false;
    }
    // pair is filled before its parts are checked, so its contents count only when the result is
    // true. "load=/a=b" gives the key "load" and the value "/a=b".
    pair.key = text.substr(0, equals);
    pair.value = text.substr(equals + 1);
    for (unsigned char c : pair.key) {
        if (c <= 0x20 || c >= 0x7F || c == '"') {
            error += "the key must be printable ASCII without blanks or double quotes";
            return false;
        }
    }
    for (unsigned char c : pair.value) {
        if (c < 0x20 || c == '"') {
            error += "the value must hold no double quotes or control bytes (the .cfg cannot carry them)";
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
    // The last read usually comes up short and fails the stream, but gcount still tells how many
    // bytes arrived, so they are hashed before the loop ends.
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize n = in.gcount();
        for (std::streamsize i = 0; i < n; i++) hash = (hash ^ static_cast<unsigned char>(buffer[i])) * kFnvPrime;
    }
    return hexText(hash);
}

}   // namespace w6tools
