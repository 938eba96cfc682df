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

void W6_ScanConfigTokens(const W6_Tokenizer& tokens, const char** libraryPath, int32_t* descriptorIndex) {
    uint32_t n = tokens.getCount();
    uint32_t j = 0;
    while (j < n) {
        const char* token = tokens.getToken(j);
        bool isPath = strcmp(token, "filename") == 0;
        bool isIndex = strcmp(token, "index") == 0;
        if (!isPath && !isIndex) {
            ++j;
            continue;
        }
        if (j + 1 >= n) break;   // a key as the last token is ignored
        const char* value = tokens.getToken(j + 1);
        if (isPath) {
            if (libraryPath != nullptr) *libraryPath = value;
        } else if (descriptorIndex != nullptr) {
            *descriptorIndex = W6_StringToInt(value);
        }
        j += 2;
    }
}
