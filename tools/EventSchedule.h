// MIDI channel messages on a time line in seconds, and their placement on the frames of a
// render: each event is sent with the block that holds its frame, at its offset inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/VstHost.h"

namespace w6tools {

struct TimedEvent {
    double seconds = 0.0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
};

// Events in frames at one sample rate, in time order (events at the same frame keep the
// order they came in: a note-off before a note-on of the same key stays before it).
class EventSchedule {
public:
    EventSchedule(const std::vector<TimedEvent>& events, double sampleRate);

    // Frame of the last event, 0 without events.
    int64_t lastFrame() const;
    size_t size() const { return frames.size(); }
    int64_t frameOf(size_t i) const { return frames[i].frame; }

    // Takes out the messages at frame 0 before the first note (bank selects, controllers)
    // when a program change is among them, for a host to hand over before the first block;
    // nothing when there is no such program change. Call before the first block.
    std::vector<vsthost::MidiEvent> takeOpeningProgram();

    // The events of the block [start, start + length), each with deltaFrames relative to
    // start; consecutive calls must walk the blocks in order.
    const std::vector<vsthost::MidiEvent>& block(int64_t start, int32_t length);

private:
    struct Placed {
        int64_t frame;
        TimedEvent event;
    };
    std::vector<Placed> frames;
    size_t next = 0;
    std::vector<vsthost::MidiEvent> current;
};

}   // namespace w6tools
