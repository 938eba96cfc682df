// The wrapper's state chunk (format in W6_State.h): writing it from the instance's identity,
// program, values and configure pairs, and reading one back into a request, its values
// matched to this synth's parameters by port and name. Owns nothing past a call. [host]
// only. Makes no DSSI call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "plugin/W6_ConfigureStore.h"
#include "plugin/W6_Requests.h"
#include "plugin/W6_State.h"

// A parameter's control port as a chunk names it.
struct W6_ChunkControl {
    uint32_t port;
    const char* name;
};

// The program a chunk names: its table index (W6_STATE_NO_PROGRAM: none), bank and number.
struct W6_ChunkProgram {
    uint32_t index;
    uint32_t bank;
    uint32_t number;
};

// [host] The chunk of a synth (uniqueId, label) into out, emptied first: program, the count
// parameters' ports, values and names, every configure pair. False when it could not be made.
bool W6_WriteStateChunk(W6_StateWriter& out, uint32_t uniqueId, const char* label, const W6_ChunkProgram& program,
                        const W6_ChunkControl* controls, const std::atomic<float>* values, int32_t count,
                        const W6_ConfigureStore& pairs);

// [host] The chunk starts as one of the current format (else it is an earlier one).
bool W6_IsCurrentStateChunk(const uint8_t* bytes, size_t size);

// What a chunk read leaves for the caller: the program's bank and number (the table index
// is not trusted: the list may differ), and its configure pairs still to read.
struct W6_StateChunkRead {
    uint32_t bank = 0;
    uint32_t number = 0;
    uint32_t numPairs = 0;
    W6_StateReader pairs{nullptr, 0};
};

// [host] A chunk of the current format of this synth (uniqueId, label; any counts) into
// request's values, each matched to one of the count parameters by port while that port
// still has the saved name, else by name (a synth upgrade that added or moved ports keeps
// the user's patch). False, request's values then meaningless, for another synth's chunk,
// one whose values match no parameter, or one that does not read to its last byte.
bool W6_ReadStateChunk(const uint8_t* bytes, size_t size, uint32_t uniqueId, const char* label,
                       const W6_ChunkControl* controls, int32_t count, W6_StateRequest& request,
                       W6_StateChunkRead& read);
// [host] The next configure pair of a chunk read (texts not terminated); false when none
// could be read.
bool W6_NextStatePair(W6_StateChunkRead& read, const char** key, uint32_t* keyLength, const char** value,
                      uint32_t* valueLength);
