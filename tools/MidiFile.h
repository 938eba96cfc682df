// Standard MIDI Files read through libsmf: every track merged in time order, the tempo map
// applied (libsmf gives each event its time in seconds), channel messages kept.
#pragma once

#include <string>
#include <vector>

#include "tools/EventSchedule.h"

namespace w6tools {

struct MidiFileContent {
    std::vector<TimedEvent> events;   // channel messages only, in time order
    int tracks = 0;
    double lengthSeconds = 0.0;   // of the whole file, end-of-track markers included
};

// False with a one-line message (without the file name) when the file is missing or is
// not a Standard MIDI File libsmf accepts.
bool readMidiFile(const std::string& path, MidiFileContent& content, std::string& error);

}   // namespace w6tools
