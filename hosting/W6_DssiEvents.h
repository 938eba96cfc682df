// The MIDI stream of one hosted DSSI synth: the messages a host sends for a block, and how
// they reach the synth. DSSI wants time-ordered ALSA sequencer events per synth call,
// program changes as select_program between calls, and controllers that the synth maps to
// ports as port values; this queue orders, clamps, translates and cuts the block into the
// synth calls that give each of them its frame. Nothing here allocates, locks or logs.
#pragma once

#include <cstdint>

#include <dssi.h>

constexpr uint32_t W6_MAX_MIDI_EVENTS = 256;     // messages queued for one block
constexpr uint32_t W6_MAX_MIDI_MAPPINGS = 512;   // control inputs a controller may drive
constexpr uint32_t W6_MIDI_CHANNELS = 16;
constexpr uint32_t W6_MIDI_CONTROLLERS = 128;
constexpr int32_t W6_MIDI_PITCH_CENTRE = 8192;
// Release velocity of a note off made from a velocity-0 note on: MIDI's "no velocity".
constexpr uint8_t W6_MIDI_DEFAULT_VELOCITY = 64;

// Shape bits of W6_MidiMapping.
constexpr uint8_t W6_MAP_BOUNDED_BELOW = 0x01;
constexpr uint8_t W6_MAP_BOUNDED_ABOVE = 0x02;
constexpr uint8_t W6_MAP_LOGARITHMIC = 0x04;
constexpr uint8_t W6_MAP_INTEGER = 0x08;
constexpr uint8_t W6_MAP_TOGGLED = 0x10;

// One channel message as the host sent it.
struct W6_MidiMessage {
    uint32_t frame;   // offset into the block as sent; past the block is clamped later
    uint32_t order;   // arrival within the block: messages on one frame keep it
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

// How a controller value becomes the value of the control input it is mapped to.
struct W6_MidiMapping {
    uint32_t control;   // index among the control inputs
    float lower;
    float upper;
    uint8_t shape;   // W6_MAP_* bits from the port's range hint
};

// A control input's new value, set before a synth call.
struct W6_PortChange {
    uint32_t control;
    float value;
};

// One synth call's share of the block: select program (a program table index, -1 for
// none), then apply the changes in order, then run frames frames from start with the
// events handed out with the piece.
struct W6_MidiPiece {
    uint32_t start;
    uint32_t frames;
    int32_t program;
    const W6_PortChange* changes;
    uint32_t numChanges;
};

// Table index of (bank, program), or -1 when the synth does not offer it.
using W6_ProgramLookup = int32_t (*)(const void* context, uint32_t bank, uint32_t program);

// [any] A controller's 0..1 value as a port value, by the port's hints: logarithmic ports
// geometrically, integer ports rounded, toggled ports on from the middle up; a side without a
// bound counts in MIDI steps from the bound there is. Finite for any finite bounds.
float W6_MidiControllerValue(const W6_MidiMapping& mapping, float fraction);

class W6_MidiQueue {
public:
    // [host] Everything cleared.
    W6_MidiQueue();
    // [host] Keeps the zeros the storage already holds: for storage known to be zero-filled.
    struct ZeroFilled {};
    explicit W6_MidiQueue(ZeroFilled);

    // [host] 0 passes every channel; 1..16 only that one; anything else counts as 0.
    void setChannel(uint32_t channel);
    // [host] The list the synth reads (W6_MAX_MIDI_EVENTS entries): notes sent in order go
    // straight into it as they are queued, while nothing needs ordering, a cut or the
    // rules of a full queue. Null (the default) queues every message for the block.
    void setEventList(snd_seq_event_t* list);
    // [host] Forgets every controller mapping and the running state.
    void clearMappings();
    // [host] Maps the controllers of a get_midi_controller_for_port answer (DSSI_CC and/or
    // DSSI_NRPN bits) to mapping.control; bank select and unset answers map nothing. The
    // first mapping of a number wins. False when nothing was mapped.
    bool mapController(int32_t answer, const W6_MidiMapping& mapping);
    // [any] Whether any controller drives a port.
    bool mapsControllers() const { return numMappings > 0; }
    // [host] Bank and parameter selections back to their power-on state.
    void resetState();

    // [audio] Takes one message at frame offset (negative counts as 0). Status and data are
    // cut to their bytes here, and only here; data bytes above 127 count as 127. System
    // messages and other channels than the chosen one are not taken. When the queue is
    // full, a note off (or a velocity-0 note on, or an all-notes-off / all-sound-off
    // controller) takes the slot of the oldest controller of the block, else of its newest
    // note on; anything else that does not fit is dropped.
    // Inline: a host sends a message per note, and the usual one takes a few instructions.
    void queue(int32_t offset, uint32_t status, uint32_t data1, uint32_t data2) {
        queueEach(1, [&](int32_t, int32_t& o, uint32_t& s, uint32_t& d1, uint32_t& d2) {
            o = offset, s = status, d1 = data1, d2 = data2;
            return true;
        });
    }
    // [audio] queue() for n messages in turn: take(i, offset, status, data1, data2) fills in
    // message i, or answers false to skip it. A host's list goes through here in one pass.
    template <typename Take>
    void queueEach(int32_t n, Take take) {
        int32_t i = 0;
        while (i < n && directRoom != 0) i = queueListed(i, n, take);
        for (; i < n; ++i) {
            int32_t offset;
            uint32_t status, data1, data2;
            if (take(i, offset, status, data1, data2))
                queueMessage(offset > 0 ? static_cast<uint32_t>(offset) : 0, status, data1, data2);
        }
    }
    // [audio] Drops every queued message and an unfinished block.
    void clear();
    // [audio] Whether a block of frames takes the queue as it stands, in one synth call:
    // every message is in the event list already, on a frame of the block.
    bool listedFor(uint32_t frames) const { return directRoom != 0 && latestFrame < frames; }
    // [audio] After such a call: the list was played, the queue is empty (what else clear()
    // resets, only messages outside the list set).
    void takeListed() {
        count = 0;
        latestFrame = 0;
    }

    // [audio] Starts a block of frames (at least 1): orders the messages by frame (stable),
    // clamps those past the block to its last frame and hands them out through nextPiece in
    // pieces of at most maxPiece frames, cut also where a program is selected or a mapped
    // controller sets a port (unless splitAtActions is false: then those happen before the
    // first piece). lookup names the programs a program change may select.
    void beginBlock(uint32_t frames, uint32_t maxPiece, bool splitAtActions, W6_ProgramLookup lookup,
                    const void* context);
    // [audio] The next piece of the block and its events (ticks from the piece's start,
    // at most W6_MAX_MIDI_EVENTS written); false, with the queue empty, once the block is
    // done. piece.changes stay valid until the next call.
    bool nextPiece(W6_MidiPiece& piece, snd_seq_event_t* events, uint32_t& numEvents);
    // [any] Whether a begun block still has pieces to hand out.
    bool inBlock() const { return blockFrames != 0; }

    uint32_t count;   // messages queued
    W6_MidiMessage messages[W6_MAX_MIDI_EVENTS];

private:
    enum Outcome { PASS, DROP, STATE, PROGRAM, PORT };
    struct Resolved {
        Outcome outcome;
        int32_t index;   // program table index, or mapping index
        float fraction;
    };
    // Running state of one channel: bank select, the selected (N)RPN and its data entry.
    struct ChannelState {
        uint8_t bankMsb;
        uint8_t bankLsb;
        uint8_t nrpnMsb;
        uint8_t nrpnLsb;
        uint8_t dataMsb;
        bool nrpnSelected;
    };
    // What message does given the state before it, and the state after it.
    Resolved resolve(const W6_MidiMessage& message, const ChannelState* state) const;
    static void advance(ChannelState* state, const W6_MidiMessage& message);
    bool actsAt(uint32_t from) const;
    void consume(const W6_MidiMessage& message, uint32_t tick, W6_MidiPiece& piece, snd_seq_event_t* events,
                 uint32_t& numEvents);
    // Messages i.. of queueEach while they go straight into the list (in direct mode);
    // answers the next one to queue.
    template <typename Take>
    int32_t queueListed(int32_t i, int32_t n, Take& take) {
        // Kept in registers across the list: the events' byte stores could alias anything.
        uint32_t queued = count;
        uint32_t latest = latestFrame;
        snd_seq_event_t* next = directList + queued;
        for (; i < n; ++i) {
            int32_t offset;
            uint32_t status, data1, data2;
            if (!take(i, offset, status, data1, data2)) continue;
            const uint32_t frame = offset > 0 ? static_cast<uint32_t>(offset) : 0;   // not billions ahead
            const uint8_t type = directType[status & 0xFF];
            // A note in order, with data bytes as they should be, into a list that holds only
            // such notes: the synth's event at once.
            if ((static_cast<uint32_t>(queued < W6_MAX_MIDI_EVENTS) & static_cast<uint32_t>(frame >= latest) &
                 static_cast<uint32_t>(type != 0) & static_cast<uint32_t>(((data1 | data2) & ~0x7Fu) == 0)) == 0) {
                count = queued;
                latestFrame = latest;
                queueMessage(frame, status, data1, data2);
                return i + 1;
            }
            snd_seq_event_t& e = *next++;
            e = snd_seq_event_t{};   // tick time stamp, fixed length
            // DSSI forbids velocity-0 note ons; VST hosts send them as note offs.
            if (type == SND_SEQ_EVENT_NOTEON && data2 == 0) {
                e.type = SND_SEQ_EVENT_NOTEOFF;
                e.data.note.velocity = W6_MIDI_DEFAULT_VELOCITY;
            } else {
                e.type = type;
                e.data.note.velocity = static_cast<uint8_t>(data2);
            }
            e.time.tick = frame;
            e.data.note.channel = static_cast<unsigned char>(status & 0x0F);
            e.data.note.note = static_cast<uint8_t>(data1);
            ++queued;
            latest = frame;
        }
        count = queued;
        latestFrame = latest;
        return n;
    }
    bool makeRoom(uint32_t& slot);
    void queueMessage(uint32_t frame, uint32_t status, uint32_t data1, uint32_t data2);
    void queueWhenFull(uint32_t frame, uint32_t status, uint32_t data1, uint32_t data2);
    // The notes in the synth's list become messages, for the rest to be ordered with them.
    void unlist();
    void updateDirectStatus();
    // Notes whether a controller or program change may act: it then cuts the block.
    void noteAction(const W6_MidiMessage& message);
    static uint8_t dataByte(uint32_t value) {
        value &= 0xFF;
        return static_cast<uint8_t>(value > 0x7F ? 0x7F : value);
    }
    static void noteEvent(const W6_MidiMessage& message, uint32_t tick, snd_seq_event_t& e);
    int32_t findNrpn(uint32_t number) const;
    void endBlock();

    uint32_t channelFilter;   // 0, or the one channel (1..16) taken
    // While every message queued is in directList (no block begun, none that needs more):
    // W6_MAX_MIDI_EVENTS; else 0.
    uint32_t directRoom;
    snd_seq_event_t* directList;
    uint8_t directType[256];   // per status byte: the event of a note on a channel taken, 0 else
    bool listed;               // the block begun hands out directList as its one piece
    uint32_t arrivals;
    // Kept while queuing, so that the usual block (sent in order, nothing that cuts it) is
    // handed out without sorting, clamping or looking ahead for a cut.
    uint32_t latestFrame;     // the largest frame queued
    bool outOfOrder;          // some message came before one queued earlier
    bool mayAct;              // some message may select a program or set a port
    uint32_t controlCursor;   // slots below hold no controller that could give way
    uint32_t notesScanned;    // slots this many from the top hold no note on that could give way
    // The block being handed out.
    uint32_t blockFrames;
    uint32_t maxPieceFrames;
    uint32_t position;
    uint32_t cursor;
    bool split;
    W6_ProgramLookup programLookup;
    const void* lookupContext;
    W6_PortChange changes[W6_MAX_MIDI_EVENTS];
    // Mappings: by controller number, and NRPN numbers in a list.
    int16_t ccMapping[W6_MIDI_CONTROLLERS];   // index into mappings + 1; 0: not mapped
    uint32_t numMappings;
    W6_MidiMapping mappings[W6_MAX_MIDI_MAPPINGS];
    uint32_t numNrpns;
    uint16_t nrpnNumbers[W6_MAX_MIDI_MAPPINGS];
    uint16_t nrpnMappings[W6_MAX_MIDI_MAPPINGS];
    ChannelState channels[W6_MIDI_CHANNELS];
};
