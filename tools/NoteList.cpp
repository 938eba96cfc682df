/*
 * Turns a typed list of notes into timed MIDI events. parseNoteList splits the list at commas and
 * each note at colons, checks the fields in order and stops at the first bad one with a message
 * that names it. A good note becomes a note-on and a note-off on the first channel, and a final
 * sort puts all events in playing order.
 */
#include "tools/NoteList.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace w6tools {

namespace {

// The highest MIDI data value; it bounds velocities as well as keys.
constexpr int kMaxKey = 127;

bool parseNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "1.5s" is refused; isfinite rejects the "inf" and "nan"
    // that strtod accepts.
    return end != nullptr && *end == '\0' && std::isfinite(value);
}

bool parseInteger(const std::string& text, int& value) {
    // Six digits at most keeps atoi clear of overflow. Signs are refused too, so parseKey handles
    // the minus of an octave itself.
    if (text.empty() || text.size() > 6) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    value = std::atoi(text.c_str());
    return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            part += c;
        }
    }
    // The last part is added even when empty, so a trailing comma yields an empty note, which
    // parseNoteList refuses, as it does an empty list.
    parts.push_back(part);
    return parts;
}

}   // namespace

int parseKey(const std::string& text) {
    int number = 0;
    if (parseInteger(text, number)) return number <= kMaxKey ? number : -1;
    if (text.size() < 2) return -1;
    // Octaves start at C, so A and B hold the highest offsets although their letters come first.
    static const int semitones[] = {9, 11, 0, 2, 4, 5, 7};   // A B C D E F G
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (letter < 'A' || letter > 'G') return -1;
    int key = semitones[letter - 'A'];
    size_t pos = 1;
    if (text[pos] == '#') {
        key++;
        pos++;
    } else if (text[pos] == 'b') {
        key--;
        pos++;
    }
    std::string octaveText = text.substr(pos);
    bool negative = !octaveText.empty() && octaveText[0] == '-';
    if (negative) octaveText.erase(0, 1);
    int octave = 0;
    if (!parseInteger(octaveText, octave) || octave > 9) return -1;
    if (negative) octave = -octave;
    // Octave -1 starts at key 0: C4 is (4 + 1) * 12 + 0 = 60 and F#3 is 4 * 12 + 6 = 54. G9 gives
    // 127, while G#9 gives 128 and is refused.
    const int result = (octave + 1) * 12 + key;
    return result >= 0 && result <= kMaxKey ? result : -1;
}

bool parseNoteList(const std::string& list, std::vector<TimedEvent>& events, std::string& error) {
    // On failure the notes before the bad one remain in events, so use the list only after true.
    events.clear();
    const std::vector<std::string> notes = split(list, ',');
    for (size_t n = 0; n < notes.size(); n++) {
        const std::string& note = notes[n];
        const std::string where = "note " + std::to_string(n + 1) + " \"" + note + "\"";
        std::vector<std::string> fields = split(note, ':');
        if (fields.size() < 3 || fields.size() > 4) {
            error = where + ": expected NOTE:START:LENGTH[:VELOCITY]";
            return false;
        }
        const int key = parseKey(fields[0]);
        if (key < 0) {
            error = where + ": the note must be a MIDI key 0..127 or a name such as C4 or F#3";
            return false;
        }
        double start = 0.0;
        double length = 0.0;
        if (!parseNumber(fields[1], start) || start < 0.0) {
            error = where + ": the start must be a number of seconds, 0 or more";
            return false;
        }
        // A zero length would give both events the same time, and the sort would put the off
        // before its own on.
        if (!parseNumber(fields[2], length) || length <= 0.0) {
            error = where + ": the length must be a number of seconds above 0";
            return false;
        }
        int velocity = kDefaultVelocity;
        // Velocity 0 is refused because MIDI treats such a note-on as a note-off.
        if (fields.size() == 4 && (!parseInteger(fields[3], velocity) || velocity < 1 || velocity > kMaxKey)) {
            error = where + ": the velocity must be 1..127";
            return false;
        }
        events.push_back(TimedEvent{start, 0x90, static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)});
        events.push_back(TimedEvent{start + length, 0x80, static_cast<uint8_t>(key), 0});
    }
    // Note-offs first where an off and an on meet: a repeated key ends before it starts again.
    std::stable_sort(events.begin(), events.end(), [](const TimedEvent& a, const TimedEvent& b) {
        if (a.seconds != b.seconds) return a.seconds < b.seconds;
        return (a.status & 0xF0) == 0x80 && (b.status & 0xF0) == 0x90;
    });
    return true;
}

}   // namespace w6tools
