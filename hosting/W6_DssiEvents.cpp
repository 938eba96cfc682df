#include "hosting/W6_DssiEvents.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t MIDI_NOTE_OFF = 0x80;
constexpr uint32_t MIDI_NOTE_ON = 0x90;
constexpr uint32_t MIDI_KEY_PRESSURE = 0xA0;
constexpr uint32_t MIDI_CONTROL_CHANGE = 0xB0;
constexpr uint32_t MIDI_PROGRAM_CHANGE = 0xC0;
constexpr uint32_t MIDI_CHANNEL_PRESSURE = 0xD0;
constexpr uint32_t MIDI_PITCH_BEND = 0xE0;

constexpr uint8_t CC_BANK_MSB = 0;
constexpr uint8_t CC_DATA_MSB = 6;
constexpr uint8_t CC_BANK_LSB = 32;
constexpr uint8_t CC_DATA_LSB = 38;
constexpr uint8_t CC_NRPN_LSB = 98;
constexpr uint8_t CC_NRPN_MSB = 99;
constexpr uint8_t CC_RPN_LSB = 100;
constexpr uint8_t CC_RPN_MSB = 101;
constexpr uint8_t CC_ALL_SOUND_OFF = 120;
constexpr uint8_t CC_ALL_NOTES_OFF = 123;   // 124..127 end all notes too

// What a message may give way to, or for, when the queue is full.
constexpr uint8_t RANK_KEEP = 0;      // program and bank: never give way, take no one's slot
constexpr uint8_t RANK_URGENT = 1;    // ends notes: takes the slot of one that gives way
constexpr uint8_t RANK_CONTROL = 2;   // gives way first, oldest first
constexpr uint8_t RANK_NOTE = 3;      // gives way when no controller can, newest first

constexpr float MIDI_STEPS = 127.0f;
constexpr float FINE_STEPS = 16383.0f;

// What a message may give way to, or for, when the queue is full.
uint8_t rankOf(const W6_MidiMessage& message) {
    const uint8_t data1 = message.data1;
    const uint8_t data2 = message.data2;
    switch (message.status & 0xF0) {
    case MIDI_NOTE_OFF:
        return RANK_URGENT;
    case MIDI_NOTE_ON:
        return data2 == 0 ? RANK_URGENT : RANK_NOTE;
    case MIDI_CONTROL_CHANGE:
        if (data1 == CC_BANK_MSB || data1 == CC_BANK_LSB) return RANK_KEEP;
        if (data1 == CC_ALL_SOUND_OFF || data1 >= CC_ALL_NOTES_OFF) return RANK_URGENT;
        return RANK_CONTROL;
    case MIDI_PROGRAM_CHANGE:
        return RANK_KEEP;
    default:
        return RANK_CONTROL;
    }
}

// a + (b - a) * t without the overflow of b - a for bounds near the float limits.
float between(float a, float b, float t) {
    return a * (1.0f - t) + b * t;
}

}   // namespace

float W6_MidiControllerValue(const W6_MidiMapping& mapping, float fraction) {
    if (!(fraction >= 0.0f)) fraction = 0.0f;
    if (fraction > 1.0f) fraction = 1.0f;
    const bool below = (mapping.shape & W6_MAP_BOUNDED_BELOW) != 0;
    const bool above = (mapping.shape & W6_MAP_BOUNDED_ABOVE) != 0;
    if (mapping.shape & W6_MAP_TOGGLED) {
        const float on = above && mapping.upper > 0.0f ? mapping.upper : 1.0f;
        const float off = below && mapping.lower < on ? mapping.lower : 0.0f;
        return fraction >= 0.5f ? on : off;
    }
    float value;
    if (below && above) {
        if ((mapping.shape & W6_MAP_LOGARITHMIC) && mapping.lower > 0.0f && mapping.upper > 0.0f)
            value = std::exp(between(std::log(mapping.lower), std::log(mapping.upper), fraction));
        else
            value = between(mapping.lower, mapping.upper, fraction);
        // exp and the rounding below may land a hair outside.
        if (value < mapping.lower) value = mapping.lower;
        if (value > mapping.upper) value = mapping.upper;
    } else if (below) {
        value = mapping.lower + fraction * MIDI_STEPS;
    } else if (above) {
        value = mapping.upper - (1.0f - fraction) * MIDI_STEPS;
    } else {
        value = fraction * MIDI_STEPS;
    }
    if (mapping.shape & W6_MAP_INTEGER) {
        float rounded = std::round(value);
        if (below && rounded < mapping.lower) rounded = std::ceil(mapping.lower);
        if (above && rounded > mapping.upper) rounded = std::floor(mapping.upper);
        if (std::isfinite(rounded)) value = rounded;
    }
    return value;
}

W6_MidiQueue::W6_MidiQueue() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

// Hosts create an instance for every scan: the tables stay as the allocation cleared them.
W6_MidiQueue::W6_MidiQueue(ZeroFilled) {}

void W6_MidiQueue::setChannel(uint32_t channel) {
    channelFilter = channel <= W6_MIDI_CHANNELS ? channel : 0;
    updateDirectStatus();
}

void W6_MidiQueue::setEventList(snd_seq_event_t* list) {
    directList = list;
    updateDirectStatus();
    clear();
}

void W6_MidiQueue::updateDirectStatus() {
    std::memset(directType, 0, sizeof directType);
    if (directList == nullptr) return;
    for (uint32_t status = MIDI_NOTE_OFF; status < MIDI_KEY_PRESSURE; ++status)
        if (channelFilter == 0 || (status & 0x0F) + 1 == channelFilter)
            directType[status] = status < MIDI_NOTE_ON ? SND_SEQ_EVENT_NOTEOFF : SND_SEQ_EVENT_NOTEON;
}

void W6_MidiQueue::clearMappings() {
    std::memset(ccMapping, 0, sizeof ccMapping);
    numMappings = 0;
    numNrpns = 0;
    resetState();
}

bool W6_MidiQueue::mapController(int32_t answer, const W6_MidiMapping& mapping) {
    if (!DSSI_CONTROLLER_IS_SET(answer) || numMappings >= W6_MAX_MIDI_MAPPINGS) return false;
    bool mapped = false;
    const auto index = static_cast<uint16_t>(numMappings);
    if (DSSI_IS_CC(answer)) {
        const auto cc = static_cast<uint32_t>(DSSI_CC_NUMBER(answer));
        // Bank select belongs to program changes, whatever the synth asks for.
        if (cc != CC_BANK_MSB && cc != CC_BANK_LSB && ccMapping[cc] == 0) {
            ccMapping[cc] = static_cast<int16_t>(index + 1);
            mapped = true;
        }
    }
    if (DSSI_IS_NRPN(answer)) {
        const auto number = static_cast<uint32_t>(DSSI_NRPN_NUMBER(answer));
        if (findNrpn(number) < 0 && numNrpns < W6_MAX_MIDI_MAPPINGS) {
            nrpnNumbers[numNrpns] = static_cast<uint16_t>(number);
            nrpnMappings[numNrpns] = index;
            ++numNrpns;
            mapped = true;
        }
    }
    if (mapped) {
        mappings[numMappings++] = mapping;
        mayAct = true;   // messages queued before may act now
    }
    return mapped;
}

int32_t W6_MidiQueue::findNrpn(uint32_t number) const {
    for (uint32_t k = 0; k < numNrpns; ++k)
        if (nrpnNumbers[k] == number) return nrpnMappings[k];
    return -1;
}

void W6_MidiQueue::resetState() {
    std::memset(channels, 0, sizeof channels);
}

void W6_MidiQueue::noteAction(const W6_MidiMessage& message) {
    const uint32_t kind = message.status & 0xF0;
    if (kind == MIDI_PROGRAM_CHANGE ||
        (kind == MIDI_CONTROL_CHANGE &&
         (ccMapping[message.data1] != 0 ||
          (numNrpns > 0 && (message.data1 == CC_DATA_MSB || message.data1 == CC_DATA_LSB)))))
        mayAct = true;
}

void W6_MidiQueue::queueMessage(uint32_t frame, uint32_t status, uint32_t data1, uint32_t data2) {
    const uint32_t kind = status & 0xF0;
    if (kind < 0x80 || kind == 0xF0) return;   // running status or system
    if (channelFilter != 0 && (status & 0x0F) + 1 != channelFilter) return;
    // Messages queued during a block belong to the next one.
    if (inBlock()) endBlock();
    if (directRoom != 0) unlist();
    if (count >= W6_MAX_MIDI_EVENTS) {
        queueWhenFull(frame, status, data1, data2);
        return;
    }
    W6_MidiMessage& message = messages[count++];
    message.frame = frame;
    message.order = arrivals++;
    message.status = static_cast<uint8_t>(status);
    message.data1 = dataByte(data1);
    message.data2 = dataByte(data2);
    if (frame < latestFrame)
        outOfOrder = true;
    else
        latestFrame = frame;
    if (kind == 0xB0 || kind == 0xC0) noteAction(message);   // controllers, programs
}

void W6_MidiQueue::unlist() {
    for (uint32_t i = 0; i < count; ++i) {
        const snd_seq_event_t& e = directList[i];
        W6_MidiMessage& message = messages[i];
        message.frame = e.time.tick;
        message.order = i;
        message.status =
            static_cast<uint8_t>((e.type == SND_SEQ_EVENT_NOTEON ? MIDI_NOTE_ON : MIDI_NOTE_OFF) | e.data.note.channel);
        message.data1 = e.data.note.note;
        message.data2 = e.data.note.velocity;
    }
    arrivals = count;
    directRoom = 0;
}

// A full queue: only a message that ends notes takes the slot of one that gives way.
void W6_MidiQueue::queueWhenFull(uint32_t frame, uint32_t status, uint32_t data1, uint32_t data2) {
    W6_MidiMessage message;
    message.frame = frame;
    message.order = arrivals++;
    message.status = static_cast<uint8_t>(status);
    message.data1 = dataByte(data1);
    message.data2 = dataByte(data2);
    uint32_t slot = 0;
    if (rankOf(message) != RANK_URGENT || !makeRoom(slot)) return;
    messages[slot] = message;
    outOfOrder = true;   // an older slot now holds the newest message
    if (frame > latestFrame) latestFrame = frame;
    noteAction(message);
}

// Finds the message that gives way: the oldest controller, else the newest note on. Slots
// that took an urgent message never give way again, so both scans only move on, and a long
// list of note offs into a full queue stays linear.
bool W6_MidiQueue::makeRoom(uint32_t& slot) {
    while (controlCursor < count && rankOf(messages[controlCursor]) != RANK_CONTROL) ++controlCursor;
    if (controlCursor < count) {
        slot = controlCursor;
        return true;
    }
    while (notesScanned < count && rankOf(messages[count - 1 - notesScanned]) != RANK_NOTE) ++notesScanned;
    if (notesScanned >= count) return false;
    slot = count - 1 - notesScanned;
    return true;
}

void W6_MidiQueue::clear() {
    count = 0;
    arrivals = 0;
    latestFrame = 0;
    outOfOrder = false;
    mayAct = false;
    controlCursor = 0;
    notesScanned = 0;
    blockFrames = 0;
    listed = false;
    directRoom = directList != nullptr ? W6_MAX_MIDI_EVENTS : 0;
}

void W6_MidiQueue::endBlock() {
    clear();
}

void W6_MidiQueue::beginBlock(uint32_t frames, uint32_t maxPiece, bool splitAtActions, W6_ProgramLookup lookup,
                              const void* context) {
    if (frames == 0) {
        clear();
        return;
    }
    // The usual block: the synth's list holds it all, in order, inside one piece.
    const uint32_t longest = maxPiece > 0 && maxPiece < frames ? maxPiece : frames;
    listed = directRoom != 0 && latestFrame < frames && longest == frames;
    if (directRoom != 0 && !listed) unlist();
    directRoom = 0;
    // Insertion sort by (frame, arrival), for lists that were not sent in order.
    for (uint32_t i = 1; outOfOrder && i < count; ++i) {
        const W6_MidiMessage moving = messages[i];
        uint32_t j = i;
        while (j > 0 && (messages[j - 1].frame > moving.frame ||
                         (messages[j - 1].frame == moving.frame && messages[j - 1].order > moving.order))) {
            messages[j] = messages[j - 1];
            --j;
        }
        messages[j] = moving;
    }
    // Ticks past the block (a host error) play on its last frame, after the ones sent there.
    if (latestFrame >= frames)
        for (uint32_t i = 0; i < count; ++i)
            if (messages[i].frame >= frames) messages[i].frame = frames - 1;
    blockFrames = frames;
    maxPieceFrames = longest;
    position = 0;
    cursor = 0;
    split = splitAtActions && mayAct;   // nothing else cuts a piece
    programLookup = lookup;
    lookupContext = context;
}

W6_MidiQueue::Resolved W6_MidiQueue::resolve(const W6_MidiMessage& message, const ChannelState* state) const {
    const uint32_t kind = message.status & 0xF0;
    const ChannelState& channel = state[message.status & 0x0F];
    Resolved r{PASS, -1, 0.0f};
    if (kind == MIDI_PROGRAM_CHANGE) {
        const uint32_t bank = uint32_t{channel.bankMsb} * 128 + channel.bankLsb;
        r.index = programLookup != nullptr ? programLookup(lookupContext, bank, message.data1) : -1;
        r.outcome = r.index >= 0 ? PROGRAM : DROP;   // a program the synth lacks is ignored
        return r;
    }
    if (kind != MIDI_CONTROL_CHANGE) return r;
    const uint8_t cc = message.data1;
    if (cc == CC_BANK_MSB || cc == CC_BANK_LSB) {
        r.outcome = STATE;
        return r;
    }
    // Parameter selections are tracked, and still reach the synth, which may want them.
    if ((cc == CC_DATA_MSB || cc == CC_DATA_LSB) && channel.nrpnSelected) {
        const int32_t mapped = findNrpn(uint32_t{channel.nrpnMsb} * 128 + channel.nrpnLsb);
        if (mapped >= 0) {
            r.outcome = PORT;
            r.index = mapped;
            // A coarse value alone reaches both ends; with the fine byte, 14 bits.
            r.fraction = cc == CC_DATA_MSB ? message.data2 / MIDI_STEPS
                                           : (channel.dataMsb * 128.0f + message.data2) / FINE_STEPS;
            return r;
        }
    }
    if (ccMapping[cc] != 0) {
        r.outcome = PORT;
        r.index = ccMapping[cc] - 1;
        r.fraction = message.data2 / MIDI_STEPS;
    }
    return r;
}

void W6_MidiQueue::advance(ChannelState* state, const W6_MidiMessage& message) {
    if ((message.status & 0xF0) != MIDI_CONTROL_CHANGE) return;
    ChannelState& channel = state[message.status & 0x0F];
    switch (message.data1) {
    case CC_BANK_MSB:
        channel.bankMsb = message.data2;
        break;
    case CC_BANK_LSB:
        channel.bankLsb = message.data2;
        break;
    case CC_DATA_MSB:
        channel.dataMsb = message.data2;
        break;
    case CC_NRPN_MSB:
        channel.nrpnMsb = message.data2;
        channel.nrpnSelected = true;
        break;
    case CC_NRPN_LSB:
        channel.nrpnLsb = message.data2;
        channel.nrpnSelected = true;
        break;
    case CC_RPN_MSB:
    case CC_RPN_LSB:
        channel.nrpnSelected = false;
        break;
    default:
        break;
    }
}

void W6_MidiQueue::consume(const W6_MidiMessage& message, uint32_t tick, W6_MidiPiece& piece, snd_seq_event_t* events,
                           uint32_t& numEvents) {
    const uint32_t kind = message.status & 0xF0;
    const auto channel = static_cast<unsigned char>(message.status & 0x0F);
    const Resolved r = resolve(message, channels);
    advance(channels, message);
    switch (r.outcome) {
    case DROP:
    case STATE:
        return;
    case PROGRAM:
        piece.program = r.index;   // the last one of the piece's first frame wins
        return;
    case PORT: {
        const W6_MidiMapping& mapping = mappings[r.index];
        changes[piece.numChanges++] = {mapping.control, W6_MidiControllerValue(mapping, r.fraction)};
        return;
    }
    case PASS:
        break;
    }
    snd_seq_event_t& e = events[numEvents++];
    std::memset(&e, 0, sizeof e);   // tick time stamp, fixed length
    e.time.tick = tick;
    switch (kind) {
    case MIDI_NOTE_ON:
    case MIDI_NOTE_OFF:
        noteEvent(message, tick, e);
        break;
    case MIDI_KEY_PRESSURE:
        e.type = SND_SEQ_EVENT_KEYPRESS;
        e.data.note.channel = channel;
        e.data.note.note = message.data1;
        e.data.note.velocity = message.data2;
        break;
    case MIDI_CONTROL_CHANGE:
        e.type = SND_SEQ_EVENT_CONTROLLER;
        e.data.control.channel = channel;
        e.data.control.param = message.data1;
        e.data.control.value = message.data2;
        break;
    case MIDI_CHANNEL_PRESSURE:
        e.type = SND_SEQ_EVENT_CHANPRESS;
        e.data.control.channel = channel;
        e.data.control.value = message.data1;
        break;
    case MIDI_PITCH_BEND:
        e.type = SND_SEQ_EVENT_PITCHBEND;
        e.data.control.channel = channel;
        e.data.control.value = (int32_t{message.data2} << 7 | message.data1) - W6_MIDI_PITCH_CENTRE;
        break;
    default:
        --numEvents;   // never queued
        break;
    }
}

void W6_MidiQueue::noteEvent(const W6_MidiMessage& message, uint32_t tick, snd_seq_event_t& e) {
    e = snd_seq_event_t{};   // tick time stamp, fixed length
    e.time.tick = tick;
    // DSSI forbids velocity-0 note ons; VST hosts send them as note offs.
    const bool on = (message.status & 0xF0) == MIDI_NOTE_ON;
    if (on && message.data2 > 0) {
        e.type = SND_SEQ_EVENT_NOTEON;
        e.data.note.velocity = message.data2;
    } else {
        e.type = SND_SEQ_EVENT_NOTEOFF;
        e.data.note.velocity = on ? W6_MIDI_DEFAULT_VELOCITY : message.data2;
    }
    e.data.note.channel = static_cast<unsigned char>(message.status & 0x0F);
    e.data.note.note = message.data1;
}

// Whether a message on the frame of messages[from] (and after it in the block's order)
// selects a program or sets a port; the state runs ahead on a copy.
bool W6_MidiQueue::actsAt(uint32_t from) const {
    ChannelState ahead[W6_MIDI_CHANNELS];
    std::memcpy(ahead, channels, sizeof ahead);
    const uint32_t frame = messages[from].frame;
    for (uint32_t k = from; k < count && messages[k].frame == frame; ++k) {
        const Outcome outcome = resolve(messages[k], ahead).outcome;
        if (outcome == PROGRAM || outcome == PORT) return true;
        advance(ahead, messages[k]);
    }
    return false;
}

bool W6_MidiQueue::nextPiece(W6_MidiPiece& piece, snd_seq_event_t* events, uint32_t& numEvents) {
    numEvents = 0;
    piece.start = position;
    piece.frames = 0;
    piece.program = -1;
    piece.changes = changes;
    piece.numChanges = 0;
    if (!inBlock()) return false;
    if (position >= blockFrames) {
        clear();
        return false;
    }
    uint32_t limit = blockFrames - position > maxPieceFrames ? position + maxPieceFrames : blockFrames;
    if (listed) {
        if (events != directList) std::memcpy(events, directList, count * sizeof *events);
        numEvents = count;
        cursor = count;
        piece.frames = blockFrames;
        position = blockFrames;
        return true;
    }
    uint32_t checked = position;   // frames up to here hold nothing that cuts the piece
    for (; cursor < count; ++cursor) {
        const W6_MidiMessage& message = messages[cursor];
        if (message.frame >= limit) break;
        if (split && message.frame > checked) {
            // Port values and programs change only between synth calls: the piece ends
            // before the first message of a frame where one does.
            if (actsAt(cursor)) {
                limit = message.frame;
                break;
            }
            checked = message.frame;
        }
        // Notes act on nothing: straight to the synth's list.
        const uint32_t kind = message.status & 0xF0;
        if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
            noteEvent(message, message.frame - position, events[numEvents++]);
            continue;
        }
        consume(message, message.frame - position, piece, events, numEvents);
    }
    piece.frames = limit - position;
    position = limit;
    return true;
}
