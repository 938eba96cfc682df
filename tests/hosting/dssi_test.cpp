#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
    EXPECT_EQ(std::strlen(dssi->dssiPrograms[0].name), W6_PROGRAM_NAME_LENGTH);
    for (uint32_t b = W6_PROGRAM_NAME_LENGTH; b < W6_PROGRAM_NAME_SIZE; ++b)
        EXPECT_EQ(dssi->dssiPrograms[0].name[b], 0) << b;
    EXPECT_STREQ(dssi->getProgramName(1), "");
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
    int type;   // -1: dropped
    unsigned channel, param, value;
};

// What each message becomes: note and controller fields, tick = frame offset.
const MidiCase midiCases[] = {
    {0x9F, 60, 100, 5, SND_SEQ_EVENT_NOTEON, 15, 60, 100},
    {0x90, 61, 0, 0, SND_SEQ_EVENT_NOTEON, 0, 61, 0},   // velocity 0 stays a note on
    {0x84, 62, 64, 9, SND_SEQ_EVENT_NOTEOFF, 4, 62, 64},
    {0xB3, 7, 127, 12, SND_SEQ_EVENT_CONTROLLER, 3, 7, 127},
    {0x9A, 0x1C5, 0x2FF, 1, SND_SEQ_EVENT_NOTEON, 10, 0xC5, 0xFF},   // only the low 8 bits count
    {0x190, 64, 90, 2, SND_SEQ_EVENT_NOTEON, 0, 64, 90},
    {0x95, 65, 80, -3, SND_SEQ_EVENT_NOTEON, 5, 65, 80},   // a negative offset plays at once
    {0xE0, 0, 64, 0, -1, 0, 0, 0},
    {0xC0, 5, 0, 0, -1, 0, 0, 0},
    {0xA0, 60, 10, 0, -1, 0, 0, 0},
    {0xD0, 10, 0, 0, -1, 0, 0, 0},
    {0xF0, 0, 0, 0, -1, 0, 0, 0},
    {0xF8, 0, 0, 0, -1, 0, 0, 0},
    {0xFF, 0, 0, 0, -1, 0, 0, 0},
    {0x7F, 60, 100, 0, -1, 0, 0, 0},
    {0x00, 0, 0, 0, -1, 0, 0, 0},
};

TEST(DssiMidi, MessagesBecomeSequencerEvents) {
    for (const MidiCase& c : midiCases) {
        auto dssi = std::make_unique<W6_Dssi>();
        dssi->queueMidiEvent(c.offset, c.status, c.data1, c.data2);
        if (c.type < 0) {
            EXPECT_EQ(dssi->numMidiEvents, 0u) << std::hex << c.status;
            continue;
        }
        ASSERT_EQ(dssi->numMidiEvents, 1u) << std::hex << c.status;
        const snd_seq_event_t& e = dssi->midiEvents[0];
        EXPECT_EQ(e.type, c.type) << std::hex << c.status;
        EXPECT_EQ(e.time.tick, static_cast<unsigned>(c.offset > 0 ? c.offset : 0)) << std::hex << c.status;
        EXPECT_EQ(e.flags, 0) << "tick time stamp";
        if (c.type == SND_SEQ_EVENT_CONTROLLER) {
            EXPECT_EQ(e.data.control.channel, c.channel);
            EXPECT_EQ(e.data.control.param, c.param);
            EXPECT_EQ(e.data.control.value, static_cast<int>(c.value));
        } else {
            EXPECT_EQ(e.data.note.channel, c.channel) << std::hex << c.status;
            EXPECT_EQ(e.data.note.note, c.param) << std::hex << c.status;
            EXPECT_EQ(e.data.note.velocity, c.value) << std::hex << c.status;
        }
    }
}

TEST(DssiMidi, QueueHoldsAtMostItsCapacity) {
    auto dssi = std::make_unique<W6_Dssi>();
    for (uint32_t i = 0; i < W6_MAX_MIDI_EVENTS + 1; ++i) dssi->queueMidiEvent(0, 0x90, i & 0x7F, 1);
    EXPECT_EQ(dssi->numMidiEvents, W6_MAX_MIDI_EVENTS);
    EXPECT_EQ(dssi->midiEvents[W6_MAX_MIDI_EVENTS - 1].data.note.note, (W6_MAX_MIDI_EVENTS - 1) & 0x7F);
    dssi->clearMidiEvents();
    EXPECT_EQ(dssi->numMidiEvents, 0u);
    EXPECT_EQ(dssi->midiEvents[0].type, 0);
    EXPECT_EQ(dssi->midiEvents[0].data.note.note, 0);
}

// The synth receives the queue in order, the notes it holds decide Out L, and the queue is
// consumed only by a call that was made.
TEST_F(DssiRecorded, EventsReachRunSynthInOrder) {
    open(FULL);
    dssi->instantiate(44100);
    buffers.connectAll(*dssi);
    dssi->queueMidiEvent(0, 0x90, 60, 100);
    dssi->queueMidiEvent(100, 0xB0, 7, 64);
    dssi->queueMidiEvent(200, 0x80, 60, 0);
    dssi->runSynth(PortBuffers::FRAMES);   // not activated: kept for later
    EXPECT_EQ(dssi->numMidiEvents, 3u);
    EXPECT_NE(rec.last().kind, FIXTURE_RUN_SYNTH);

    dssi->activate();
    dssi->runSynth(PortBuffers::FRAMES);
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

// A plug-in with only run_multiple_synths is never run: the events pile up to the limit.
TEST_F(DssiRecorded, NoRunSynthMeansNoCall) {
    start(NOSYNTH);
    for (uint32_t i = 0; i < W6_MAX_MIDI_EVENTS + 10; ++i) dssi->queueMidiEvent(0, 0x90, 60, 100);
    dssi->runSynth(PortBuffers::FRAMES);
    dssi->runSynthAdding(PortBuffers::FRAMES);
    EXPECT_EQ(dssi->numMidiEvents, W6_MAX_MIDI_EVENTS);
    EXPECT_EQ(rec.last().kind, FIXTURE_ACTIVATE);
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
