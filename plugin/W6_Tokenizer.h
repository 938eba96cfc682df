// The wrapper's configuration text: splitting into tokens, and the two keys it knows.
#pragma once

#include <cstdint>

#include "framework/W6_Array.h"

// Splits a text into tokens separated by blanks (outside double quotes), double quotes and
// every byte outside 0x21..0x7F; the tokens point into the tokenizer's own copy.
class W6_Tokenizer {
public:
    W6_Tokenizer();
    ~W6_Tokenizer();
    W6_Tokenizer(const W6_Tokenizer&) = delete;
    W6_Tokenizer& operator=(const W6_Tokenizer&) = delete;

    // [host] Replaces the content with a split copy of source (null counts as empty). The
    // copy is taken first, so source may be a temporary buffer.
    void tokenize(const char* source);

    // [any] Number of tokens, and token k (k below the count).
    uint32_t getCount() const { return tokens.getCount(); }
    const char* getToken(uint32_t k) const { return tokens.pointerAt<char>(k); }

    uint32_t length;   // bytes in text, terminator not counted
    char* text;        // owned, split copy; null before the first tokenize
    W6_Array tokens;   // char* per token, in text order
};

// Room for the configuration path and the configuration text, terminator included.
constexpr uint32_t W6_CONFIG_PATH_SIZE = 256;
constexpr uint32_t W6_CONFIG_TEXT_SIZE = 256;

// [host] Turns the module path held in path (capacity size) into the configuration path:
// cut at the last '.', ".cfg" appended. False, with path emptied, when the module path is
// empty or the result does not fit; the caller then has no configuration.
bool W6_FormConfigPath(char* path, uint32_t size);

// [host] Scans the tokens for "filename" (library path) and "index" (decimal descriptor
// index); a key takes the token after it, the last occurrence wins, a key without a token
// after it is ignored. The outputs keep their values for keys that do not occur.
void W6_ScanConfigTokens(const W6_Tokenizer& tokens, const char** libraryPath, int32_t* descriptorIndex);
