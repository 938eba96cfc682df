// The MIDI stream through the built module, seen by the events fixture synth (every event
// at its frame, every control value per call, every select_program) and by a real synth.
#include "wrapper_test_support.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <dssi.h>

#include "W6_EventsLog.h"

namespace {

using namespace w6test;

void* eventsLibrary() {
    static void* handle = dlopen(W6_TEST_EVENTS_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

W6ev_Log& freshLog() {
    void* handle = eventsLibrary();
    EXPECT_NE(handle, nullptr);
    reinterpret_cast<void (*)()>(dlsym(handle, "w6ev_reset"))();
    return *reinterpret_cast<W6ev_Log* (*)()>(dlsym(handle, "w6ev_log"))();
}

std::string eventsConfig(const std::string& extra = "") {
    return config(W6_TEST_EVENTS_FIXTURE) + extra;
}

// Runs frames in blocks of block frames, with the given events in the first block.
void play(Wrapped& w, const std::vector<vsthost::MidiEvent>& events, int32_t frames, int32_t block) {
    if (!events.empty()) w.host->sendMidi(events);
    for (int32_t done = 0; done < frames; done += block) w.host->process(std::min(block, frames - done));
}

std::vector<const W6ev_Call*> runs(const W6ev_Log& log) {
    std::vector<const W6ev_Call*> out;
    for (uint32_t i = 0; i < log.numCalls; ++i)
        if (log.calls[i].kind == W6EV_RUN) out.push_back(&log.calls[i]);
    return out;
}

// Note on, pitch bend, the pressures and velocity-0 note on at their frames, across a host
// block longer than the pieces (1000 frames against 512).
TEST(Midi, EveryKindReachesTheSynthAtItsFrame) {
    W6ev_Log& log = freshLog();
    Wrapped w(eventsConfig());
    w.start(44100, 512);
    play(w,
         {{10, 0x90, 60, 100},
          {20, 0xE1, 0x10, 0x50},   // (0x50 << 7 | 0x10) - 8192
          {30, 0xD1, 90, 0},
          {40, 0xA1, 60, 70},
          {50, 0xB1, 1, 33},   // no port has CC 1: the synth gets it
          {60, 0xF8, 0, 0},    // a clock tick: not for the synth
          {700, 0x90, 60, 0},
          {900, 0xE1, 0, 0x40}},
         1000, 1000);
    struct Expected {
        uint32_t type, channel;
        int32_t data1, data2;
        uint64_t frame;
    } expected[] = {
        {SND_SEQ_EVENT_NOTEON, 0, 60, 100, 10},   {SND_SEQ_EVENT_PITCHBEND, 1, 0, (0x50 << 7 | 0x10) - 8192, 20},
        {SND_SEQ_EVENT_CHANPRESS, 1, 0, 90, 30},  {SND_SEQ_EVENT_KEYPRESS, 1, 60, 70, 40},
        {SND_SEQ_EVENT_CONTROLLER, 1, 1, 33, 50}, {SND_SEQ_EVENT_NOTEOFF, 0, 60, 64, 700},
        {SND_SEQ_EVENT_PITCHBEND, 1, 0, 0, 900},
    };
    ASSERT_EQ(log.numEvents, std::size(expected));
    for (size_t k = 0; k < std::size(expected); ++k) {
        const W6ev_Event& e = log.events[k];
        EXPECT_EQ(e.type, expected[k].type) << k;
        EXPECT_EQ(e.channel, expected[k].channel) << k;
        EXPECT_EQ(e.data1, expected[k].data1) << k;
        EXPECT_EQ(e.data2, expected[k].data2) << k;
        EXPECT_EQ(e.frame, expected[k].frame) << k;
    }
    // The gate follows: on from 10, off from 700.
    EXPECT_EQ(w.host->output(0)[9], 0.0f);
    EXPECT_EQ(w.host->output(0)[10], 1.0f);
    EXPECT_EQ(w.host->output(0)[699], 1.0f);
    EXPECT_EQ(w.host->output(0)[700], 0.0f);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// Bank select + program change: select_program between the synth calls, at the program
// change's frame; a program the synth lacks changes nothing; neither reaches the synth.
TEST(Midi, ProgramChangeSelectsAtItsFrame) {
    W6ev_Log& log = freshLog();
    Wrapped w(eventsConfig());
    w.start(44100, 512);
    play(w, {}, 512, 512);
    log.numCalls = 0;
    log.numEvents = 0;
    play(w,
         {{100, 0xB0, 0, 1},
          {100, 0xB0, 32, 1},
          {100, 0xC0, 3, 0},
          {100, 0x90, 60, 100},
          {300, 0xC0, 9, 0},
          {400, 0xB0, 0, 0},
          {400, 0xB0, 32, 0},
          {400, 0xC0, 5, 0}},
         512, 512);
    struct Expected {
        uint32_t kind;
        uint64_t frame;
        uint32_t frames, bank, program;
    } expected[] = {{W6EV_RUN, 512, 100, 0, 0},
                    {W6EV_SELECT, 612, 0, 129, 3},
                    {W6EV_RUN, 612, 300, 0, 0},
                    {W6EV_SELECT, 912, 0, 0, 5},
                    {W6EV_RUN, 912, 112, 0, 0}};
    ASSERT_EQ(log.numCalls, std::size(expected));
    for (size_t k = 0; k < std::size(expected); ++k) {
        const W6ev_Call& c = log.calls[k];
        EXPECT_EQ(c.kind, expected[k].kind) << k;
        EXPECT_EQ(c.frame, expected[k].frame) << k;
        if (c.kind == W6EV_RUN) {
            EXPECT_EQ(c.frames, expected[k].frames) << k;
        }
        if (c.kind == W6EV_SELECT) {
            EXPECT_EQ(c.bank, expected[k].bank) << k;
            EXPECT_EQ(c.program, expected[k].program) << k;
        }
    }
    // The program's Volume is what the next call reads; the note is the only event.
    EXPECT_FLOAT_EQ(log.calls[2].controls[0], 0.75f);
    EXPECT_FLOAT_EQ(log.calls[4].controls[0], 0.25f);
    ASSERT_EQ(log.numEvents, 1u);
    EXPECT_EQ(log.events[0].type, SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ(log.events[0].frame, 612u);
    EXPECT_EQ(w.host->getProgram(), 1);   // (0, 5) is entry 1 of the table
    EXPECT_FLOAT_EQ(w.host->getParameter(0), 0.25f);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// Controllers the synth maps to ports set them at their frame, scaled into each port's
// range, and reach the host's parameters; the map was asked for once, before any block.
TEST(Midi, MappedControllersSetPortsAtTheirFrames) {
    W6ev_Log& log = freshLog();
    Wrapped w(eventsConfig());
    w.start(44100, 512);
    play(w,
         {{200, 0xB0, 7, 127},
          {300, 0xB0, 74, 64},
          {400, 0xB0, 99, 1069 >> 7},
          {400, 0xB0, 98, 1069 & 0x7F},
          {400, 0xB0, 6, 127},
          {450, 0xB0, 8, 5}},
         512, 512);
    EXPECT_EQ(log.controllerQueries, 4u);   // the instance that reads programs plays at 44100
    EXPECT_EQ(log.queriesAfterRun, 0u);
    const auto calls = runs(log);
    ASSERT_EQ(calls.size(), 4u);
    const uint64_t starts[] = {0, 200, 300, 400};
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(calls[k]->frame, starts[k]) << k;
    EXPECT_FLOAT_EQ(calls[0]->controls[0], 0.5f);   // Volume's default
    EXPECT_FLOAT_EQ(calls[1]->controls[0], 1.0f);
    EXPECT_FLOAT_EQ(calls[1]->controls[1], 440.0f);
    EXPECT_NEAR(calls[2]->controls[1], 20.0f * std::pow(1000.0f, 64.0f / 127.0f), 0.05f);
    EXPECT_FLOAT_EQ(calls[2]->controls[2], 0.0f);
    EXPECT_FLOAT_EQ(calls[3]->controls[2], 10.0f);   // NRPN 1069, coarse value 127
    // Only the parameter selection and CC 8 reach the synth.
    std::vector<std::pair<int32_t, uint64_t>> heard;
    for (uint32_t e = 0; e < log.numEvents; ++e) heard.emplace_back(log.events[e].data1, log.events[e].frame);
    EXPECT_EQ(heard, (std::vector<std::pair<int32_t, uint64_t>>{{99, 400}, {98, 400}, {8, 450}}));
    EXPECT_FLOAT_EQ(w.host->getParameter(0), 1.0f);
    EXPECT_FLOAT_EQ(w.host->getParameter(2), 1.0f);
    // The host is told each of the three from a thread of its own, once.
    ASSERT_TRUE(waitForCalls(*w.host, audioMasterAutomate, 3));
    std::vector<std::pair<int32_t, float>> told;
    for (const auto& call : w.host->calls(audioMasterAutomate)) told.emplace_back(call.index, call.opt);
    std::sort(told.begin(), told.end());
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], std::make_pair(0, 1.0f));
    EXPECT_EQ(told[1].first, 1);
    EXPECT_NEAR(told[1].second, (calls[2]->controls[1] - 20.0f) / 19980.0f, 1e-6f);
    EXPECT_EQ(told[2], std::make_pair(2, 1.0f));
    // A host value set afterwards wins again from the next block.
    w.host->setParameter(0, 0.25f);
    play(w, {}, 64, 64);
    EXPECT_FLOAT_EQ(runs(log).back()->controls[0], 0.25f);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// "channel N" in the .cfg passes only that channel; without it (or with a channel out of
// range, which the configuration ignores) every channel goes through.
TEST(Midi, ChannelOfTheConfiguration) {
    struct Case {
        const char* extra;
        std::vector<uint32_t> channels;   // of the 16 note ons, one per channel, those heard
    } cases[] = {{"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
                 {"channel 1\n", {0}},
                 {"channel 16\n", {15}},
                 {"channel 17\n", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}};
    for (const Case& c : cases) {
        W6ev_Log& log = freshLog();
        Wrapped w(eventsConfig(c.extra));
        w.start(44100, 512);
        std::vector<vsthost::MidiEvent> notes;
        for (int ch = 0; ch < 16; ++ch) notes.push_back({ch, static_cast<uint8_t>(0x90 | ch), 60, 100});
        play(w, notes, 512, 512);
        std::vector<uint32_t> heard;
        for (uint32_t e = 0; e < log.numEvents; ++e) heard.push_back(log.events[e].channel);
        EXPECT_EQ(heard, c.channels) << c.extra;
    }
}

// A block of 300 controllers with the note off last: the note still ends.
TEST(Midi, FullBlockStillEndsTheNote) {
    W6ev_Log& log = freshLog();
    Wrapped w(eventsConfig());
    w.start(44100, 512);
    play(w, {{0, 0x90, 60, 100}}, 512, 512);
    EXPECT_EQ(w.host->output(0)[511], 1.0f);
    std::vector<vsthost::MidiEvent> flood;
    for (int i = 0; i < 300; ++i) flood.push_back({i, 0xB0, 1, static_cast<uint8_t>(i & 0x7F)});
    flood.push_back({400, 0x80, 60, 0});
    play(w, flood, 512, 512);
    EXPECT_EQ(w.host->output(0)[399], 1.0f);
    EXPECT_EQ(w.host->output(0)[400], 0.0f);
    EXPECT_EQ(log.events[log.numEvents - 1].type, SND_SEQ_EVENT_NOTEOFF);
    EXPECT_EQ(log.events[log.numEvents - 1].frame, 912u);
    // The queue took 256 and dropped the 44 after them; the oldest one made room.
    ASSERT_EQ(log.numEvents, 1u + 255u + 1u);
    EXPECT_EQ(log.events[1].data2, 1);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// The same with a real synth: after the flood, its note releases to silence (the release
// made short through the controller the synth maps to it).
TEST(Midi, FullBlockStillEndsARealNote) {
    const char* synth = "/usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so";
    W6_NEED_INSTALLED(synth);
    keepLoaded(synth);
    Wrapped w(config(synth));
    w.start(44100, 512);
    std::vector<float> left, right;
    w.host->sendMidi({{0, 0xB0, 72, 0}, {0, 0x90, 60, 100}});
    w.render(22050, 512, left, right);
    EXPECT_GT(levels(left).peak, 0.01f);
    std::vector<vsthost::MidiEvent> flood;
    for (int i = 0; i < 300; ++i) flood.push_back({i, 0xB0, 1, static_cast<uint8_t>(i & 0x7F)});
    flood.push_back({500, 0x80, 60, 0});
    w.host->sendMidi(flood);
    left.clear();
    right.clear();
    w.render(22050, 512, left, right);
    const std::vector<float> tail(left.end() - 4410, left.end());
    EXPECT_LT(levels(tail).peak, 1e-4f);
}

// Upward zero crossings per second of the second half of samples.
double crossingRate(const std::vector<float>& samples, double rate) {
    size_t crossings = 0;
    const size_t from = samples.size() / 2;
    for (size_t i = from + 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) ++crossings;
    return crossings * rate / static_cast<double>(samples.size() - from);
}

// A real synth bends: xsynth-dssi's A4 with the wheel near its top sounds as its B4 does
// unbent (its default range is two semitones), and back at the centre as A4 again.
TEST(Midi, PitchBendBendsARealSynth) {
    const char* synth = "/usr/lib/dssi/xsynth-dssi.so";
    W6_NEED_INSTALLED(synth);
    keepLoaded(synth);
    Wrapped w(config(synth));
    w.start(48000, 512);
    auto measure = [&](uint8_t note, uint8_t lsb, uint8_t msb) {
        std::vector<float> left, right, rest, restRight;
        w.host->sendMidi({{0, 0xE0, lsb, msb}, {0, 0x90, note, 100}});
        w.render(48000, 512, left, right);
        w.host->sendMidi({{0, 0x80, note, 0}});
        w.render(24000, 512, rest, restRight);
        return crossingRate(left, 48000.0);
    };
    const double a4 = measure(69, 0, 0x40);
    const double b4 = measure(71, 0, 0x40);
    const double bent = measure(69, 0x7F, 0x7F);
    ASSERT_GT(a4, 100.0);
    EXPECT_GT(b4, a4 * 1.05);
    EXPECT_NEAR(bent / b4, 1.0, 0.02) << a4 << " " << b4 << " " << bent;
    EXPECT_NEAR(measure(69, 0, 0x40) / a4, 1.0, 0.01);
}

// A General MIDI program change on channel 1 reaches fluidsynth-dssi's select_program (its
// run_multiple_synths group) and changes what a note sounds like; changing back restores it.
TEST(Midi, ProgramChangeChoosesAGeneralMidiSound) {
    const char* synth = "/usr/lib/dssi/fluidsynth-dssi.so";
    const char* soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    W6_NEED_INSTALLED(synth, soundfont);
    keepLoaded(synth);
    Wrapped w(config(synth) + "configure load \"" + soundfont + "\"\n");
    // The first instance in the process starts fluidsynth-dssi's shared engine at its first
    // resume (the engine keeps that rate), and lists the soundfont's programs then.
    w.start(48000, 512);
    ASSERT_GT(w.effect->numPrograms, 100);
    auto note = [&](uint8_t program) {
        std::vector<float> left, right, rest, restRight;
        w.host->sendMidi({{0, 0xC0, program, 0}, {0, 0x90, 60, 100}});
        w.render(24000, 512, left, right);
        w.host->sendMidi({{0, 0x80, 60, 0}, {0, 0xB0, 120, 0}});
        w.render(48000, 512, rest, restRight);
        return left;
    };
    const std::vector<float> piano = note(0);
    const int32_t pianoEntry = w.host->getProgram();
    const std::vector<float> flute = note(73);
    const int32_t fluteEntry = w.host->getProgram();
    const std::vector<float> pianoAgain = note(0);
    EXPECT_GT(levels(piano).peak, 0.01f);
    EXPECT_GT(levels(flute).peak, 0.01f);
    EXPECT_NE(pianoEntry, fluteEntry);
    EXPECT_EQ(w.host->getProgram(), pianoEntry);
    const double same = correlation(piano, pianoAgain);
    const double other = correlation(piano, flute);
    EXPECT_GT(same, 0.9) << other;
    EXPECT_LT(std::fabs(other), 0.5) << same;
}

}   // namespace
