// The state chunk codec on its own: the bytes it writes (the layout saved projects hold), and
// what reading a chunk back takes or refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/W6_Plugin_Vst.h"
#include "plugin/W6_StateChunk.h"

namespace {

// Shifting by 0, 8, 16 and 24 puts the low byte first whatever the machine's own byte order: 1234
// (0x4D2) becomes D2 04 00 00.
void word(std::vector<uint8_t>& out, uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}
// The byte length goes first and the terminating NUL is left out, so "load" takes 4 + 4 = 8 bytes.
void text(std::vector<uint8_t>& out, const char* value) {
    word(out, static_cast<uint32_t>(strlen(value)));
    out.insert(out.end(), value, value + strlen(value));
}
// The float's bit pattern is copied unrounded and sent through word() for the same byte order:
// 0.25f (0x3E800000) becomes 00 00 80 3E.
void real(std::vector<uint8_t>& out, float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    word(out, bits);
}

// Order matters: written() pairs these by position with its values, so cutoff holds 0.25 and
// resonance 0.75.
const W6_ChunkControl controls[] = {{3, "cutoff"}, {5, "resonance"}};

// The bytes are copied out because the writer is a local that ends with this call. The check is an
// EXPECT, since gtest's ASSERT macros need a function returning void.
std::vector<uint8_t> written(const W6_ConfigureStore& pairs) {
    std::atomic<float> values[2] = {0.25f, 0.75f};
    W6_StateWriter out;
    EXPECT_TRUE(W6_WriteStateChunk(out, 1234, "synth", W6_ChunkProgram{1, 2, 7}, controls, values, 2, pairs));
    return std::vector<uint8_t>(out.bytes(), out.bytes() + out.size());
}

TEST(StateChunk, WritesTheSavedLayout) {
    W6_ConfigureStore pairs;
    pairs.set("load", "/a.sf2");
    std::vector<uint8_t> expected;
    word(expected, W6_CHUNK_MAGIC);
    word(expected, W6_STATE_VERSION);
    word(expected, 1234);
    text(expected, "synth");
    word(expected, 1);
    word(expected, 2);
    word(expected, 7);
    // The control count, followed by port, value and name for each control.
    word(expected, 2);
    word(expected, 3);
    real(expected, 0.25f);
    text(expected, "cutoff");
    word(expected, 5);
    real(expected, 0.75f);
    text(expected, "resonance");
    word(expected, 1);
    text(expected, "load");
    text(expected, "/a.sf2");
    EXPECT_EQ(written(pairs), expected);
}

TEST(StateChunk, ReadsBackValuesProgramAndPairs) {
    W6_ConfigureStore pairs;
    pairs.set("load", "/a.sf2");
    const std::vector<uint8_t> chunk = written(pairs);
    ASSERT_TRUE(W6_IsCurrentStateChunk(chunk.data(), chunk.size()));
    W6_StateRequest request{};
    W6_StateChunkRead read;
    ASSERT_TRUE(W6_ReadStateChunk(chunk.data(), chunk.size(), 1234, "synth", controls, 2, request, read));
    EXPECT_EQ(read.bank, 2u);
    EXPECT_EQ(read.number, 7u);
    EXPECT_TRUE(request.hasValues);
    // Values are indexed by position in the caller's control table, not by the port numbers 3 and
    // 5.
    ASSERT_TRUE(request.gives(0) && request.gives(1));
    EXPECT_EQ(request.values[0], 0.25f);
    EXPECT_EQ(request.values[1], 0.75f);
    ASSERT_EQ(read.numPairs, 1u);
    const char* key;
    const char* value;
    uint32_t keyLength = 0, valueLength = 0;
    ASSERT_TRUE(W6_NextStatePair(read, &key, &keyLength, &value, &valueLength));
    // The text is built from pointer and length, so the test doesn't rely on a NUL after it in the
    // chunk.
    EXPECT_EQ(std::string(key, keyLength), "load");
    EXPECT_EQ(std::string(value, valueLength), "/a.sf2");
}

// A synth upgrade that moved or added ports keeps the user's values, found by name.
TEST(StateChunk, MovedPortsAreMatchedByName) {
    W6_ConfigureStore pairs;
    const std::vector<uint8_t> chunk = written(pairs);
    // Resonance moves from port 5 to 9 and from position 1 to 0. Cutoff keeps port 3 but is now at
    // position 2, so matching by position would give wrong values.
    const W6_ChunkControl moved[] = {{9, "resonance"}, {4, "new"}, {3, "cutoff"}};
    W6_StateRequest request{};
    W6_StateChunkRead read;
    ASSERT_TRUE(W6_ReadStateChunk(chunk.data(), chunk.size(), 1234, "synth", moved, 3, request, read));
    EXPECT_EQ(request.values[0], 0.75f);
    // The chunk has no "new", so that position is reported as not given.
    EXPECT_FALSE(request.gives(1));
    EXPECT_EQ(request.values[2], 0.25f);
}

TEST(StateChunk, RefusesOtherSynthsDamageAndStrangers) {
    W6_ConfigureStore pairs;
    pairs.set("k", "v");
    const std::vector<uint8_t> chunk = written(pairs);
    std::vector<uint8_t> longer = chunk;
    longer.push_back(0);
    // The lost byte is the "v" of the last pair, whose length word still says 1.
    std::vector<uint8_t> shorter(chunk.begin(), chunk.end() - 1);
    // Two entries, as many as were saved, so a differing count can't be the cause of the refusal.
    const W6_ChunkControl strangers[] = {{1, "other"}, {2, "names"}};
    struct RefusedCase {
        const char* what;
        const std::vector<uint8_t>* bytes;
        uint32_t id;
        const char* label;
        const W6_ChunkControl* controls;
    };
    // Each row changes one argument of a call that would otherwise be accepted.
    const RefusedCase cases[] = {
        {"another id", &chunk, 999, "synth", controls},
        {"another label", &chunk, 1234, "synthesizer", controls},
        {"a byte past the end", &longer, 1234, "synth", controls},
        {"cut short", &shorter, 1234, "synth", controls},
        {"no value matches", &chunk, 1234, "synth", strangers},
    };
    for (const auto& c : cases) {
        W6_StateRequest request{};
        W6_StateChunkRead read;
        EXPECT_FALSE(W6_ReadStateChunk(c.bytes->data(), c.bytes->size(), c.id, c.label, c.controls, 2, request, read))
            << c.what;
    }
    // Four bytes hold the magic word but no version.
    EXPECT_FALSE(W6_IsCurrentStateChunk(chunk.data(), 4));
}

}   // namespace
