// Standard MIDI Files (formats 0, 1 and 2), read by a small reader of our own that checks
// every length against the bytes that are there: every track merged in time order, the
// tempo map applied, channel messages kept. A corrupt file is an error message, never a
// read outside the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/EventSchedule.h"

namespace w6tools {

// Larger files are refused before they are read (the bundled demo piece is 1 KiB).
constexpr size_t kMaxMidiFileBytes = 64u << 20;

struct MidiFileContent {
    std::vector<TimedEvent> events;   // channel messages only, in time order
    int tracks = 0;
    double lengthSeconds = 0.0;   // of the whole file, end-of-track markers included
};

// Reads the bytes of a Standard MIDI File. False with a one-line message when they are not
// one (or not one this reader understands).
bool parseMidi(const uint8_t* data, size_t size, MidiFileContent& content, std::string& error);

enum class MidiRead { Ok, Missing, Unusable };

// The same for a file; Missing or Unusable with a message (without the file name) when it
// is not there, cannot be read or is not a Standard MIDI File.
MidiRead readMidiFile(const std::string& path, MidiFileContent& content, std::string& error);

}   // namespace w6tools
