#include "tools/MidiFile.h"

#include <glib.h>
#include <smf.h>
#include <sys/stat.h>

namespace w6tools {

namespace {

// libsmf reports through GLib's log; collect its words instead of letting it print, and
// give the last one with our own message.
std::string* libraryWords = nullptr;

void collectLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (libraryWords != nullptr && message != nullptr) *libraryWords = message;
}

int messageLength(uint8_t status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 2;
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
        return 3;
    default:
        return 0;   // system messages, sysex and meta events are not sent
    }
}

}   // namespace

bool readMidiFile(const std::string& path, MidiFileContent& content, std::string& error) {
    content = {};
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = "no such file";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return false;
    }
    std::string words;
    libraryWords = &words;
    GLogFunc previous = g_log_set_default_handler(collectLog, nullptr);
    smf_t* smf = smf_load(path.c_str());
    g_log_set_default_handler(previous, nullptr);
    libraryWords = nullptr;
    if (smf == nullptr) {
        error = "not a Standard MIDI File" + (words.empty() ? std::string() : " (" + words + ")");
        return false;
    }
    content.tracks = smf->number_of_tracks;
    content.lengthSeconds = smf_get_length_seconds(smf);
    smf_rewind(smf);
    while (smf_event_t* event = smf_get_next_event(smf)) {
        if (event->midi_buffer == nullptr || event->midi_buffer_length < 1) continue;
        const auto status = static_cast<uint8_t>(event->midi_buffer[0]);
        const int length = messageLength(status);
        if (length == 0 || event->midi_buffer_length < length) continue;
        TimedEvent timed;
        timed.seconds = event->time_seconds;
        timed.status = status;
        timed.data1 = static_cast<uint8_t>(event->midi_buffer[1] & 0x7F);
        timed.data2 = length == 3 ? static_cast<uint8_t>(event->midi_buffer[2] & 0x7F) : 0;
        content.events.push_back(timed);
    }
    smf_delete(smf);
    return true;
}

}   // namespace w6tools
