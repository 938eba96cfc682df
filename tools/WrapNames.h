// Names and configuration texts of the wrapper copies w6wrap makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/W6_Tokenizer.h"

namespace w6tools {

// The module reads at most kConfigTextLimit bytes of its .cfg, and forms the .cfg's path in a
// buffer of kModulePathLimit bytes (terminator included).
constexpr size_t kConfigTextLimit = W6_CONFIG_TEXT_SIZE - 1;
constexpr size_t kModulePathLimit = W6_CONFIG_PATH_SIZE;
constexpr size_t kMaxStemLength = 64;

// A file name stem made from plug-in data: only [A-Za-z0-9._-] kept (every run of other
// bytes becomes one '_'), no leading or trailing '.', '_' or '-', at most kMaxStemLength
// characters; "" when nothing usable is left. A path in a label can therefore never leave
// the target folder.
std::string safeStem(const std::string& text);

// ASCII letters in lower case; and the number of one-byte edits between two texts, for
// "did you mean" answers.
std::string lowerCase(std::string text);
size_t editDistance(const std::string& a, const std::string& b);

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(const std::string& text);

// The library's file name without ".so", made safe.
std::string libraryStem(const std::string& libraryPath);

// Whether the module's tokenizer reads this library path back whole and w6wrap's record can
// keep it: valid UTF-8 without control bytes or double quotes (a path with blanks is
// quoted). Else false and why.
bool configurablePath(const std::string& libraryPath, std::string& why);

// One `configure KEY VALUE` entry of a .cfg: the synth receives it through DSSI's configure.
struct ConfigurePair {
    std::string key;
    std::string value;
};

// Parses "KEY=VALUE" (split at the first '='). Both must be carried by the module's
// tokenizer: the key printable ASCII without blanks or double quotes, the value without
// control bytes or double quotes (blanks allowed: it is then quoted; UTF-8 paths too);
// neither empty.
bool parseConfigurePair(const std::string& text, ConfigurePair& pair, std::string& error);

// One "configure KEY VALUE\n" line per pair, VALUE double-quoted when it holds a blank.
std::string configureText(const std::vector<ConfigurePair>& configure);

// "filename PATH\nindex N\n" and one "configure KEY VALUE\n" per pair; PATH and VALUE
// double-quoted when they hold a blank.
std::string configText(const std::string& libraryPath, int index, const std::vector<ConfigurePair>& configure = {});
// The .cfg entries that run the synth in a helper: "process separate", and the helper beside
// modulePath (the master copy the wrapper is made from) as the one to start.
std::string separateText(const std::string& modulePath);

// 64-bit FNV-1a of a file's bytes as 16 hex digits, "" when it cannot be read; and of a text.
std::string fileHash(const std::string& path);
std::string textHash(const std::string& text);

}   // namespace w6tools
