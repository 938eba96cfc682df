#include "plugin/W6_Tokenizer.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hosting/W6_DssiCatalog.h"
#include "support/W6_Text.h"

namespace {
constexpr char W6_CONFIG_EXT[] = ".cfg";
constexpr char W6_QUOTE = '"';
constexpr char W6_BLANK = ' ';
}   // namespace

W6_Tokenizer::W6_Tokenizer() : length(0), text(nullptr), tokens(sizeof(char*)) {}

W6_Tokenizer::~W6_Tokenizer() {
    free(text);
    tokens.destroy();
}

void W6_Tokenizer::tokenize(const char* source) {
    if (source == nullptr) source = "";
    size_t sourceLength = strlen(source);
    char* copy = static_cast<char*>(malloc(sourceLength + 1));
    free(text);
    text = copy;
    tokens.reset();
    length = 0;
    if (copy == nullptr) return;
    memcpy(copy, source, sourceLength + 1);
    length = static_cast<uint32_t>(sourceLength);

    bool quoted = false;
    for (uint32_t i = 0; i < length; ++i) {
        // Control bytes end a token, quotes or not; bytes from 0x80 up are content (UTF-8
        // paths, as Linux names folders such as /home/jürgen).
        if (static_cast<unsigned char>(text[i]) < 32) {
            text[i] = 0;
        } else if (text[i] == W6_BLANK && !quoted) {
            text[i] = 0;
        } else if (text[i] == W6_QUOTE) {
            text[i] = 0;
            quoted = !quoted;
        }
    }
    char before = 0;
    for (uint32_t j = 0; j < length; ++j) {
        if (text[j] != 0 && before == 0) {
            char* token = &text[j];
            if (!tokens.append(&token)) break;
        }
        before = text[j];
    }
}

bool W6_FormConfigPath(char* path, uint32_t size) {
    if (path == nullptr || size == 0) return false;
    if (path[0] == 0) return false;
    W6_StripFileExt(path);
    size_t stem = strlen(path);
    // sizeof counts the terminator, so the suffix needs 5 bytes: with size 256, a stem of 251
    // characters just fits and 252 is refused.
    if (stem + sizeof W6_CONFIG_EXT > size) {
        path[0] = 0;
        return false;
    }
    memcpy(path + stem, W6_CONFIG_EXT, sizeof W6_CONFIG_EXT);
    return true;
}

namespace {

// count: how many there are (a table indexed by key has this many entries).
enum class W6_ConfigKey {
    none,
    filename,
    index,
    channel,
    configure,
    process,
    helper,
    shell,
    exclude,
    folder,
    configureFor,
    count
};

struct W6_ConfigKeyName {
    const char* name;
    W6_ConfigKey key;
    uint32_t values;   // tokens the key takes after it
};

const W6_ConfigKeyName W6_CONFIG_KEYS[] = {
    {"filename", W6_ConfigKey::filename, 1},
    {"index", W6_ConfigKey::index, 1},
    {"channel", W6_ConfigKey::channel, 1},
    {"configure", W6_ConfigKey::configure, 2},
    {"process", W6_ConfigKey::process, 1},
    {"helper", W6_ConfigKey::helper, 1},
    // A shell's own (plugin/W6_Shell.h); W6_ScanConfig skips them with their values.
    {"shell", W6_ConfigKey::shell, 0},
    {"exclude", W6_ConfigKey::exclude, 1},
    {"folder", W6_ConfigKey::folder, 1},
    {"configure-for", W6_ConfigKey::configureFor, 3},
};

constexpr int32_t W6_CHANNEL_COUNT = 16;

// Calls visit(key, first value token) for every entry in text order, by one reading shared
// by every caller so that they can never disagree on what a text says; skipped(first, last)
// for each run of tokens that are no key, unfinished(key token) for a key without its values.
template <typename Visit, typename Skipped, typename Unfinished>
void walkConfig(const W6_Tokenizer& tokens, Visit visit, Skipped skipped, Unfinished unfinished) {
    uint32_t n = tokens.getCount();
    uint32_t j = 0;
    uint32_t runStart = 0;
    bool inRun = false;
    while (j < n) {
        const char* token = tokens.getToken(j);
        const W6_ConfigKeyName* found = nullptr;
        for (const auto& k : W6_CONFIG_KEYS)
            if (strcmp(token, k.name) == 0) found = &k;
        if (found == nullptr) {
            if (!inRun) runStart = j;
            inRun = true;
            ++j;
            continue;
        }
        if (inRun) skipped(runStart, j - 1);
        inRun = false;
        if (n - j - 1 < found->values) {   // a key without its values at the end is ignored
            unfinished(j);
            return;
        }
        visit(found->key, j + 1);
        j += 1 + found->values;
    }
    if (inRun) skipped(runStart, n - 1);
}

template <typename Visit>
void walkConfig(const W6_Tokenizer& tokens, Visit visit) {
    walkConfig(
        tokens, visit, [](uint32_t, uint32_t) {}, [](uint32_t) {});
}

// Only plain decimal 1..16 names a channel: "0", "-1", "1x" or "17" choose nothing.
int32_t parseChannel(const char* text) {
    int32_t value = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (!W6_IsDigit(*p)) return 0;
        value = value * 10 + (*p - '0');
        // Checked after every digit, so a long run of digits stops here before the value can
        // overflow. "16" passes as 1, then 16; "17" returns 0.
        if (value > W6_CHANNEL_COUNT) return 0;
    }
    return value;
}

}   // namespace

W6_Config::W6_Config()
    : libraryPath(""),
      descriptorIndex(0),
      channel(0),
      separate(false),
      helperPath(""),
      numConfigure(0),
      configure(nullptr) {}

W6_Config::~W6_Config() {
    free(configure);
}

void W6_ScanConfig(const W6_Tokenizer& tokens, W6_Config* config) {
    if (config == nullptr) return;
    free(config->configure);
    config->configure = nullptr;
    config->numConfigure = 0;
    config->libraryPath = "";
    config->descriptorIndex = 0;
    config->channel = 0;
    config->separate = false;
    config->helperPath = "";
    uint32_t pairs = 0;
    walkConfig(tokens, [&](W6_ConfigKey key, uint32_t) { pairs += key == W6_ConfigKey::configure; });
    if (pairs > 0) config->configure = static_cast<W6_ConfigurePair*>(malloc(pairs * sizeof(W6_ConfigurePair)));
    walkConfig(tokens, [&](W6_ConfigKey key, uint32_t v) {
        // "shell" takes no value: the token after it may be past the last.
        const char* value = v < tokens.getCount() ? tokens.getToken(v) : "";
        switch (key) {
        case W6_ConfigKey::filename:
            config->libraryPath = value;
            break;
        case W6_ConfigKey::index:
            config->descriptorIndex = W6_StringToInt(value);
            break;
        case W6_ConfigKey::channel:
            if (int32_t channel = parseChannel(value)) config->channel = channel;
            break;
        case W6_ConfigKey::process:
            if (strcmp(value, "separate") == 0) config->separate = true;
            if (strcmp(value, "shared") == 0) config->separate = false;
            break;
        case W6_ConfigKey::helper:
            config->helperPath = value;
            break;
        case W6_ConfigKey::configure:
            if (config->configure != nullptr)
                config->configure[config->numConfigure++] = W6_ConfigurePair{value, tokens.getToken(v + 1)};
            break;
        default:
            break;
        }
    });
}

uint32_t W6_ConfigKeyValues(const char* key) {
    for (const auto& k : W6_CONFIG_KEYS)
        if (key != nullptr && strcmp(key, k.name) == 0) return k.values;
    return 0;
}

namespace {

// What a shell's walk would make of a text's own lines (plugin/W6_Shell.h): whether the text
// makes a shell, and which libraries its path holds (listed at the first question, as the
// walk finds them: absolute folders only, nothing opened).
class W6_ShellLines {
public:
    explicit W6_ShellLines(const W6_Tokenizer& tokens) {
        walkConfig(tokens, [&](W6_ConfigKey key, uint32_t v) {
            if (key == W6_ConfigKey::shell && shellKey == UINT32_MAX) shellKey = v - 1;
            if (key == W6_ConfigKey::filename) filenameKey = v - 1;
            if (key == W6_ConfigKey::folder) folders.emplace_back(tokens.getToken(v));
        });
    }
    bool shell() const { return shellKey != UINT32_MAX && filenameKey == UINT32_MAX; }
    bool onPath(const std::string& library) {
        if (!listed) {
            std::vector<std::string> path;
            for (const std::vector<std::string>& part : {W6_DssiSearchPath(), folders})
                for (const std::string& folder : part)
                    if (folder[0] == '/') path.push_back(folder);
            libraries = W6_FindDssiLibraries(path);
            listed = true;
        }
        for (const std::string& file : libraries)
            if (W6_CatalogExclusionNames(W6_CatalogExclusion{library, -1}, file, -1)) return true;
        return false;
    }
    static bool isFolder(const char* path) {
        struct stat info {};
        return path[0] == '/' && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
    }

    uint32_t shellKey = UINT32_MAX;      // the first "shell"
    uint32_t filenameKey = UINT32_MAX;   // the last "filename"

private:
    std::vector<std::string> folders;
    std::vector<std::string> libraries;
    bool listed = false;
};

}   // namespace

uint32_t W6_ExplainConfig(const W6_Tokenizer& tokens, W6_ConfigItem* items, uint32_t capacity) {
    uint32_t count = 0;
    auto add = [&](W6_ConfigItemKind kind, uint32_t token, uint32_t other) {
        if (items != nullptr && count < capacity) items[count] = W6_ConfigItem{kind, token, other};
        ++count;
    };
    W6_ShellLines shell(tokens);
    auto explainShellLine = [&](W6_ConfigKey key, uint32_t keyToken, uint32_t v) {
        if (key == W6_ConfigKey::shell) {
            if (keyToken == shell.shellKey && !shell.shell())
                add(W6_ConfigItemKind::shellCopy, keyToken, shell.filenameKey);
            return;
        }
        // A copy of one synth reads none of them; told once, at "shell".
        if (!shell.shell()) return;
        const char* value = tokens.getToken(v);
        if (key == W6_ConfigKey::folder) {
            if (!W6_ShellLines::isFolder(value)) add(W6_ConfigItemKind::badFolder, keyToken, v);
            return;
        }
        W6_CatalogExclusion synth;
        if (!W6_ParseCatalogExclusion(value, &synth))
            add(W6_ConfigItemKind::badSynth, keyToken, v);
        else if (!shell.onPath(synth.library))
            add(W6_ConfigItemKind::noLibrary, keyToken, v);
    };
    // The key token of the entry each single-valued key last came from, to tell a repeat.
    uint32_t last[static_cast<int>(W6_ConfigKey::count)];
    for (uint32_t& entry : last) entry = UINT32_MAX;
    walkConfig(
        tokens,
        [&](W6_ConfigKey key, uint32_t v) {
            const uint32_t keyToken = v - 1;
            add(W6_ConfigItemKind::entry, keyToken, v);
            // A shell's keys repeat and replace nothing.
            if (key >= W6_ConfigKey::shell) {
                explainShellLine(key, keyToken, v);
                return;
            }
            const char* value = tokens.getToken(v);
            if (key == W6_ConfigKey::index) {
                const char* digits = value + (value[0] == '-' || value[0] == '+');
                bool plain = *digits != 0;
                for (const char* p = digits; *p != 0; ++p) plain = plain && W6_IsDigit(*p);
                if (!plain) add(W6_ConfigItemKind::badIndex, keyToken, v);
            }
            if (key == W6_ConfigKey::channel && parseChannel(value) == 0)
                add(W6_ConfigItemKind::badChannel, keyToken, v);
            if (key == W6_ConfigKey::configure) return;
            // A channel that was ignored replaces nothing.
            if (key == W6_ConfigKey::channel && parseChannel(value) == 0) return;
            uint32_t& previous = last[static_cast<int>(key)];
            if (previous != UINT32_MAX) add(W6_ConfigItemKind::replaced, previous, keyToken);
            previous = keyToken;
        },
        [&](uint32_t first, uint32_t lastSkipped) { add(W6_ConfigItemKind::notAKey, first, lastSkipped); },
        [&](uint32_t key) { add(W6_ConfigItemKind::noValue, key, key); });
    return count;
}

void W6_VisitConfig(const W6_Tokenizer& tokens, void (*visit)(void*, const char*, uint32_t), void* context) {
    if (visit == nullptr) return;
    walkConfig(tokens, [&](W6_ConfigKey key, uint32_t v) {
        for (const auto& k : W6_CONFIG_KEYS)
            if (k.key == key) visit(context, k.name, v);
    });
}

void W6_ScanConfigTokens(const W6_Tokenizer& tokens, const char** libraryPath, int32_t* descriptorIndex) {
    walkConfig(tokens, [&](W6_ConfigKey key, uint32_t v) {
        // Each output may be null when the caller does not want it. A later occurrence overwrites
        // an earlier one, matching the full scan.
        if (key == W6_ConfigKey::filename && libraryPath != nullptr) *libraryPath = tokens.getToken(v);
        if (key == W6_ConfigKey::index && descriptorIndex != nullptr)
            *descriptorIndex = W6_StringToInt(tokens.getToken(v));
    });
}
