// What the module and its helper process say to each other over the set-up channel
// (W6_RemoteChannel): the requests, each answered with the same type | W6_REMOTE_ANSWER and
// the same serial, an answer's first field a W6_RemoteStatus. Fields in order:
//
//   hello        -> protocol, the helper's pid
//   load         path, descriptor index -> slot, then the description (W6_RemotePutDescription)
//   instantiate  slot, rate -> per control input the synth's get_midi_controller_for_port
//   block        slot, shape (five u32), the memfd passed along -> (runs the slot's calls)
//   activate     slot, the host's block frames (0: not known; a group's latency follows it) ->
//   deactivate, cleanup, release   slot ->
//   configure    slot, key, value -> the synth's answer (a text or null)
//   programs     slot -> count, then bank, program, name of each
//   select       slot, bank, program -> the control inputs' values after it
//   end          -> (the helper then exits)
//   engine       slot -> 1 when an instance made now would start the engine its group
//                shares in the helper (W6_DssiGroup.h), else 0
//
// A slot is one instance in the helper (members of a run_multiple_synths group share a
// helper: W6_RemoteHelper.h). The library's instantiation- and control-class calls are made on the
// helper's one request thread, under the library lock; each slot's calls run on a thread of
// its own, woken through its block (W6_RemoteBlock).
#pragma once

#include <cstdint>

#include "hosting/W6_Library.h"
#include "hosting/W6_RemoteChannel.h"

class W6_Dssi;

// Bumped whenever a request or answer changes: a helper of another build answers hello with
// its own, and the module uses it no further.
constexpr uint32_t W6_REMOTE_PROTOCOL = 3;
constexpr uint32_t W6_REMOTE_ANSWER = 0x80000000u;
// Instances one helper holds.
constexpr uint32_t W6_REMOTE_MAX_SLOTS = 64;

enum W6_RemoteRequest : uint32_t {
    W6_REMOTE_HELLO = 1,
    W6_REMOTE_LOAD,
    W6_REMOTE_INSTANTIATE,
    W6_REMOTE_BLOCK,
    W6_REMOTE_ACTIVATE,
    W6_REMOTE_DEACTIVATE,
    W6_REMOTE_CLEANUP,
    W6_REMOTE_RELEASE,
    W6_REMOTE_CONFIGURE,
    W6_REMOTE_PROGRAMS,
    W6_REMOTE_SELECT,
    W6_REMOTE_END,
    W6_REMOTE_ENGINE,
};

enum W6_RemoteStatus : uint32_t {
    W6_REMOTE_OK = 0,
    W6_REMOTE_REFUSED,   // a request the helper could not carry out (no such slot, no instance, ...)
    W6_REMOTE_UNKNOWN,   // a request type it does not know
};

// Bits of W6_RemoteDescription::calls: the functions the descriptor offers.
constexpr uint32_t W6_REMOTE_CALL_CONFIGURE = 1u << 0;
constexpr uint32_t W6_REMOTE_CALL_GET_PROGRAM = 1u << 1;
constexpr uint32_t W6_REMOTE_CALL_SELECT_PROGRAM = 1u << 2;
constexpr uint32_t W6_REMOTE_CALL_MIDI_CONTROLLER = 1u << 3;
constexpr uint32_t W6_REMOTE_CALL_RUN_SYNTH = 1u << 4;
constexpr uint32_t W6_REMOTE_CALL_RUN_SYNTH_ADDING = 1u << 5;
constexpr uint32_t W6_REMOTE_CALL_RUN_MULTIPLE = 1u << 6;
constexpr uint32_t W6_REMOTE_CALL_RUN_MULTIPLE_ADDING = 1u << 7;

// Why a load found nothing to play.
enum class W6_RemoteMissing : uint32_t {
    none,
    library,      // the library did not load (failure says why)
    notDssi,      // no DSSI entry point
    descriptor,   // no descriptor at the index
};

// One port as the helper's port table has it.
struct W6_RemotePort {
    const char* name;
    uint32_t flags;   // W6_PORT_* bits
    int32_t hint;     // the LADSPA range hint's descriptor bits
    float defaultValue;
    float lowerBound;
    float upperBound;
};

// The synth as a load in the helper found it. Its texts lie in the message it was read from,
// which it keeps.
struct W6_RemoteDescription {
    W6_RemoteDescription() = default;
    ~W6_RemoteDescription();
    W6_RemoteDescription(const W6_RemoteDescription&) = delete;
    W6_RemoteDescription& operator=(const W6_RemoteDescription&) = delete;

    W6_RemoteMissing missing = W6_RemoteMissing::library;
    W6_LoadFailure failure = W6_LoadFailure::none;
    bool playable = false;   // W6_DssiCanPlay
    bool grouped = false;    // played through an instance group (run_multiple_synths only)
    uint32_t dssiVersion = 0;
    uint32_t calls = 0;
    uint32_t uniqueId = 0;
    uint32_t properties = 0;
    const char* label = nullptr;
    const char* name = nullptr;
    const char* maker = nullptr;
    const char* copyright = nullptr;
    const char* libraryPath = nullptr;   // as the helper's loader resolved it; null if unknown
    uint32_t numPorts = 0;
    W6_RemotePort* ports = nullptr;   // numPorts entries (at most W6_MAX_PORTS)

    W6_RemoteMessage text;   // the answer the above was read from
};

// [host] The slot's library and descriptor as a load answer (after the status and slot).
void W6_RemotePutDescription(W6_RemoteMessage& message, W6_Dssi& dssi, W6_RemoteMissing missing);
// [host] Reads a description from the rest of description.text; false when it is not one
// (counts past the limits, a field missing, bytes left over).
bool W6_RemoteReadDescription(W6_RemoteDescription& description);
