// Standard MIDI File bytes of any kind through the tools' reader: it must refuse or read
// them without reading past them, and what it reads must be events a render can place.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/MidiFile.h"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    fprintf(stderr, "w6fuzz: %s %s\n", what, detail.c_str());
    abort();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so one byte read past the input is caught.
    std::vector<uint8_t> bytes(data, data + size);
    w6tools::MidiFileContent content;
    std::string error;
    if (!w6tools::parseMidi(bytes.data(), bytes.size(), content, error)) {
        if (error.empty()) finding("refused without a reason");
        return 0;
    }
    if (content.tracks < 1) finding("read without a track");
    double last = 0.0;
    for (const w6tools::TimedEvent& e : content.events) {
        if (!std::isfinite(e.seconds) || e.seconds < last) finding("event times out of order or not finite");
        last = e.seconds;
        if (e.status < 0x80 || e.status >= 0xF0) finding("a channel message with status", std::to_string(e.status));
        if (e.data1 >= 0x80 || e.data2 >= 0x80) finding("a data byte with its top bit set");
    }
    if (!std::isfinite(content.lengthSeconds) || content.lengthSeconds < last) finding("length before the last event");
    return 0;
}
