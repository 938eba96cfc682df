// The wrapper's state chunk, written and read word by word (little-endian), every length
// checked against what is left. Layout after the framework's magic "W6CH" and version 2:
//   identity   uniqueId, label            (the LADSPA descriptor's UniqueID and Label)
//   program    table index, bank, program (index 0xFFFFFFFF: none)
//   values     count, then per value: port index, normalised value, port name
//   configure  count, then per pair: key, value
// A text is its byte count and its bytes, without a terminator.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t W6_STATE_VERSION = 2;
// A text in a chunk longer than this is taken for damage, not state.
constexpr uint32_t W6_STATE_TEXT_LIMIT = 1u << 24;

// [host] A growing byte buffer; a failed allocation marks it failed and stops writing.
class W6_StateWriter {
public:
    W6_StateWriter() = default;
    ~W6_StateWriter();
    W6_StateWriter(const W6_StateWriter&) = delete;
    W6_StateWriter& operator=(const W6_StateWriter&) = delete;

    void word(uint32_t value);
    void value(float value);
    void text(const char* text);
    // Bytes as they are, no count before them.
    void raw(const uint8_t* bytes, size_t size);
    bool failed() const { return broken; }
    // The bytes written; the writer keeps them until reset or destruction.
    const uint8_t* bytes() const { return data; }
    size_t size() const { return used; }
    void reset();

private:
    bool reserve(size_t more);
    uint8_t* data = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    bool broken = false;
};

// [host] Reads what a writer wrote; any read past the end marks the reader failed and
// answers zeros.
class W6_StateReader {
public:
    W6_StateReader(const uint8_t* bytes, size_t size) : at(bytes), left(size) {}
    uint32_t word();
    float value();
    // A text as pointer and length (not terminated); null length 0 on failure.
    const char* text(uint32_t* length);
    bool failed() const { return broken; }
    bool atEnd() const { return left == 0; }

private:
    const uint8_t* at;
    size_t left;
    bool broken = false;
};

// [any] True when the counted text equals the terminated one.
bool W6_StateTextIs(const char* text, uint32_t length, const char* other);
