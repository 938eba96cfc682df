// The program and state requests between host threads and the audio thread: a triple buffer
// of W6_StateRequest (the host fills its slot and swaps it into the shared one, a newer
// request replacing one not yet taken; the audio thread swaps the shared one out), the request
// or MIDI program change held back while the library lock was taken, and a restored program
// the table does not list yet. Nothing allocated, nothing waited for. [host] posts (under the
// wrapper's state mutex), [audio] takes (or [host] while no block can run). Makes no DSSI call.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/W6_Plugin_Base.h"

// Table index of "no program" in a state chunk.
constexpr uint32_t W6_STATE_NO_PROGRAM = 0xFFFFFFFFu;
// Flag of the shared slot: it holds a request the audio thread has not taken.
constexpr uint32_t W6_REQUEST_FRESH = 4;

// A program change or a state restore for the audio thread to apply at the start of its
// next block, before the synth runs (select_program must never overlap run_synth).
struct W6_StateRequest {
    int32_t program;   // table index to select first; -1 none
    bool hasValues;
    uint64_t given[W6_MAX_PARAMETERS / 64];   // bit k: values[k] is to be set
    float values[W6_MAX_PARAMETERS];          // normalised, as the host holds them
    // The host's values when the request was made: one the host moves afterwards wins.
    uint32_t seen[W6_MAX_PARAMETERS];

    bool gives(int32_t k) const { return (given[k / 64] >> (k % 64) & 1u) != 0; }
    void give(int32_t k, float value) {
        values[k] = value;
        given[k / 64] |= uint64_t{1} << (k % 64);
    }
};

class W6_Requests {
public:
    W6_Requests() : sharedSlot(1), hostIndex(0), audioIndex(2), heldRequest(false), midiProgram(-1), unresolved(-1) {}

    // [host] The host's slot, emptied, with the count host values it now holds as seen.
    W6_StateRequest& hostSlot(const std::atomic<float>* hostValues, int32_t count);
    // [host] The host's slot becomes the shared one, for the audio thread's next block.
    void post();
    // [audio] (or [host] while no block runs) The newest request not yet applied (or the
    // one held back at the last block), or null.
    W6_StateRequest* take();
    // [audio] The library lock was taken: a fresh request is moved out of the host's way and
    // held for the next block.
    void hold();
    // [audio] Something waits: a fresh request, a held one or a held MIDI program change.
    bool waiting() const {
        return (sharedSlot.load(std::memory_order_relaxed) & W6_REQUEST_FRESH) != 0 || heldRequest || midiProgram >= 0;
    }
    // [audio] A request or a MIDI program change waits for the library lock.
    bool held() const { return heldRequest || midiProgram >= 0; }

    // [audio] A MIDI program change (table index) that found the library lock taken; the
    // held one, taken (-1 none).
    void holdProgram(int32_t tableIndex) { midiProgram = tableIndex; }
    int32_t takeHeldProgram() {
        const int32_t program = midiProgram;
        midiProgram = -1;
        return program;
    }

    // [host] Bank << 32 | program of a restored program not in the table yet; -1 none.
    // Looked up again once the list is read with the restored configure pairs.
    void setUnresolved(int64_t entry) { unresolved = entry; }
    int64_t takeUnresolved() {
        const int64_t entry = unresolved;
        unresolved = -1;
        return entry;
    }

private:
    W6_StateRequest slots[3];
    std::atomic<uint32_t> sharedSlot;   // slot index, | W6_REQUEST_FRESH when not yet taken
    uint32_t hostIndex;
    uint32_t audioIndex;
    bool heldRequest;   // [audio] the audio slot holds a request not applied yet
    int32_t midiProgram;
    int64_t unresolved;
};
