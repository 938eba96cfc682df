/*
 * Turns events timed in seconds into frame positions and hands them out block by block. Events are
 * sorted once; next then marks the first one not yet handed out, so blocks are asked for in rising
 * order, after any call for the opening program.
 */
#include "tools/EventSchedule.h"

#include <algorithm>
#include <cmath>

namespace w6tools {

// Half a second at 48000 Hz becomes frame 24000, and negative times become 0. The stable sort
// keeps events on one frame in their given order.
EventSchedule::EventSchedule(const std::vector<TimedEvent>& events, double sampleRate) {
    frames.reserve(events.size());
    for (const TimedEvent& event : events) {
        // Far beyond any render (which is refused past its length limit), still a valid frame.
        const double at = std::min(std::max(0.0, event.seconds) * sampleRate, 4.0e18);
        frames.push_back(Placed{static_cast<int64_t>(std::llround(at)), event});
    }
    std::stable_sort(frames.begin(), frames.end(), [](const Placed& a, const Placed& b) { return a.frame < b.frame; });
}

int64_t EventSchedule::lastFrame() const {
    return frames.empty() ? 0 : frames.back().frame;
}

// Takes the frame 0 events before the first note, but only if a program change is among them;
// otherwise they stay for block.
std::vector<vsthost::MidiEvent> EventSchedule::takeOpeningProgram() {
    std::vector<vsthost::MidiEvent> opening;
    size_t end = next;
    bool program = false;
    for (; end < frames.size() && frames[end].frame == 0; end++) {
        const uint8_t kind = frames[end].event.status & 0xF0;
        if (kind == 0x80 || kind == 0x90) break;
        program = program || kind == 0xC0;
    }
    if (!program) return opening;
    for (size_t i = next; i < end; i++) {
        const TimedEvent& e = frames[i].event;
        opening.push_back(vsthost::MidiEvent{0, e.status, e.data1, e.data2});
    }
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(next), frames.begin() + static_cast<std::ptrdiff_t>(end));
    return opening;
}

// From start 512 with length 256, frame 600 gets offset 88 and frame 768 waits. The next call
// overwrites the returned list.
const std::vector<vsthost::MidiEvent>& EventSchedule::block(int64_t start, int32_t length) {
    current.clear();
    const int64_t end = start + length;
    // Anything left behind an earlier block (a caller that skipped ahead) goes at offset 0.
    while (next < frames.size() && frames[next].frame < end) {
        const Placed& placed = frames[next++];
        const int64_t offset = std::max<int64_t>(placed.frame - start, 0);
        current.push_back(vsthost::MidiEvent{static_cast<int32_t>(offset), placed.event.status, placed.event.data1,
                                             placed.event.data2});
    }
    return current;
}

}   // namespace w6tools
