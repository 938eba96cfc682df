/*
 * Writes a synth's state as one chunk and reads it back in the same field order, so a change to
 * one side needs the same change in the other. W6_ReadStateChunk puts the values into a request
 * and leaves a reader standing at the first configure pair, which W6_NextStatePair then advances
 * pair by pair.
 */
#include "plugin/W6_StateChunk.h"

#include "framework/W6_Plugin_Vst.h"

bool W6_WriteStateChunk(W6_StateWriter& out, uint32_t uniqueId, const char* label, const W6_ChunkProgram& program,
                        const W6_ChunkControl* controls, const std::atomic<float>* values, int32_t count,
                        const W6_ConfigureStore& pairs) {
    out.reset();
    out.word(W6_CHUNK_MAGIC);
    out.word(W6_STATE_VERSION);
    out.word(uniqueId);
    out.text(label != nullptr ? label : "");
    out.word(program.index);
    out.word(program.bank);
    out.word(program.number);
    out.word(static_cast<uint32_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        out.word(controls[i].port);
        out.value(values[i].load(std::memory_order_relaxed));
        out.text(controls[i].name);
    }
    out.word(pairs.count());
    for (uint32_t k = 0; k < pairs.count(); ++k) {
        out.text(pairs.key(k));
        out.text(pairs.value(k));
    }
    // A failed write stops the later ones, so this one test covers the whole chunk.
    return !out.failed();
}

bool W6_IsCurrentStateChunk(const uint8_t* bytes, size_t size) {
    W6_StateReader header(bytes, size);
    return header.word() == W6_CHUNK_MAGIC && header.word() == W6_STATE_VERSION && !header.failed();
}

// Expects request.given to be cleared, as hostSlot leaves it, because the match by name skips
// parameters already given.
bool W6_ReadStateChunk(const uint8_t* bytes, size_t size, uint32_t uniqueId, const char* label,
                       const W6_ChunkControl* controls, int32_t count, W6_StateRequest& request,
                       W6_StateChunkRead& read) {
    W6_StateReader in(bytes, size);
    // Magic and version are stepped over unchecked; W6_IsCurrentStateChunk is the test for them.
    in.word();
    in.word();
    uint32_t savedId = in.word();
    uint32_t labelLength = 0;
    const char* savedLabel = in.text(&labelLength);
    if (in.failed()) return false;
    // A chunk of another synth is refused, whatever its counts.
    if (savedId != uniqueId || !W6_StateTextIs(savedLabel, labelLength, label != nullptr ? label : "")) return false;
    in.word();   // the table index: the bank and program say which program it was
    read.bank = in.word();
    read.number = in.word();
    request.hasValues = true;
    uint32_t saved = in.word();
    uint32_t matched = 0;
    // A damaged, huge count ends at the first read past the end.
    for (uint32_t e = 0; e < saved && !in.failed(); ++e) {
        uint32_t port = in.word();
        float value = in.value();
        uint32_t nameLength = 0;
        const char* name = in.text(&nameLength);
        if (in.failed()) break;
        int32_t found = -1;
        for (int32_t i = 0; i < count && found < 0; ++i)
            if (controls[i].port == port && W6_StateTextIs(name, nameLength, controls[i].name)) found = i;
        // A "Gain" saved at port 5 and now at port 7 is found here. Of two parameters sharing a
        // name, the second saved value takes the one still free.
        for (int32_t i = 0; i < count && found < 0; ++i)
            if (!request.gives(i) && W6_StateTextIs(name, nameLength, controls[i].name)) found = i;
        if (found < 0) continue;
        request.give(found, value);
        ++matched;
    }
    read.numPairs = in.word();
    // A chunk with no saved values passes; one with three of which none matched is refused.
    if (in.failed() || (saved > 0 && matched == 0)) return false;
    // Nothing changes unless the whole chunk reads, to its last byte.
    W6_StateReader check = in;
    // The dry run uses a copy, so in still stands at the first pair when it is handed to
    // read.pairs.
    for (uint32_t k = 0; k < read.numPairs && !check.failed(); ++k) {
        uint32_t length = 0;
        check.text(&length);
        check.text(&length);
    }
    if (check.failed() || !check.atEnd()) return false;
    read.pairs = in;
    return true;
}

bool W6_NextStatePair(W6_StateChunkRead& read, const char** key, uint32_t* keyLength, const char** value,
                      uint32_t* valueLength) {
    *key = read.pairs.text(keyLength);
    *value = read.pairs.text(valueLength);
    // An empty text has length 0 but a non-null pointer, so it counts as read. A call after the
    // last pair runs past the end and answers false.
    return !read.pairs.failed() && *key != nullptr && *value != nullptr;
}
