// The short note list of `w6host render --notes`: comma-separated notes, each
//     NOTE:START:LENGTH[:VELOCITY]
// NOTE a MIDI key 0..127 or a name such as C4, F#3, Bb2 (C4 = 60); START and LENGTH in
// seconds (START >= 0, LENGTH > 0); VELOCITY 1..127, 100 when left out. Channel 1.
// Example: "60:0:1,64:0.5:1,67:1:1.5:80".
#pragma once

#include <string>
#include <vector>

#include "tools/EventSchedule.h"

namespace w6tools {

constexpr int kDefaultVelocity = 100;

// Note-on and note-off events of the list, or false with a message naming the bad note.
bool parseNoteList(const std::string& list, std::vector<TimedEvent>& events, std::string& error);

// A MIDI key from a number or a note name; -1 if it is neither or outside 0..127.
int parseKey(const std::string& text);

}   // namespace w6tools
