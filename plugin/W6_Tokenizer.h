// The wrapper's configuration text: splitting into tokens, and the keys it knows.
#pragma once

#include <cstdint>

#include "framework/W6_Array.h"

// Splits a text into tokens separated by blanks (outside double quotes), double quotes and
// control bytes (below 0x20); every other byte, 0x80 and up included, is content. The
// tokens point into the tokenizer's own copy.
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
constexpr uint32_t W6_CONFIG_TEXT_SIZE = 4096;

// [host] Turns the module path held in path (capacity size) into the configuration path:
// cut at the last '.', ".cfg" appended. False, with path emptied, when the module path is
// empty or the result does not fit; the caller then has no configuration.
bool W6_FormConfigPath(char* path, uint32_t size);

// One "configure KEY VALUE" entry: both point into the tokenizer's text.
struct W6_ConfigurePair {
    const char* key;
    const char* value;
};

// What a configuration text says. The texts point into the tokenizer it was scanned from,
// which must outlive this and must not be tokenized again while it is in use.
struct W6_Config {
    W6_Config();
    ~W6_Config();
    W6_Config(const W6_Config&) = delete;
    W6_Config& operator=(const W6_Config&) = delete;

    const char* libraryPath;   // "filename": "" when absent
    int32_t descriptorIndex;   // "index": 0 when absent
    int32_t channel;           // "channel": 0 for every channel, else 1..16
    bool separate;             // "process separate": the synth in a helper process of its own
    const char* helperPath;    // "helper": the helper program w6wrap found; "" when absent
    uint32_t numConfigure;
    W6_ConfigurePair* configure;   // owned; the "configure" entries in file order
};

// [host] Fills config from the tokens, starting from the values for an empty text. Keys are
// whole, case-sensitive tokens, each taking the tokens after it: "filename PATH",
// "index N" (decimal), "channel N" (1..16, anything else leaves the channel as it was),
// "configure KEY VALUE" (every one kept, in order), "process separate" or "process shared"
// (anything else leaves it as it was), "helper PATH". For the single-valued keys the last
// occurrence wins; a key without all its tokens after it ends the scan. A shell's keys
// (plugin/W6_Shell.h) are passed over with their values; other tokens are skipped. When the
// pair list cannot be allocated it stays empty.
void W6_ScanConfig(const W6_Tokenizer& tokens, W6_Config* config);

// [host] Calls visit(context, key, index of its first value token) for every entry of the
// tokens in text order, as W6_ScanConfig reads them, a shell's keys included.
void W6_VisitConfig(const W6_Tokenizer& tokens, void (*visit)(void* context, const char* key, uint32_t firstValue),
                    void* context);

// [host] The library path and index of W6_ScanConfig, for callers that need no more. The
// outputs keep their values for keys that do not occur.
void W6_ScanConfigTokens(const W6_Tokenizer& tokens, const char** libraryPath, int32_t* descriptorIndex);

// [any] How many value tokens the key takes after it (0 for "shell"); 0 for a text that is
// no key.
uint32_t W6_ConfigKeyValues(const char* key);

// What W6_ScanConfig and a shell (W6_ScanShellConfig) made of each part of a text, for tools
// that explain a .cfg to its user; the module itself reports nothing (an entry it cannot use
// never stops a host's scan).
enum class W6_ConfigItemKind : uint8_t {
    entry,        // a key and its values: token is the key, other its first value ("shell" has none)
    notAKey,      // tokens from token to other that are no key: skipped
    noValue,      // the key at token lacks its values at the end of the text: ignored
    badIndex,     // "index" at token with a value (other) that is not plain decimal: read as far as digits go
    badChannel,   // "channel" at token with a value (other) outside plain 1..16: ignored
    replaced,     // the single-valued key at token is given again at other: the later one wins
    // A shell's lines (plugin/W6_Shell.h), looked at only when the text makes a shell:
    shellCopy,   // "shell" at token beside "filename" at other: a copy of that synth, the shell's lines ignored
    badSynth,    // "exclude" or "configure-for" at token whose LIBRARY[:INDEX] (other) cannot be read: ignored
    noLibrary,   // "exclude" or "configure-for" at token whose LIBRARY (other) is no library on the path
    badFolder,   // "folder" at token whose value (other) is no absolute path of a folder: adds nothing
};

struct W6_ConfigItem {
    W6_ConfigItemKind kind;
    uint32_t token;
    uint32_t other;
};

// [host] Writes up to capacity items in text order (entries and what was not taken as
// written) and answers how many there are; items may be null when capacity is 0. For a shell
// it looks at the folders and the DSSI path (as the shell's walk would, opening no library).
uint32_t W6_ExplainConfig(const W6_Tokenizer& tokens, W6_ConfigItem* items, uint32_t capacity);
