// Configuration text of any bytes through W6_Tokenizer and the key scans, compared with a
// plain reference reading of the same rules; and the input as a module path through the
// configuration path forming, in a buffer of any size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/W6_Tokenizer.h"
#include "support/W6_Text.h"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    fprintf(stderr, "w6fuzz: %s %s\n", what, detail.c_str());
    abort();
}

// Tokens by the rules: bytes from 0x21 up other than the quote are content, and so is the
// blank inside quotes; everything else separates, a quote also toggles quoting.
std::vector<std::string> referenceTokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    auto flush = [&] {
        if (!current.empty()) tokens.push_back(current);
        current.clear();
    };
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            flush();
        } else if (c == '"') {
            flush();
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            flush();
        } else {
            current.push_back(c);
        }
    }
    flush();
    return tokens;
}

int32_t referenceInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10u + uint32_t(text[i] - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

void checkTokens(const W6_Tokenizer& tokenizer, const std::string& source) {
    if (tokenizer.length != strlen(source.c_str())) finding("length", source);
    const std::vector<std::string> expected = referenceTokens(source.c_str());
    if (tokenizer.getCount() != expected.size()) finding("token count", source);
    const char* previous = nullptr;
    for (uint32_t k = 0; k < tokenizer.getCount(); ++k) {
        const char* token = tokenizer.getToken(k);
        // Inside the copy, at the start of a token, after the one before.
        if (token < tokenizer.text || token >= tokenizer.text + tokenizer.length)
            finding("token outside the text", source);
        if (token != tokenizer.text && token[-1] != 0) finding("token not at a token start", source);
        if (previous != nullptr && token <= previous) finding("tokens out of order", source);
        if (expected[k] != token) finding("token differs from the rules", source);
        previous = token;
    }
}

int32_t referenceChannel(const std::string& text, int32_t previous) {
    for (char c : text)
        if (c < '0' || c > '9') return previous;
    const size_t first = text.find_first_not_of('0');
    if (first == std::string::npos || text.size() - first > 2) return previous;
    const int value = std::stoi(text.substr(first));
    return value <= 16 ? value : previous;
}

void checkScan(const W6_Tokenizer& tokenizer, const std::string& source) {
    const std::vector<std::string> tokens = referenceTokens(source.c_str());
    std::string path;
    int32_t index = 0;
    int32_t channel = 0;
    bool separate = false;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t j = 0; j < tokens.size();) {
        const std::string& key = tokens[j];
        // A shell's keys take their values too ("shell" takes none: as a word that is no key).
        const bool oneValue = key == "filename" || key == "index" || key == "channel" || key == "exclude" ||
                              key == "folder" || key == "process" || key == "helper";
        const size_t values = key == "configure-for" ? 3 : key == "configure" ? 2 : oneValue ? 1 : 0;
        if (values == 0) {
            ++j;
            continue;
        }
        if (j + values >= tokens.size()) break;
        if (key == "filename") path = tokens[j + 1];
        if (key == "index") index = referenceInt(tokens[j + 1]);
        if (key == "channel") channel = referenceChannel(tokens[j + 1], channel);
        if (key == "configure") pairs.emplace_back(tokens[j + 1], tokens[j + 2]);
        if (key == "process" && tokens[j + 1] == "separate") separate = true;
        if (key == "process" && tokens[j + 1] == "shared") separate = false;
        j += 1 + values;
    }
    const char* libraryPath = "";
    int32_t descriptorIndex = 0;
    W6_ScanConfigTokens(tokenizer, &libraryPath, &descriptorIndex);
    if (path != libraryPath) finding("library path differs from the rules", source);
    if (index != descriptorIndex) finding("index differs from the rules", source);
    W6_Config config;
    W6_ScanConfig(tokenizer, &config);
    if (path != config.libraryPath) finding("configuration path differs from the rules", source);
    if (index != config.descriptorIndex) finding("configuration index differs from the rules", source);
    if (channel != config.channel) finding("channel differs from the rules", source);
    if (separate != config.separate) finding("process differs from the rules", source);
    if (pairs.size() != config.numConfigure) finding("configure count differs from the rules", source);
    for (uint32_t k = 0; k < config.numConfigure; ++k) {
        const W6_ConfigurePair& pair = config.configure[k];
        // Each text is one of the tokenizer's tokens, inside its copy.
        for (const char* t : {pair.key, pair.value})
            if (t < tokenizer.text || t >= tokenizer.text + tokenizer.length) finding("pair outside the text", source);
        if (pairs[k].first != pair.key || pairs[k].second != pair.value) finding("configure pair differs", source);
    }
}

void checkPath(const std::string& modulePath, uint32_t size) {
    std::vector<char> buffer(size > 0 ? size : 1, 'x');
    const size_t length = strlen(modulePath.c_str());
    if (size > 0) {
        size_t copied = std::min<size_t>(length, size - 1);
        memcpy(buffer.data(), modulePath.c_str(), copied);
        buffer[copied] = 0;
    }
    // Work on an exact-size heap copy so that a write past the buffer is reported.
    char* path = static_cast<char*>(malloc(buffer.size()));
    memcpy(path, buffer.data(), buffer.size());
    const bool formed = W6_FormConfigPath(path, size);
    if (formed) {
        const size_t n = strnlen(path, size);
        if (n >= size || n < 4 || strcmp(path + n - 4, ".cfg") != 0) finding("formed path", modulePath);
    } else if (size > 0 && path[0] != 0) {
        finding("refused path not emptied", modulePath);
    }
    free(path);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t pathSize = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    const std::string text = in.ConsumeRemainingBytesAsString();
    W6_Tokenizer tokenizer;
    // The module tokenizes a C text: the bytes up to the first zero.
    tokenizer.tokenize(text.c_str());
    checkTokens(tokenizer, text.c_str());
    checkScan(tokenizer, text.c_str());
    // A second tokenize replaces the first; tokens grow past the initial 16 and back.
    const std::string tail = text.substr(text.size() / 2);
    tokenizer.tokenize(tail.c_str());
    checkTokens(tokenizer, tail.c_str());
    checkPath(text, pathSize);
    return 0;
}
