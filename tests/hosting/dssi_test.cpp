#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/hosting/hosting_test_support.h"

namespace {

enum Variant { FULL = 0, BARE = 1, NOSYNTH = 2 };

TEST(DssiLoad, EntryPointsAndDescriptors) {
    auto dssi = std::make_unique<W6_Dssi>();
    ASSERT_TRUE(dssi->load(W6_FIXTURE_RECORDING));
    EXPECT_NE(dssi->dssiDescriptorFunc, nullptr);
    EXPECT_EQ(dssi->descriptorFunc, nullptr);   // the LADSPA entry point is never looked up
    EXPECT_EQ(dssi->getDescriptorCount(), 3);
    ASSERT_TRUE(dssi->selectDescriptor(BARE));
    EXPECT_EQ(dssi->descriptor, dssi->dssiDescriptor->LADSPA_Plugin);
    EXPECT_STREQ(dssi->descriptor->Label, "recorder_bare");

    // Past the last descriptor: the DSSI one is gone, the LADSPA one stays.
    const LADSPA_Descriptor* kept = dssi->descriptor;
    EXPECT_FALSE(dssi->selectDescriptor(3));
    EXPECT_EQ(dssi->dssiDescriptor, nullptr);
    EXPECT_EQ(dssi->descriptor, kept);
    dssi->unload();
    EXPECT_EQ(dssi->dssiDescriptorFunc, nullptr);
    EXPECT_EQ(dssi->descriptor, nullptr);
    EXPECT_EQ(dssi->getDescriptorCount(), 0);
}

TEST(DssiLoad, LadspaOnlyLibraryStaysOpenButFails) {
    auto dssi = std::make_unique<W6_Dssi>();
    EXPECT_FALSE(dssi->load(W6_FIXTURE_HINTS));
    EXPECT_TRUE(dssi->loaded);
    EXPECT_NE(dssi->handle, nullptr);
    EXPECT_EQ(dssi->getDescriptorCount(), 0);
    EXPECT_FALSE(dssi->selectDescriptor(0));
    dssi->unload();
    EXPECT_FALSE(dssi->loaded);
}

TEST(DssiLoad, DescriptorWithoutLadspaPlugin) {
    auto dssi = std::make_unique<W6_Dssi>();
    ASSERT_TRUE(dssi->load(W6_FIXTURE_PROGRAMS));
    EXPECT_EQ(dssi->getDescriptorCount(), 2);
    EXPECT_FALSE(dssi->selectDescriptor(1));
    EXPECT_EQ(dssi->descriptor, nullptr);
    dssi->readPorts();
    dssi->instantiate(44100);
    EXPECT_FALSE(dssi->instantiated);
    dssi->unload();
}

// A table sized to the synth's 1100 programs, a 30-character name, a null name, a record
// the plug-in rewrites on every call.
TEST(DssiPrograms, TableKeepsEveryProgramAndCutsNames) {
    auto dssi = std::make_unique<W6_Dssi>();
    ASSERT_TRUE(dssi->load(W6_FIXTURE_PROGRAMS));
    ASSERT_TRUE(dssi->selectDescriptor(0));
    dssi->readPrograms();
    EXPECT_EQ(dssi->getProgramCount(), 0u);   // no instance yet

    dssi->instantiate(44100);
    ASSERT_TRUE(dssi->instantiated);
    dssi->readPrograms();
    ASSERT_EQ(dssi->getProgramCount(), 1100u);
    EXPECT_STREQ(dssi->getProgramName(0), "ABCDEFGHIJKLMNOPQRSTUVWX");
    EXPECT_EQ(std::strlen(dssi->getProgramName(0)), W6_PROGRAM_NAME_LENGTH);
    EXPECT_STREQ(dssi->getProgramName(1), "");
    // Every name found through its mark, on either side of one and at the last.
    for (uint32_t k : {15u, 16u, 17u, 31u, 32u, 1087u, 1088u, 1098u})
        EXPECT_EQ(std::string(dssi->getProgramName(k)), "Program " + std::to_string(k)) << k;
    EXPECT_STREQ(dssi->getProgramName(130), "Program 130");
    EXPECT_EQ(dssi->dssiPrograms[130].bank, 1u);
    EXPECT_EQ(dssi->dssiPrograms[130].program, 2u);
    EXPECT_STREQ(dssi->getProgramName(1099), "Program 1099");
    EXPECT_EQ(dssi->dssiPrograms[1099].bank, 8u);
    EXPECT_STREQ(dssi->getProgramName(1100), "");   // past the table
    EXPECT_STREQ(dssi->getProgramName(UINT32_MAX), "");

    // The copy outlives the instance; a new read without one finds nothing.
    dssi->cleanup();
    EXPECT_EQ(dssi->getProgramCount(), 1100u);
    EXPECT_STREQ(dssi->getProgramName(2), "Program 2");
    dssi->readPrograms();
    EXPECT_EQ(dssi->getProgramCount(), 0u);
    dssi->unload();
}

class DssiRecorded : public ::testing::Test {
protected:
    void open(Variant variant) {
        ASSERT_NE(rec.log, nullptr);
        ASSERT_TRUE(dssi->load(W6_FIXTURE_RECORDING));
        ASSERT_TRUE(dssi->selectDescriptor(variant));
        dssi->readPorts();
    }
    void start(Variant variant) {
        open(variant);
        dssi->instantiate(44100);
        ASSERT_TRUE(dssi->instantiated);
        buffers.connectAll(*dssi);
        dssi->activate();
        ASSERT_TRUE(dssi->activated);
    }
    void TearDown() override {
        dssi->cleanup();
        dssi->unload();
        EXPECT_EQ(rec.log->liveInstances, 0u);
        EXPECT_EQ(rec.log->violations, 0u) << rec.violation();
    }
    RecordingLog rec;
    std::unique_ptr<W6_Dssi> dssi = std::make_unique<W6_Dssi>();
    PortBuffers buffers;
};

TEST_F(DssiRecorded, ProgramsReadAndSelected) {
    open(FULL);
    dssi->setProgram(0);   // no instance: nothing reaches the plug-in
    dssi->selectProgram(0, 1);
    EXPECT_EQ(dssi->getProgram(0), nullptr);
    EXPECT_TRUE(rec.kinds().empty());

    dssi->instantiate(44100);
    dssi->readPrograms();
    ASSERT_EQ(dssi->getProgramCount(), 3u);
    EXPECT_STREQ(dssi->getProgramName(2), "Soft");
    EXPECT_EQ(dssi->dssiPrograms[2].bank, 1u);
    EXPECT_EQ(dssi->dssiPrograms[2].program, 0u);

    buffers.connectAll(*dssi);
    dssi->setProgram(2);
    EXPECT_EQ(rec.last().kind, FIXTURE_SELECT_PROGRAM);
    EXPECT_EQ(rec.last().arg1, 1u);
    EXPECT_EQ(rec.last().arg2, 0u);
    EXPECT_FLOAT_EQ(buffers.controls[2], 0.25f);   // the plug-in rewrote its Gain input
    const unsigned before = rec.log->numCalls;
    dssi->setProgram(3);   // past the table
    EXPECT_EQ(rec.log->numCalls, before);
}

TEST_F(DssiRecorded, ConfigureAndControllers) {
    open(FULL);
    EXPECT_EQ(dssi->configure("key", "value"), nullptr);
    EXPECT_EQ(dssi->getMidiController(2), DSSI_NONE);
    EXPECT_TRUE(rec.kinds().empty());

    dssi->instantiate(44100);
    EXPECT_EQ(dssi->configure("sample", "/tmp/x.wav"), nullptr);
    EXPECT_STREQ(rec.last().text, "sample=/tmp/x.wav");
    char* answer = dssi->configure("fail", "1");
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, "refused");
    std::free(answer);
    const unsigned configured = rec.log->numCalls;
    EXPECT_EQ(dssi->configure(nullptr, "1"), nullptr);
    EXPECT_EQ(dssi->configure("key", nullptr), nullptr);
    EXPECT_EQ(rec.log->numCalls, configured);

    struct {
        uint32_t port;
        int expected;
        bool asked;
    } cases[] = {{2, DSSI_CC(7), true},
                 {3, DSSI_NONE, true},
                 {0, DSSI_NONE, false},
                 {4, DSSI_NONE, false},
                 {FIXTURE_PORT_COUNT, DSSI_NONE, false},
                 {UINT32_MAX, DSSI_NONE, false}};
    for (const auto& c : cases) {
        const unsigned calls = rec.log->numCalls;
        EXPECT_EQ(dssi->getMidiController(c.port), c.expected) << c.port;
        EXPECT_EQ(rec.log->numCalls - calls, c.asked ? 1u : 0u) << c.port;
    }
}

struct MidiCase {
    uint32_t status, data1, data2;
    int32_t offset;
    int type;   // -1: no event
    unsigned channel, param;
    int value;
};

// What each message becomes in a block of 256 frames: the ALSA event DSSI synths expect,
// tick = frame offset.
const MidiCase midiCases[] = {
    {0x9F, 60, 100, 5, SND_SEQ_EVENT_NOTEON, 15, 60, 100},
    {0x90, 61, 0, 0, SND_SEQ_EVENT_NOTEOFF, 0, 61, W6_MIDI_DEFAULT_VELOCITY},   // velocity 0 ends the note
    {0x84, 62, 64, 9, SND_SEQ_EVENT_NOTEOFF, 4, 62, 64},
    {0xB3, 7, 127, 12, SND_SEQ_EVENT_CONTROLLER, 3, 7, 127},
    {0x9A, 0x145, 0x2FF, 1, SND_SEQ_EVENT_NOTEON, 10, 0x45, 127},   // bytes, data at most 127
    {0x190, 64, 90, 2, SND_SEQ_EVENT_NOTEON, 0, 64, 90},
    {0x95, 65, 80, -3, SND_SEQ_EVENT_NOTEON, 5, 65, 80},    // a negative offset plays at once
    {0x90, 66, 80, 300, SND_SEQ_EVENT_NOTEON, 0, 66, 80},   // past the block: its last frame
    {0xE0, 0, 64, 7, SND_SEQ_EVENT_PITCHBEND, 0, 0, 0},
    {0xE2, 0x7F, 0x7F, 0, SND_SEQ_EVENT_PITCHBEND, 2, 0, 8191},
    {0xE1, 0, 0, 0, SND_SEQ_EVENT_PITCHBEND, 1, 0, -8192},
    {0xA6, 60, 10, 3, SND_SEQ_EVENT_KEYPRESS, 6, 60, 10},
    {0xD9, 33, 0, 4, SND_SEQ_EVENT_CHANPRESS, 9, 0, 33},
    {0xC0, 5, 0, 0, -1, 0, 0, 0},    // a program the synth lacks: ignored
    {0xB0, 0, 1, 0, -1, 0, 0, 0},    // bank select MSB
    {0xB0, 32, 1, 0, -1, 0, 0, 0},   // bank select LSB
    {0xF0, 0, 0, 0, -1, 0, 0, 0},
    {0xF8, 0, 0, 0, -1, 0, 0, 0},
    {0xFF, 0, 0, 0, -1, 0, 0, 0},
    {0x7F, 60, 100, 0, -1, 0, 0, 0},
    {0x00, 0, 0, 0, -1, 0, 0, 0},
};

// Runs the queued block through pieces and collects every event with its frame in the
// block, and what each piece asks for first.
struct BlockRun {
    struct Event {
        snd_seq_event_t event;
        uint32_t frame;
    };
    struct Piece {
        uint32_t start, frames;
        int32_t program;
        std::vector<W6_PortChange> changes;
        uint32_t numEvents;
    };
    std::vector<Event> events;
    std::vector<Piece> pieces;

    BlockRun(W6_Dssi& dssi, uint32_t frames, uint32_t maxPiece) {
        dssi.beginBlock(frames, maxPiece);
        W6_MidiPiece piece;
        while (dssi.nextPiece(piece)) {
            pieces.push_back({piece.start, piece.frames, piece.program,
                              std::vector<W6_PortChange>(piece.changes, piece.changes + piece.numChanges),
                              dssi.numMidiEvents});
            for (uint32_t e = 0; e < dssi.numMidiEvents; ++e)
                events.push_back({dssi.midiEvents[e], piece.start + dssi.midiEvents[e].time.tick});
        }
    }
};

TEST(DssiMidi, MessagesBecomeSequencerEvents) {
    for (const MidiCase& c : midiCases) {
        auto dssi = std::make_unique<W6_Dssi>();
        dssi->queueMidiEvent(c.offset, c.status, c.data1, c.data2);
        BlockRun run(*dssi, 256, 256);
        ASSERT_EQ(run.pieces.size(), 1u) << std::hex << c.status;
        EXPECT_EQ(dssi->midi.count, 0u);   // the block consumed the queue
        if (c.type < 0) {
            EXPECT_TRUE(run.events.empty()) << std::hex << c.status;
            continue;
        }
        ASSERT_EQ(run.events.size(), 1u) << std::hex << c.status;
        const snd_seq_event_t& e = run.events[0].event;
        EXPECT_EQ(e.type, c.type) << std::hex << c.status;
        EXPECT_EQ(e.time.tick, static_cast<unsigned>(std::clamp(c.offset, 0, 255))) << std::hex << c.status;
        EXPECT_EQ(e.flags, 0) << "tick time stamp";
        switch (c.type) {
        case SND_SEQ_EVENT_CONTROLLER:
            EXPECT_EQ(e.data.control.param, c.param);
            [[fallthrough]];
        case SND_SEQ_EVENT_PITCHBEND:
        case SND_SEQ_EVENT_CHANPRESS:
            EXPECT_EQ(e.data.control.channel, c.channel) << std::hex << c.status;
            EXPECT_EQ(e.data.control.value, c.value) << std::hex << c.status;
            break;
        default:
            EXPECT_EQ(e.data.note.channel, c.channel) << std::hex << c.status;
            EXPECT_EQ(e.data.note.note, c.param) << std::hex << c.status;
            EXPECT_EQ(e.data.note.velocity, c.value) << std::hex << c.status;
        }
    }
}

// Notes sent in order go straight into the synth's list as they are queued; whatever comes
// after them, the block hands out what a queue that keeps every message would.
TEST(DssiMidi, NotesListedAsQueuedPlayAsQueuedMessages) {
    struct Message {
        int32_t offset;
        uint32_t status, data1, data2;
    };
    struct Case {
        const char* what;
        std::vector<Message> messages;
        uint32_t frames, maxPiece;
        uint32_t channel = 0;
        bool fill = false;   // W6_MAX_MIDI_EVENTS note ons first
    };
    const std::vector<Message> notes = {{0, 0x90, 60, 100}, {3, 0x80, 60, 20}, {3, 0x91, 62, 0}, {40, 0x9F, 64, 127}};
    auto with = [&](std::vector<Message> more) {
        std::vector<Message> all = notes;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {"in order", notes, 64, 64},
        {"over pieces", with({{300, 0x90, 65, 90}, {700, 0x80, 65, 0}}), 1000, 256},
        {"past the block", with({{64, 0x80, 64, 0}}), 64, 64},
        {"out of order", with({{2, 0x90, 66, 90}, {50, 0x80, 66, 0}}), 64, 64},
        {"a controller", with({{41, 0xB0, 7, 100}, {42, 0x90, 67, 90}}), 64, 64},
        {"a data byte past 127", with({{41, 0x90, 200, 90}}), 64, 64},
        {"other channels", with({{41, 0x92, 68, 90}, {42, 0x90, 69, 90}}), 64, 64, 1},
        {"a full queue", with({{60, 0x80, 1, 0}, {61, 0x90, 2, 0}}), 64, 64, 0, true},
    };
    for (const Case& c : cases) {
        auto listed = std::make_unique<W6_Dssi>();
        auto kept = std::make_unique<W6_Dssi>();
        kept->midi.setEventList(nullptr);
        for (W6_Dssi* dssi : {listed.get(), kept.get()}) {
            dssi->midi.setChannel(c.channel);
            for (uint32_t i = 0; c.fill && i < W6_MAX_MIDI_EVENTS; ++i) dssi->queueMidiEvent(0, 0x90, i & 0x7F, 100);
            for (const Message& m : c.messages) dssi->queueMidiEvent(m.offset, m.status, m.data1, m.data2);
        }
        EXPECT_EQ(listed->midi.count, kept->midi.count) << c.what;
        BlockRun a(*listed, c.frames, c.maxPiece);
        BlockRun b(*kept, c.frames, c.maxPiece);
        ASSERT_EQ(a.pieces.size(), b.pieces.size()) << c.what;
        for (size_t k = 0; k < a.pieces.size(); ++k) {
            EXPECT_EQ(a.pieces[k].start, b.pieces[k].start) << c.what;
            EXPECT_EQ(a.pieces[k].frames, b.pieces[k].frames) << c.what;
            EXPECT_EQ(a.pieces[k].numEvents, b.pieces[k].numEvents) << c.what;
        }
        ASSERT_EQ(a.events.size(), b.events.size()) << c.what;
        ASSERT_FALSE(a.events.empty()) << c.what;
        for (size_t k = 0; k < a.events.size(); ++k) {
            EXPECT_EQ(std::memcmp(&a.events[k].event, &b.events[k].event, sizeof(snd_seq_event_t)), 0) << c.what << k;
            EXPECT_EQ(a.events[k].frame, b.events[k].frame) << c.what << k;
        }
        EXPECT_EQ(listed->midi.count, 0u) << c.what;
    }
}

// Stable by frame, ticks past the block on its last frame, pieces no longer than asked.
TEST(DssiMidi, OrderedClampedAndCut) {
    auto dssi = std::make_unique<W6_Dssi>();
    dssi->queueMidiEvent(20, 0x90, 1, 100);
    dssi->queueMidiEvent(5, 0x90, 2, 100);
    dssi->queueMidiEvent(20, 0xB0, 3, 100);
    dssi->queueMidiEvent(5000, 0x80, 4, 0);
    dssi->queueMidiEvent(5, 0x80, 5, 0);
    dssi->queueMidiEvent(700, 0x90, 6, 100);
    BlockRun run(*dssi, 1000, 256);
    ASSERT_EQ(run.pieces.size(), 4u);
    const uint32_t starts[] = {0, 256, 512, 768};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(run.pieces[k].start, starts[k]);
        EXPECT_EQ(run.pieces[k].frames, k < 3 ? 256u : 232u);
        EXPECT_EQ(run.pieces[k].program, -1);
    }
    const uint32_t order[] = {2, 5, 1, 3, 6, 4};
    const uint32_t frames[] = {5, 5, 20, 20, 700, 999};
    ASSERT_EQ(run.events.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
        const snd_seq_event_t& e = run.events[k].event;
        EXPECT_EQ(e.type == SND_SEQ_EVENT_CONTROLLER ? e.data.control.param : e.data.note.note, order[k]) << k;
        EXPECT_EQ(run.events[k].frame, frames[k]) << k;
    }
}

// A full queue: what ends notes takes the place of the oldest controllers of the block,
// then of the newest note ons; program and bank messages never give way.
TEST(DssiMidi, FullQueueKeepsWhatEndsNotes) {
    struct Case {
        const char* what;
        uint32_t fillStatus, fillData1, fillData2;
        uint32_t endings;   // note offs queued after the fill
        uint32_t keptEndings;
        uint32_t firstKeptFill;   // data1 of the first fill message still there (fill numbers 0..)
    } cases[] = {
        {"controllers", 0xB0, 1, 1, 3, 3, 3},
        {"pitch bends", 0xE0, 0, 1, 2, 2, 2},
        {"note ons", 0x90, 0, 100, 2, 2, 0},
        {"program changes", 0xC0, 0, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        auto dssi = std::make_unique<W6_Dssi>();
        for (uint32_t i = 0; i < W6_MAX_MIDI_EVENTS + 44; ++i) {
            const uint32_t number = c.fillStatus == 0x90 ? (i & 0x7F) : c.fillData1;
            dssi->queueMidiEvent(0, c.fillStatus, number, c.fillStatus == 0xE0 ? (i & 0x7F) : c.fillData2);
        }
        for (uint32_t i = 0; i < c.endings; ++i) dssi->queueMidiEvent(0, i == 0 ? 0x80 : 0x90, 60 + i, 0);
        EXPECT_EQ(dssi->midi.count, W6_MAX_MIDI_EVENTS) << c.what;
        BlockRun run(*dssi, 64, 64);
        uint32_t endings = 0;
        std::vector<uint32_t> fill;
        for (const auto& e : run.events) {
            if (e.event.type == SND_SEQ_EVENT_NOTEOFF)
                ++endings;
            else if (e.event.type == SND_SEQ_EVENT_PITCHBEND)
                fill.push_back(static_cast<uint32_t>(e.event.data.control.value + 8192) >> 7);
            else if (e.event.type == SND_SEQ_EVENT_NOTEON)
                fill.push_back(e.event.data.note.note);
            else
                fill.push_back(0);
        }
        EXPECT_EQ(endings, c.keptEndings) << c.what;
        if (c.fillStatus == 0xE0) {
            ASSERT_FALSE(fill.empty());
            EXPECT_EQ(fill.front(), c.firstKeptFill) << c.what;   // the oldest gave way
        }
        if (c.fillStatus == 0x90) {
            // The newest note ons gave way: 254 and 255 (notes 126, 127) are gone.
            ASSERT_EQ(fill.size(), W6_MAX_MIDI_EVENTS - c.endings);
            EXPECT_EQ(fill.back(), (W6_MAX_MIDI_EVENTS - c.endings - 1) & 0x7F) << c.what;
        }
    }
    // An all-notes-off and an all-sound-off controller are kept the same way.
    auto dssi = std::make_unique<W6_Dssi>();
    for (uint32_t i = 0; i < 300; ++i) dssi->queueMidiEvent(0, 0xB0, 1, i & 0x7F);
    dssi->queueMidiEvent(1, 0xB0, 123, 0);
    dssi->queueMidiEvent(2, 0xB0, 120, 0);
    BlockRun run(*dssi, 64, 64);
    ASSERT_EQ(run.events.size(), W6_MAX_MIDI_EVENTS);
    EXPECT_EQ(run.events[0].event.data.control.value, 2);   // controllers 0 and 1 gave way
    EXPECT_EQ(run.events[W6_MAX_MIDI_EVENTS - 2].event.data.control.param, 123u);
    EXPECT_EQ(run.events[W6_MAX_MIDI_EVENTS - 1].event.data.control.param, 120u);
    dssi->clearMidiEvents();
    EXPECT_EQ(dssi->midi.count, 0u);
}

// The synth's map: CC and NRPN to control inputs, scaled into their ranges; a program
// change picks the table entry of the bank selected before it.
TEST(DssiMidi, ProgramsAndMappedControllersCutTheBlock) {
    auto dssi = std::make_unique<W6_Dssi>();
    // The table is the instance's, sized to the synth, and freed with it.
    dssi->dssiPrograms = static_cast<W6_ProgramInfo*>(calloc(2, sizeof(W6_ProgramInfo)));
    ASSERT_NE(dssi->dssiPrograms, nullptr);
    dssi->programCapacity = 2;
    dssi->numDssiPrograms = 2;
    dssi->dssiPrograms[0] = {0, 5};
    dssi->dssiPrograms[1] = {129, 5};
    EXPECT_TRUE(dssi->midi.mapController(DSSI_CC(7), {3, 0.0f, 2.0f, W6_MAP_BOUNDED_BELOW | W6_MAP_BOUNDED_ABOVE}));
    EXPECT_TRUE(
        dssi->midi.mapController(DSSI_NRPN(1069), {4, 0.0f, 1.0f, W6_MAP_BOUNDED_BELOW | W6_MAP_BOUNDED_ABOVE}));
    EXPECT_FALSE(dssi->midi.mapController(DSSI_CC(0), {5, 0.0f, 1.0f, 0}));   // bank select stays bank select
    EXPECT_FALSE(dssi->midi.mapController(DSSI_NONE, {5, 0.0f, 1.0f, 0}));
    dssi->queueMidiEvent(10, 0x90, 60, 100);
    dssi->queueMidiEvent(50, 0xB0, 7, 127);   // mapped: the port, not the synth
    dssi->queueMidiEvent(60, 0x80, 60, 0);
    dssi->queueMidiEvent(100, 0xB0, 0, 1);
    dssi->queueMidiEvent(100, 0xB0, 32, 1);
    dssi->queueMidiEvent(100, 0xC0, 5, 0);   // bank 129, program 5: entry 1
    dssi->queueMidiEvent(100, 0x90, 61, 100);
    dssi->queueMidiEvent(150, 0xC0, 6, 0);   // not in the table: ignored, no cut
    dssi->queueMidiEvent(200, 0xB0, 99, 1069 >> 7);
    dssi->queueMidiEvent(200, 0xB0, 98, 1069 & 0x7F);
    dssi->queueMidiEvent(300, 0xB0, 6, 64);
    dssi->queueMidiEvent(300, 0xB0, 38, 127);
    dssi->queueMidiEvent(310, 0xB0, 101, 0);   // an RPN now: its data entry goes to the synth
    dssi->queueMidiEvent(320, 0xB0, 6, 2);
    dssi->queueMidiEvent(330, 0xB1, 7, 0);   // the map holds on every channel
    BlockRun run(*dssi, 512, 512);
    struct Expected {
        uint32_t start;
        int32_t program;
        std::vector<W6_PortChange> changes;
    };
    const float fine = (64 * 128 + 127) / 16383.0f;
    const Expected expected[] = {{0, -1, {}},
                                 {50, -1, {{3, 2.0f}}},
                                 {100, 1, {}},
                                 {300, -1, {{4, 64 / 127.0f}, {4, fine}}},
                                 {330, -1, {{3, 0.0f}}}};
    ASSERT_EQ(run.pieces.size(), std::size(expected));
    for (size_t k = 0; k < std::size(expected); ++k) {
        EXPECT_EQ(run.pieces[k].start, expected[k].start) << k;
        EXPECT_EQ(run.pieces[k].program, expected[k].program) << k;
        ASSERT_EQ(run.pieces[k].changes.size(), expected[k].changes.size()) << k;
        for (size_t c = 0; c < expected[k].changes.size(); ++c) {
            EXPECT_EQ(run.pieces[k].changes[c].control, expected[k].changes[c].control) << k;
            EXPECT_FLOAT_EQ(run.pieces[k].changes[c].value, expected[k].changes[c].value) << k;
        }
    }
    // The synth hears the notes and the parameter selections, nothing that was mapped.
    std::vector<std::pair<int, uint32_t>> heard;
    for (const auto& e : run.events) heard.emplace_back(e.event.type, e.frame);
    const std::vector<std::pair<int, uint32_t>> want = {
        {SND_SEQ_EVENT_NOTEON, 10},      {SND_SEQ_EVENT_NOTEOFF, 60},     {SND_SEQ_EVENT_NOTEON, 100},
        {SND_SEQ_EVENT_CONTROLLER, 200}, {SND_SEQ_EVENT_CONTROLLER, 200}, {SND_SEQ_EVENT_CONTROLLER, 310},
        {SND_SEQ_EVENT_CONTROLLER, 320}};
    EXPECT_EQ(heard, want);
}

TEST(DssiMidi, ControllerValuesFollowThePortHints) {
    constexpr uint8_t BOTH = W6_MAP_BOUNDED_BELOW | W6_MAP_BOUNDED_ABOVE;
    struct Case {
        const char* what;
        W6_MidiMapping mapping;
        float fraction, expected;
    } cases[] = {
        {"linear low", {0, -1.0f, 1.0f, BOTH}, 0.0f, -1.0f},
        {"linear middle", {0, -1.0f, 1.0f, BOTH}, 0.5f, 0.0f},
        {"linear high", {0, -1.0f, 1.0f, BOTH}, 1.0f, 1.0f},
        {"logarithmic", {0, 20.0f, 20000.0f, BOTH | W6_MAP_LOGARITHMIC}, 0.5f, 632.455532f},
        {"logarithmic top", {0, 20.0f, 20000.0f, BOTH | W6_MAP_LOGARITHMIC}, 1.0f, 20000.0f},
        {"logarithmic from 0: linear", {0, 0.0f, 10.0f, BOTH | W6_MAP_LOGARITHMIC}, 0.5f, 5.0f},
        {"integer", {0, 1.0f, 16.0f, BOTH | W6_MAP_INTEGER}, 0.5f, 9.0f},
        {"integer between whole bounds", {0, 0.5f, 2.5f, BOTH | W6_MAP_INTEGER}, 0.0f, 1.0f},
        {"toggled off", {0, 0.0f, 1.0f, W6_MAP_TOGGLED}, 0.49f, 0.0f},
        {"toggled on", {0, 0.0f, 1.0f, W6_MAP_TOGGLED}, 0.5f, 1.0f},
        {"below only", {0, 10.0f, 0.0f, W6_MAP_BOUNDED_BELOW}, 1.0f, 137.0f},
        {"above only", {0, 0.0f, 0.0f, W6_MAP_BOUNDED_ABOVE}, 0.0f, -127.0f},
        {"unbounded", {0, 0.0f, 1.0f, 0}, 64 / 127.0f, 64.0f},
        {"widest range, middle", {0, -FLT_MAX, FLT_MAX, BOTH}, 0.5f, 0.0f},
        {"widest range, top", {0, -FLT_MAX, FLT_MAX, BOTH}, 1.0f, FLT_MAX},
        {"NaN fraction", {0, 2.0f, 4.0f, BOTH}, NAN, 2.0f},
    };
    for (const Case& c : cases) {
        const float got = W6_MidiControllerValue(c.mapping, c.fraction);
        EXPECT_TRUE(std::isfinite(got)) << c.what;
        EXPECT_FLOAT_EQ(got, c.expected) << c.what;
    }
}

// Notes alone go straight into the synth's list; pitch bends after them make every message
// one the block orders: both ways, only the chosen channel is taken.
TEST(DssiMidi, ChannelFilter) {
    struct Case {
        uint32_t channel;   // as the .cfg gives it
        uint32_t taken;     // of the 16 note ons, one per channel
    } cases[] = {{0, 16}, {1, 1}, {16, 1}, {17, 16}};
    for (bool bends : {false, true}) {
        for (const Case& c : cases) {
            auto dssi = std::make_unique<W6_Dssi>();
            dssi->midi.setChannel(c.channel);
            for (uint32_t ch = 0; ch < 16; ++ch) dssi->queueMidiEvent(0, 0x90 | ch, 60, 100);
            for (uint32_t ch = 0; bends && ch < 16; ++ch) dssi->queueMidiEvent(1, 0xE0 | ch, 0, 64);
            const uint32_t taken = bends ? 2 * c.taken : c.taken;
            EXPECT_EQ(dssi->midi.count, taken) << c.channel;
            BlockRun run(*dssi, 64, 64);
            ASSERT_EQ(run.events.size(), taken) << c.channel;
            for (const auto& e : run.events) {
                const bool note = e.event.type == SND_SEQ_EVENT_NOTEON;
                EXPECT_EQ(e.frame, note ? 0u : 1u);
                if (c.taken == 1) {
                    EXPECT_EQ(note ? e.event.data.note.channel : e.event.data.control.channel, c.channel - 1);
                }
            }
        }
    }
}

// The synth receives the queue in order, the notes it holds decide Out L, and the queue is
// consumed only by a call that was made.
TEST_F(DssiRecorded, EventsReachRunSynthInOrder) {
    open(FULL);
    dssi->instantiate(44100);
    buffers.connectAll(*dssi);
    dssi->queueMidiEvent(0, 0x90, 60, 100);
    dssi->queueMidiEvent(100, 0xB0, 1, 64);
    dssi->queueMidiEvent(200, 0x80, 60, 0);
    dssi->runSynth(PortBuffers::FRAMES);   // not activated: kept for later
    EXPECT_EQ(dssi->midi.count, 3u);
    EXPECT_NE(rec.last().kind, FIXTURE_RUN_SYNTH);

    dssi->activate();
    dssi->runSynth(PortBuffers::FRAMES);
    EXPECT_EQ(dssi->midi.count, 0u);
    EXPECT_EQ(dssi->numMidiEvents, 0u);
    const FixtureCall& call = rec.last();
    ASSERT_EQ(call.kind, FIXTURE_RUN_SYNTH);
    EXPECT_EQ(call.arg1, PortBuffers::FRAMES);
    EXPECT_EQ(call.pointer, dssi->midiEvents);
    ASSERT_EQ(call.eventCount, 3u);
    const snd_seq_event_t* got = &rec.log->events[call.firstEvent];
    EXPECT_EQ(got[0].type, SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ(got[1].type, SND_SEQ_EVENT_CONTROLLER);
    EXPECT_EQ(got[2].type, SND_SEQ_EVENT_NOTEOFF);
    EXPECT_EQ(got[1].time.tick, 100u);
    EXPECT_EQ(got[2].time.tick, 200u);
    // Gain (0.5 by default) sounds on Out L from frame 0 until the note off at 200.
    EXPECT_FLOAT_EQ(buffers.audio[0][0], 0.5f);
    EXPECT_FLOAT_EQ(buffers.audio[0][199], 0.5f);
    EXPECT_EQ(buffers.audio[0][200], 0.0f);

    dssi->runSynth(PortBuffers::FRAMES);
    EXPECT_EQ(rec.last().eventCount, 0u);
}

// The controller map is asked for once per instance, at instantiate, for control inputs
// only; the synth's CC 7 then drives Gain (control input 0, 0..1) instead of reaching it.
TEST_F(DssiRecorded, ControllerMapReadAtInstantiate) {
    open(FULL);
    dssi->instantiate(44100);
    std::vector<unsigned long> asked;
    for (unsigned i = 0; i < rec.log->numCalls; ++i)
        if (rec.log->calls[i].kind == FIXTURE_GET_MIDI_CONTROLLER) asked.push_back(rec.log->calls[i].arg1);
    EXPECT_EQ(asked, (std::vector<unsigned long>{2, 3}));
    buffers.connectAll(*dssi);
    dssi->activate();
    dssi->queueMidiEvent(64, 0xB0, 7, 127);
    dssi->queueMidiEvent(64, 0xB0, 8, 127);
    dssi->beginBlock(PortBuffers::FRAMES, PortBuffers::FRAMES);
    W6_MidiPiece piece;
    ASSERT_TRUE(dssi->nextPiece(piece));
    EXPECT_EQ(piece.frames, 64u);
    EXPECT_EQ(dssi->numMidiEvents, 0u);
    ASSERT_TRUE(dssi->nextPiece(piece));
    ASSERT_EQ(piece.numChanges, 1u);
    EXPECT_EQ(piece.changes[0].control, 0u);
    EXPECT_FLOAT_EQ(piece.changes[0].value, 1.0f);
    ASSERT_EQ(dssi->numMidiEvents, 1u);   // CC 8 is no one's
    EXPECT_EQ(dssi->midiEvents[0].data.control.param, 8u);
    EXPECT_FALSE(dssi->nextPiece(piece));
    const unsigned calls = rec.log->numCalls;
    dssi->cleanup();
    dssi->instantiate(48000);                             // a new instance asks again
    EXPECT_EQ(rec.log->numCalls - calls, 2u + 1u + 2u);   // deactivate, cleanup, instantiate, two ports
}

TEST_F(DssiRecorded, RunSynthAddingAddsAndConsumes) {
    start(FULL);
    std::fill(buffers.audio[1].begin(), buffers.audio[1].end(), 0.25f);
    dssi->queueMidiEvent(0, 0x90, 60, 100);
    dssi->runSynthAdding(PortBuffers::FRAMES);
    EXPECT_EQ(rec.last().kind, FIXTURE_RUN_SYNTH_ADDING);
    EXPECT_EQ(rec.last().eventCount, 1u);
    EXPECT_EQ(dssi->numMidiEvents, 0u);
    EXPECT_FLOAT_EQ(buffers.audio[1][0], 1.25f);   // 0.25 already there + Level 1
}

// A synth without activate (like amsynth) still runs once activate is asked for.
TEST_F(DssiRecorded, BareSynthRunsAfterActivate) {
    start(BARE);
    dssi->queueMidiEvent(0, 0x90, 60, 100);
    dssi->runSynth(PortBuffers::FRAMES);
    EXPECT_EQ(rec.last().kind, FIXTURE_RUN_SYNTH);
    EXPECT_FLOAT_EQ(buffers.audio[0][10], 0.5f);
    EXPECT_EQ(dssi->getProgram(0), nullptr);   // no get_program
    EXPECT_EQ(dssi->configure("a", "b"), nullptr);
    dssi->deactivate();
    dssi->runSynth(PortBuffers::FRAMES);
    EXPECT_EQ(rec.last().kind, FIXTURE_RUN_SYNTH);
    EXPECT_EQ(rec.log->numCalls, 1u + FIXTURE_PORT_COUNT + 1u);
}

// Tear-down while running, as a host closing an active instance: deactivate, cleanup, close.
TEST_F(DssiRecorded, UnloadWhileRunning) {
    start(FULL);
    dssi->queueMidiEvent(0, 0x90, 60, 100);
    dssi->runSynth(PortBuffers::FRAMES);
    dssi->unload();
    EXPECT_FALSE(dssi->loaded);
    EXPECT_FALSE(dssi->instantiated);
    EXPECT_FALSE(dssi->activated);
    EXPECT_EQ(dssi->dssiDescriptor, nullptr);
    const size_t n = rec.kinds().size();
    ASSERT_GE(n, 2u);
    EXPECT_EQ(rec.kinds()[n - 2], FIXTURE_DEACTIVATE);
    EXPECT_EQ(rec.kinds()[n - 1], FIXTURE_CLEANUP);
    dssi->runSynth(PortBuffers::FRAMES);
    EXPECT_EQ(dssi->getMidiController(2), DSSI_NONE);
    EXPECT_EQ(rec.kinds().size(), n);
}

}   // namespace
