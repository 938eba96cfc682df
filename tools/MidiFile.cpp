/*
 * Turns a Standard MIDI File into one list of channel messages timed in seconds. readMidiFile
 * loads the bytes and hands them to parseMidi, which checks the header, then passes each track
 * chunk to readTrack. The tracks add their messages and tempo changes to shared lists, still in
 * ticks, because a tempo change in one track affects the events of the others; only once all are
 * read are the lists sorted and the ticks converted. content is filled after the last check, so a
 * refused file leaves it empty.
 */
#include "tools/MidiFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace w6tools {

namespace {

constexpr uint32_t kDefaultTempo = 500000;   // microseconds per quarter note: 120 BPM
constexpr int kMaxTracks = 65535;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaEndOfTrack = 0x2F;

// A bounded reader over one piece of the file: every read checks what is left.
class Bytes {
public:
    // Only points into the caller's bytes, which must outlive it; a copy has a position of its
    // own.
    Bytes(const uint8_t* data, size_t size) : at(data), end(data + size) {}
    size_t left() const { return static_cast<size_t>(end - at); }
    bool byte(uint8_t& value) {
        if (at == end) return false;
        value = *at++;
        return true;
    }
    bool peek(uint8_t& value) const {
        if (at == end) return false;
        value = *at;
        return true;
    }
    bool big(uint32_t& value, int count) {
        if (left() < static_cast<size_t>(count)) return false;
        value = 0;
        // Most significant byte first; count may be at most 4, the width of value.
        for (int i = 0; i < count; i++) value = (value << 8) | *at++;
        return true;
    }
    // A variable-length quantity: at most four bytes, 28 bits.
    bool quantity(uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; i++) {
            uint8_t b = 0;
            if (!byte(b)) return false;
            // Seven bits a byte, high ones first, the top bit meaning that more follow: 0x81 0x48
            // gives 1 * 128 + 72 = 200.
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool skip(size_t count) {
        if (left() < count) return false;
        at += count;
        return true;
    }
    const uint8_t* here() const { return at; }

private:
    const uint8_t* at;
    const uint8_t* end;
};

struct TrackEvent {
    uint64_t tick;
    int track;
    uint32_t order;   // in the track
    TimedEvent event;
};

struct TempoChange {
    uint64_t tick;
    uint32_t tempo;
};

// The answer -1 covers the whole 0xF0 group; readTrack deals with meta and system exclusive events
// before asking.
int dataBytes(uint8_t status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 1;
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
        return 2;
    default:
        return -1;
    }
}

// Reads one track chunk's events; false with why.
bool readTrack(Bytes track, int number, std::vector<TrackEvent>& events, std::vector<TempoChange>& tempi,
               uint64_t& endTick, std::string& error) {
    const std::string where = "track " + std::to_string(number + 1);
    uint64_t tick = 0;
    uint8_t running = 0;
    uint32_t order = 0;
    while (track.left() > 0) {
        uint32_t delta = 0;
        if (!track.quantity(delta)) {
            error = where + ": a delta time is cut short or longer than four bytes";
            return false;
        }
        // Absolute ticks from the start of the track. The delta times of skipped events count too,
        // or later notes would come too early; 64 bits leave room for the sum of many 28-bit
        // deltas.
        tick += delta;
        uint8_t status = 0;
        if (!track.peek(status)) {
            error = where + ": ends after a delta time";
            return false;
        }
        if (status >= 0x80) {
            // Consumed only if it is a status byte: under running status the byte just peeked at
            // is already the first data byte.
            track.skip(1);
        } else if (running != 0) {
            status = running;   // running status: the byte read next is data
        } else {
            error = where + ": a data byte without a status byte";
            return false;
        }
        if (status == 0xFF) {
            running = 0;
            uint8_t type = 0;
            uint32_t length = 0;
            if (!track.byte(type) || !track.quantity(length) || length > track.left()) {
                error = where + ": a meta event is cut short";
                return false;
            }
            const uint8_t* payload = track.here();
            track.skip(length);
            if (type == kMetaTempo && length == 3) {
                // Three bytes of microseconds per quarter note: 07 A1 20 is 500000.
                const uint32_t tempo = (uint32_t{payload[0]} << 16) | (uint32_t{payload[1]} << 8) | payload[2];
                tempi.push_back({tick, tempo});
            }
            // Whatever follows in the chunk is ignored. A track without this event is accepted and
            // ends with its chunk.
            if (type == kMetaEndOfTrack) break;
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            running = 0;
            uint32_t length = 0;
            if (!track.quantity(length) || !track.skip(length)) {
                error = where + ": a system exclusive message is cut short";
                return false;
            }
            continue;
        }
        const int count = dataBytes(status);
        if (count < 0) {
            error = where + ": status byte 0x" + std::string(1, "0123456789ABCDEF"[status >> 4]) +
                    std::string(1, "0123456789ABCDEF"[status & 15]) + " has no place in a file";
            return false;
        }
        // Only channel messages set this; meta and system exclusive events clear it, so a data
        // byte right after them is refused.
        running = status;
        uint8_t data[2] = {0, 0};
        for (int i = 0; i < count; i++) {
            if (!track.byte(data[i]) || data[i] >= 0x80) {
                error = where + ": a channel message is cut short";
                return false;
            }
        }
        TimedEvent event;
        event.status = status;
        event.data1 = data[0];
        event.data2 = data[1];
        events.push_back({tick, number, order++, event});
    }
    // Keeps the end of the longest track, including silence after its last note.
    endTick = std::max(endTick, tick);
    return true;
}

}   // namespace

bool parseMidi(const uint8_t* data, size_t size, MidiFileContent& content, std::string& error) {
    content = {};
    Bytes file(data, size);
    uint32_t id = 0;
    uint32_t headerLength = 0;
    if (!file.big(id, 4) || id != 0x4D546864 /* MThd */ || !file.big(headerLength, 4)) {
        error = "not a Standard MIDI File (no MThd header)";
        return false;
    }
    uint32_t format = 0;
    uint32_t declaredTracks = 0;
    uint32_t division = 0;
    // The test against 6 comes first so that headerLength - 6 cannot wrap; a longer header is
    // accepted and its extra bytes passed over. The declared track count is read but not enforced:
    // the track chunks found are counted instead.
    if (headerLength < 6 || headerLength > file.left() || !file.big(format, 2) || !file.big(declaredTracks, 2) ||
        !file.big(division, 2) || !file.skip(headerLength - 6)) {
        error = "not a Standard MIDI File (its header is cut short)";
        return false;
    }
    if (format > 2) {
        error = "MIDI file format " + std::to_string(format) + " is unknown (0, 1 and 2 are)";
        return false;
    }
    // Ticks per quarter note, or SMPTE frames per second and ticks per frame.
    double secondsPerTickSmpte = 0.0;
    if ((division & 0x8000) != 0) {
        // The high byte is the negated frame rate: in 0xE728, 0xE7 is -25, so 25 frames a second
        // of 0x28 = 40 ticks, or 1 ms a tick. A rate of 29 stands for 29.97.
        const int fps = -static_cast<int8_t>(division >> 8);
        const int perFrame = static_cast<int>(division & 0xFF);
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || perFrame == 0) {
            error = "the SMPTE time division is not one of 24, 25, 29.97 or 30 frames per second";
            return false;
        }
        secondsPerTickSmpte = 1.0 / ((fps == 29 ? 29.97 : fps) * perFrame);
    } else if (division == 0) {
        error = "the time division is 0 ticks per quarter note";
        return false;
    }

    std::vector<TrackEvent> events;
    std::vector<TempoChange> tempi;
    uint64_t endTick = 0;
    int tracks = 0;
    while (file.left() > 0) {
        uint32_t chunk = 0;
        uint32_t length = 0;
        if (!file.big(chunk, 4) || !file.big(length, 4)) {
            // Some writers pad the end of the file: a stub too short for a chunk header.
            if (tracks > 0) break;
            error = "the file ends inside a chunk header";
            return false;
        }
        if (length > file.left()) {
            error = "chunk " + std::to_string(tracks + 1) + " claims " + std::to_string(length) + " bytes, " +
                    std::to_string(file.left()) + " are left";
            return false;
        }
        // Bounded by the chunk's length, so a damaged track cannot read on into the next one.
        const Bytes body(file.here(), length);
        file.skip(length);
        if (chunk != 0x4D54726B /* MTrk */) continue;   // chunks of other kinds are passed over
        if (tracks == kMaxTracks) {
            error = "more than " + std::to_string(kMaxTracks) + " tracks";
            return false;
        }
        if (!readTrack(body, tracks, events, tempi, endTick, error)) return false;
        tracks++;
    }
    if (tracks == 0) {
        error = "the file holds no track";
        return false;
    }

    // One time line for every track (format 2 sequences are played together too), tempo
    // changes in tick order; at one tick, the track order, then the order inside a track.
    std::stable_sort(tempi.begin(), tempi.end(),
                     [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
    // Track and order make every key distinct, so a sort that is not stable still gives one fixed
    // result.
    std::sort(events.begin(), events.end(), [](const TrackEvent& a, const TrackEvent& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.track != b.track) return a.track < b.track;
        return a.order < b.order;
    });
    auto secondsAt = [&, tempoIndex = size_t{0}, baseTick = uint64_t{0}, baseSeconds = 0.0,
                      tempo = kDefaultTempo](uint64_t tick) mutable {
        if (secondsPerTickSmpte > 0.0) return static_cast<double>(tick) * secondsPerTickSmpte;
        // Ticks only grow between calls: walk the tempo map once.
        while (tempoIndex < tempi.size() && tempi[tempoIndex].tick <= tick) {
            // Each change passed closes a stretch at the old tempo. With 480 ticks per quarter
            // note and a change to 250000 at tick 960, baseSeconds becomes 960 * 500000 / 1e6 /
            // 480 = 1.0, and tick 1440 then falls at 1.0 + 0.25 = 1.25 s.
            baseSeconds += static_cast<double>(tempi[tempoIndex].tick - baseTick) * tempo / 1e6 / division;
            baseTick = tempi[tempoIndex].tick;
            // Of several changes at one tick the last one wins, as the others cover no time.
            tempo = tempi[tempoIndex].tempo;
            tempoIndex++;
        }
        return baseSeconds + static_cast<double>(tick - baseTick) * tempo / 1e6 / division;
    };
    content.events.reserve(events.size());
    for (const TrackEvent& e : events) {
        TimedEvent timed = e.event;
        timed.seconds = secondsAt(e.tick);
        content.events.push_back(timed);
    }
    content.tracks = tracks;
    // Has to come after the loop: this is the largest tick, and the walk through the tempo map
    // cannot go back. Tempo changes after the last note still count towards the length.
    content.lengthSeconds = secondsAt(std::max(endTick, events.empty() ? uint64_t{0} : events.back().tick));
    return true;
}

MidiRead readMidiFile(const std::string& path, MidiFileContent& content, std::string& error) {
    content = {};
    // O_NONBLOCK: a FIFO under the name must not hang the tool before it is refused.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd < 0) {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        error = missing ? "no such file" : std::string("cannot be read: ") + std::strerror(errno);
        return missing ? MidiRead::Missing : MidiRead::Unusable;
    }
    // Checked on the open descriptor, so the answer is about the very file that is read below.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = "not a regular file";
        return MidiRead::Unusable;
    }
    // Tested before the buffer is made, as its size comes straight from the file's.
    if (static_cast<uint64_t>(info.st_size) > kMaxMidiFileBytes) {
        close(fd);
        error = "larger than " + std::to_string(kMaxMidiFileBytes >> 20) + " MiB: not taken for a MIDI file";
        return MidiRead::Unusable;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // read may return less than asked, so it is repeated; an end or an error before the expected
    // size stops the loop, and the resize below keeps only what arrived for the parser to judge.
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(done);
    return parseMidi(bytes.data(), bytes.size(), content, error) ? MidiRead::Ok : MidiRead::Unusable;
}

}   // namespace w6tools
