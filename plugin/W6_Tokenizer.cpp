#include "plugin/W6_Tokenizer.h"

#include <cstdlib>
#include <cstring>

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
        // Control bytes and every byte of a multi-byte character end a token, quotes or not.
        if (static_cast<signed char>(text[i]) < 32) {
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
    if (stem + sizeof W6_CONFIG_EXT > size) {
        path[0] = 0;
        return false;
    }
    memcpy(path + stem, W6_CONFIG_EXT, sizeof W6_CONFIG_EXT);
    return true;
}

namespace {

enum class W6_ConfigKey { none, filename, index, channel, configure, process, helper };

struct W6_ConfigKeyName {
    const char* name;
    W6_ConfigKey key;
    uint32_t values;   // tokens the key takes after it
};

const W6_ConfigKeyName W6_CONFIG_KEYS[] = {
    {"filename", W6_ConfigKey::filename, 1}, {"index", W6_ConfigKey::index, 1},
    {"channel", W6_ConfigKey::channel, 1},   {"configure", W6_ConfigKey::configure, 2},
    {"process", W6_ConfigKey::process, 1},   {"helper", W6_ConfigKey::helper, 1},
};

constexpr int32_t W6_CHANNEL_COUNT = 16;

// Calls visit(key, first value token) for every entry in text order, by one reading shared
// by every caller so that they can never disagree on what a text says.
template <typename Visit>
void walkConfig(const W6_Tokenizer& tokens, Visit visit) {
    uint32_t n = tokens.getCount();
    uint32_t j = 0;
    while (j < n) {
        const char* token = tokens.getToken(j);
        const W6_ConfigKeyName* found = nullptr;
        for (const auto& k : W6_CONFIG_KEYS)
            if (strcmp(token, k.name) == 0) found = &k;
        if (found == nullptr) {
            ++j;
            continue;
        }
        if (n - j - 1 < found->values) break;   // a key without its values at the end is ignored
        visit(found->key, j + 1);
        j += 1 + found->values;
    }
}

// Only plain decimal 1..16 names a channel: "0", "-1", "1x" or "17" choose nothing.
int32_t parseChannel(const char* text) {
    int32_t value = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (!W6_IsDigit(*p)) return 0;
        value = value * 10 + (*p - '0');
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
        const char* value = tokens.getToken(v);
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
        case W6_ConfigKey::none:
            break;
        }
    });
}

void W6_ScanConfigTokens(const W6_Tokenizer& tokens, const char** libraryPath, int32_t* descriptorIndex) {
    walkConfig(tokens, [&](W6_ConfigKey key, uint32_t v) {
        if (key == W6_ConfigKey::filename && libraryPath != nullptr) *libraryPath = tokens.getToken(v);
        if (key == W6_ConfigKey::index && descriptorIndex != nullptr)
            *descriptorIndex = W6_StringToInt(tokens.getToken(v));
    });
}
