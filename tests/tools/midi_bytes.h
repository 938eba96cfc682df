// Standard MIDI File bytes made by hand for the tests, so a test shows the exact bytes a
// reader meets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace w6tooltest {

// Standard MIDI File bytes, written by hand: a track is its events at absolute ticks (in
// order), each given as its raw bytes after the delta time; an End of Track is added.
struct MidiAt {
    uint32_t tick;
    std::vector<uint8_t> bytes;
};

inline std::string midiQuantity(uint32_t value) {
    std::string out(1, static_cast<char>(value & 0x7F));
    while ((value >>= 7) != 0) out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    return out;
}

inline std::string midiBig(uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

inline std::string midiTrack(const std::vector<MidiAt>& events, bool endOfTrack = true) {
    std::string body;
    uint32_t last = 0;
    for (const MidiAt& e : events) {
        body += midiQuantity(e.tick - last) + std::string(e.bytes.begin(), e.bytes.end());
        last = e.tick;
    }
    if (endOfTrack) body += std::string("\0\xFF\x2F\0", 4);
    return "MTrk" + midiBig(static_cast<uint32_t>(body.size()), 4) + body;
}

inline std::string midiFileBytes(int format, int division, const std::vector<std::vector<MidiAt>>& tracks) {
    std::string file = "MThd" + midiBig(6, 4) + midiBig(static_cast<uint32_t>(format), 2) +
                       midiBig(static_cast<uint32_t>(tracks.size()), 2) + midiBig(static_cast<uint32_t>(division), 2);
    for (const std::vector<MidiAt>& track : tracks) file += midiTrack(track);
    return file;
}

inline std::vector<uint8_t> midiTempo(int bpm) {
    const uint32_t micros = 60000000u / static_cast<uint32_t>(bpm);
    return {0xFF,
            0x51,
            0x03,
            static_cast<uint8_t>(micros >> 16),
            static_cast<uint8_t>(micros >> 8),
            static_cast<uint8_t>(micros)};
}

}   // namespace w6tooltest
