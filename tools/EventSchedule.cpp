#include "tools/EventSchedule.h"

#include <algorithm>
#include <cmath>

namespace w6tools {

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
