// The wrapper at run time, seen from both sides: the host's calls and buffers, and the
// fixture synths' record of every call the wrapper made into them.
#include "wrapper_test_support.h"

#include <cfloat>
#include <cstring>

#include <dssi.h>

namespace {

using namespace w6test;

std::string fixture(int index) {
    return config(fixturePath(), index);
}

// Output k of a fixture synth holding a note of velocity v.
float gate(int k, int velocity) {
    return static_cast<float>(k + 1) * 0.125f * velocity / 127.0f;
}

W6fx_Log& freshLog() {
    resetFixtureLog();
    W6fx_Log* log = fixtureLog();
    EXPECT_NE(log, nullptr);
    return *log;
}

TEST(Runtime, LifeCycleFollowsTheLadspaContract) {
    struct CycleCase {
        const char* what;
        const char* steps;
        const char* trail;
        uint32_t rate;
    };
    // r resume, s suspend, c change the rate to 44100, b name a rate no synth can take,
    // p process a block. The set-up instance (I C) comes first; the playing one is made at
    // the first resume, and again at a resume with another rate.
    const CycleCase cases[] = {
        {"closed without a resume", "", "IC", 44100},
        {"closed while resumed", "rp", "ICIAPRDC", 48000},
        {"suspend and resume", "rpsrp", "ICIAPRDAPRDC", 48000},
        {"rate change makes a new instance", "rsc rp", "ICIAPDCIAPRDC", 44100},
        {"refused rate keeps the instance", "rsbrp", "ICIAPDAPRDC", 48000},
        {"repeated resumes activate once", "rrp", "ICIAPPRDC", 48000},
        {"repeated suspends deactivate once", "rpssp", "ICIAPRDC", 48000},
        {"suspend without resume", "s", "IC", 44100},
    };
    for (const auto& c : cases) {
        W6fx_Log& log = freshLog();
        {
            Wrapped w(fixture(W6FX_MAP));
            w.host->setSampleRate(48000);
            w.host->open();
            for (const char* s = c.steps; *s != 0; ++s) {
                if (*s == 'r') w.host->resume();
                if (*s == 's') w.host->suspend();
                if (*s == 'c') w.host->setSampleRate(44100);
                if (*s == 'b') w.host->setSampleRate(1.0e9f);
                if (*s == 'p') w.host->process(64);
            }
        }
        EXPECT_STREQ(log.trail, c.trail) << c.what;
        EXPECT_EQ(log.lastSampleRate, c.rate) << c.what;
        EXPECT_EQ(log.liveInstances, 0u) << c.what;
        EXPECT_EQ(log.violations, 0u) << c.what << ": " << log.firstViolation;
    }
}

// A host that never names a rate still gets a playing instance, at the set-up rate: the
// set-up instance itself; a rate the synth could not take (negative) is treated the same way.
TEST(Runtime, ResumeWithoutASampleRate) {
    for (float rate : {0.0f, -48000.0f}) {
        W6fx_Log& log = freshLog();
        Wrapped w(fixture(W6FX_MAP));
        if (rate != 0.0f) w.host->setSampleRate(rate);
        w.host->open();
        w.host->resume();
        w.host->process(64);
        EXPECT_EQ(log.instantiateCount, 1u) << rate;
        EXPECT_EQ(log.lastSampleRate, 44100u) << rate;
        EXPECT_EQ(log.runSynthCount, 1u) << rate;
        EXPECT_EQ(log.violations, 0u) << log.firstViolation;
    }
}

// An instance made while another of the same copy plays at the rate its host named is set
// up at that rate, and that instance plays: made once, not twice.
TEST(Runtime, LaterInstancesAreSetUpAtTheNamedRate) {
    W6fx_Log& log = freshLog();
    Wrapped first(fixture(W6FX_MAP));
    first.start(48000, 256);
    EXPECT_EQ(log.instantiateCount, 2u);   // set up at 44100, made again at 48000
    {
        vsthost::Host second;
        ASSERT_NE(second.create((first.dir.path / "wrapper.so").string()), nullptr) << second.error();
        EXPECT_EQ(log.lastSampleRate, 48000u);
        second.setSampleRate(48000);
        second.setBlockSize(256);
        second.open();
        second.resume();
        second.process(64);
        EXPECT_EQ(log.instantiateCount, 3u);
        EXPECT_EQ(log.liveInstances, 2u);
        second.close();
    }
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// Blocks in which the synth does not run are silence, not what the host's buffers held.
TEST(Runtime, SilenceWhenTheSynthDoesNotRun) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.host->open();
    w.host->fillOutputs(0.7f);
    w.host->process(128);   // before the first resume
    EXPECT_EQ(w.host->output(0)[0], 0.0f);
    EXPECT_EQ(w.host->output(1)[127], 0.0f);
    w.host->resume();
    w.host->sendMidi({{0, 0x90, 60, 127}});
    w.host->process(128);
    EXPECT_FLOAT_EQ(w.host->output(0)[5], gate(0, 127));
    EXPECT_FLOAT_EQ(w.host->output(1)[5], gate(1, 127));
    uint32_t runs = log.runSynthCount;
    w.host->suspend();
    w.host->fillOutputs(0.7f);
    w.host->process(128);   // suspended: the instance is deactivated and not run
    EXPECT_EQ(log.runSynthCount, runs);
    EXPECT_EQ(w.host->output(0)[0], 0.0f);
    EXPECT_EQ(w.host->output(1)[127], 0.0f);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

TEST(Runtime, NoteReachesRunSynthAtItsFrame) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start(44100, 256);
    w.host->sendMidi({{10, 0x90, 60, 100}, {20, 0xB1, 7, 99}, {30, 0xF8, 0, 0}, {200, 0x80, 60, 0}});
    w.host->process(256);
    w.host->process(256);
    ASSERT_EQ(log.numCalls, 2u);
    const W6fx_Call& first = log.calls[0];
    EXPECT_EQ(first.sampleCount, 256u);
    ASSERT_EQ(first.numEvents, 3u);   // a clock tick is not passed on
    EXPECT_EQ(first.type[0], SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ(first.tick[0], 10u);
    EXPECT_EQ(first.note[0], 60u);
    EXPECT_EQ(first.velocity[0], 100u);
    EXPECT_EQ(first.type[1], SND_SEQ_EVENT_CONTROLLER);
    EXPECT_EQ(first.tick[1], 20u);
    EXPECT_EQ(first.note[1], 7u);
    EXPECT_EQ(first.velocity[1], 99u);
    EXPECT_EQ(first.type[2], SND_SEQ_EVENT_NOTEOFF);
    EXPECT_EQ(first.tick[2], 200u);
    EXPECT_EQ(log.calls[1].numEvents, 0u);   // the queue was consumed
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

TEST(Runtime, EventsWhileSuspendedAreDroppedByTheNextResume) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start();
    w.host->process(64);
    w.host->suspend();
    w.host->sendMidi({{5, 0x90, 60, 100}});
    w.host->resume();
    w.host->process(64);
    ASSERT_EQ(log.numCalls, 2u);
    EXPECT_EQ(log.calls[1].numEvents, 0u);
    EXPECT_EQ(w.host->output(0)[63], 0.0f);
    // Events sent before the very first resume go the same way.
    W6fx_Log& again = freshLog();
    Wrapped v(fixture(W6FX_MAP));
    v.host->open();
    v.host->sendMidi({{0, 0x90, 60, 100}});
    v.host->resume();
    v.host->process(64);
    ASSERT_EQ(again.numCalls, 1u);
    EXPECT_EQ(again.calls[0].numEvents, 0u);
}

// The control value a synth reads stays within its port's bounds whatever the host sends;
// sides without a bound are left open.
TEST(Runtime, ControlValuesStayInTheirBounds) {
    struct ClampCase {
        int32_t param;
        uint32_t port;
        float normalised;
        float value;
    };
    const ClampCase cases[] = {
        {3, 6, 0.25f, 0.25f},    // Gain 0..1: the value as set
        {0, 1, 0.25f, 0.5f},     // Level 0..2
        {0, 1, 1.7f, 2.0f},      // past the top
        {0, 1, -3.0f, 0.0f},     // below the bottom
        {0, 1, NAN, 1.0f},       // the port default
        {8, 11, -0.5f, -1.0f},   // Wide -1..1
        {8, 11, INFINITY, 1.0f},
        {1, 3, -1.0f, 1.0f},          // integer 1..16, below the bottom
        {9, 12, 3.0f, 3.0f},          // no bounds: nothing to clamp to
        {9, 12, INFINITY, FLT_MAX},   // but the float range
        {9, 12, -INFINITY, -FLT_MAX},
    };
    for (const auto& c : cases) {
        W6fx_Log& log = freshLog();
        Wrapped w(fixture(W6FX_MAP));
        w.start();
        w.host->setParameter(c.param, c.normalised);
        w.host->process(32);
        EXPECT_FLOAT_EQ(log.valuesAtLastRun[c.port], c.value) << "parameter " << c.param << " at " << c.normalised;
        EXPECT_EQ(log.violations, 0u) << log.firstViolation;
    }
}

// What the synth reads at the first block. A host that has set nothing hears the program
// it shows as current (the fixture's program 0 puts every port a quarter up its range) and
// is told the values; once the host has set a parameter, the ports start at their defaults
// with the host's value on top, as the host holds them.
TEST(Runtime, FirstBlockPlaysTheCurrentProgramUntilTheHostSetsAValue) {
    struct PortValue {
        int port;
        float value;
    };
    struct StartCase {
        const char* what;
        int32_t hostParameter;   // -1: the host sets nothing before the first resume
        std::vector<PortValue> expected;
        size_t reported;   // automate calls at the first resume
    };
    const StartCase cases[] = {
        {"host set nothing",
         -1,
         {{1, 0.5f},
          {3, 4.75f},
          {5, 0.25f},
          {6, 0.25f},
          {7, 0.25f},
          {8, 0.25f},
          {9, 0.25f},
          {10, 5015.0f},
          {11, -0.5f},
          {12, 0}},
         9},   // every parameter but "Free", whose program value is its default
        {"host set Steps",
         1,
         {{1, 1}, {3, 7.0f}, {5, 0}, {6, 0}, {7, 1}, {8, 0}, {9, 1}, {10, 20}, {11, 0}, {12, 440}},
         0},
    };
    for (const auto& c : cases) {
        W6fx_Log& log = freshLog();
        Wrapped w(fixture(W6FX_MAP));
        if (c.hostParameter >= 0) w.host->setParameter(c.hostParameter, 0.4f);
        w.host->clearCalls();
        w.start();
        EXPECT_EQ(w.host->countCalls(audioMasterAutomate), c.reported) << c.what;
        w.host->process(32);
        for (const auto& e : c.expected)
            EXPECT_FLOAT_EQ(log.valuesAtLastRun[e.port], e.value) << c.what << ", port " << e.port;
        // Every port connected before the first synth call; the first two audio outputs to
        // the host's channels, the control ports once to their slots.
        EXPECT_EQ(log.pointers[0], w.host->output(0));
        EXPECT_EQ(log.pointers[4], w.host->output(1));
        EXPECT_EQ(log.connects[1], 1u);
        EXPECT_EQ(log.connects[2], 1u);
        EXPECT_EQ(log.violations, 0u) << log.firstViolation;
    }
}

// After a program change the host hears every parameter's new value, kept in bounds.
TEST(Runtime, ProgramChangeReportsEveryParameter) {
    struct ProgramCase {
        int32_t program;
        uint32_t bank, number;
        float level, gain, wide;
    };
    const ProgramCase cases[] = {
        {1, 0, 1, 0.75f, 0.75f, 0.75f},
        {2, 1, 7, 1.0f, 0.0f, 0.0f},   // the synth wrote 5, NaN and -3 into ports bounded 0..2, 0..1, -1..1
    };
    for (const auto& c : cases) {
        W6fx_Log& log = freshLog();
        Wrapped w(fixture(W6FX_MAP));
        w.start();
        w.host->process(32);
        w.host->clearCalls();
        w.host->setProgram(c.program);
        EXPECT_EQ(w.host->getProgram(), c.program);   // at once, though selected at the next block
        w.host->process(32);
        EXPECT_EQ(log.lastBank, c.bank);
        EXPECT_EQ(log.lastProgram, c.number);
        ASSERT_TRUE(waitForCalls(*w.host, audioMasterAutomate, 10)) << c.program;
        auto automated = w.host->calls(audioMasterAutomate);
        for (int32_t i = 0; i < 10; ++i) {
            EXPECT_EQ(automated[i].index, i);
            EXPECT_FLOAT_EQ(automated[i].opt, w.host->getParameter(i)) << i;
        }
        EXPECT_EQ(w.host->countCalls(audioMasterBeginEdit), 10u);
        EXPECT_EQ(w.host->countCalls(audioMasterEndEdit), 10u);
        EXPECT_FLOAT_EQ(w.host->getParameter(0), c.level);
        EXPECT_FLOAT_EQ(w.host->getParameter(3), c.gain);
        EXPECT_FLOAT_EQ(w.host->getParameter(8), c.wide);
        w.host->process(32);
        EXPECT_EQ(log.violations, 0u) << c.program << ": " << log.firstViolation;
    }
}

// A program change waits for the next block; a value the host sets after it, before that
// block, is the user's later word and stays over the program's.
TEST(Runtime, ValueSetAfterAProgramChangeWins) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start();
    w.host->process(32);
    w.host->setProgram(1);
    w.host->setParameter(3, 0.125f);   // Gain, port 6; program 1 puts it at 0.75
    w.host->process(32);
    EXPECT_EQ(log.lastProgram, 1u);
    EXPECT_FLOAT_EQ(log.valuesAtLastRun[6], 0.125f);
    EXPECT_FLOAT_EQ(w.host->getParameter(3), 0.125f);
    EXPECT_FLOAT_EQ(log.valuesAtLastRun[1], 1.5f);   // Level: the program's 0.75 of 0..2
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

TEST(Runtime, ProgramChangeWithoutAnInstanceReportsTheDefaults) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.host->open();
    w.host->setProgram(1);
    EXPECT_EQ(log.selectProgramCount, 0u);
    EXPECT_EQ(w.host->countCalls(audioMasterAutomate), 10u);
    // Before the first resume the control values are the ports' defaults.
    EXPECT_FLOAT_EQ(w.host->getParameter(0), 0.5f);
    EXPECT_FLOAT_EQ(w.host->getParameter(1), 0.25f);
    EXPECT_FLOAT_EQ(w.host->getParameter(8), 0.5f);
    // The first resume selects the current program, now 1.
    w.host->resume();
    EXPECT_EQ(log.lastProgram, 1u);
}

// Hosts may run a block longer than they announced: it is rendered in pieces that fit the
// wrapper's buffers, each note at its own frame.
TEST(Runtime, LongBlocksRenderInPieces) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start(44100, 256);
    w.host->sendMidi({{10, 0x90, 60, 127}, {300, 0x80, 60, 0}, {700, 0x90, 62, 127}, {5000, 0x80, 62, 0}});
    w.host->process(1000);
    ASSERT_EQ(log.numCalls, 4u);
    const uint32_t lengths[] = {256, 256, 256, 232};
    const uint32_t events[] = {1, 1, 1, 1};
    const uint32_t ticks[] = {10, 44, 188, 231};   // 5000 lies past the block: its last frame
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(log.calls[k].sampleCount, lengths[k]) << k;
        ASSERT_EQ(log.calls[k].numEvents, events[k]) << k;
        EXPECT_EQ(log.calls[k].tick[0], ticks[k]) << k;
    }
    const float* left = w.host->output(0);
    EXPECT_EQ(left[9], 0.0f);
    EXPECT_FLOAT_EQ(left[10], gate(0, 127));
    EXPECT_FLOAT_EQ(left[299], gate(0, 127));
    EXPECT_EQ(left[300], 0.0f);
    EXPECT_EQ(left[699], 0.0f);
    EXPECT_FLOAT_EQ(left[700], gate(0, 127));
    EXPECT_FLOAT_EQ(left[998], gate(0, 127));
    EXPECT_EQ(left[999], 0.0f);
    EXPECT_FLOAT_EQ(w.host->output(1)[700], gate(1, 127));
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// The synth keeps its output connections from block to block: new host channels, and every
// new instance (a rate change at resume), must reach it all the same.
TEST(Runtime, OutputsFollowNewHostChannelsAndNewInstances) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start(44100, 256);
    w.host->sendMidi({{0, 0x90, 60, 127}});
    w.host->process(64);
    w.host->process(64);
    EXPECT_FLOAT_EQ(w.host->output(1)[10], gate(1, 127));
    const float* before = w.host->output(0);
    w.host->setupBuffers(0, 2, 4096);   // larger: new channels
    ASSERT_NE(w.host->output(0), before);
    w.host->process(64);
    EXPECT_FLOAT_EQ(w.host->output(0)[10], gate(0, 127));
    EXPECT_FLOAT_EQ(w.host->output(1)[10], gate(1, 127));
    w.host->suspend();
    w.host->setSampleRate(48000);   // a new instance at resume, the same host channels
    w.host->resume();
    w.host->sendMidi({{0, 0x90, 60, 100}});
    w.host->fillOutputs(0.7f);
    w.host->process(64);
    EXPECT_EQ(log.lastSampleRate, 48000u);
    EXPECT_FLOAT_EQ(w.host->output(0)[10], gate(0, 100));
    EXPECT_FLOAT_EQ(w.host->output(1)[10], gate(1, 100));
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// Buffers change size only where no block runs: at once while suspended, else at resume.
TEST(Runtime, BlockSizeChangesResizeOutsideTheAudioPath) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_SIX));
    w.start(44100, 256);
    w.host->setBlockSize(1024);   // while resumed: deferred
    w.host->process(1000);
    EXPECT_EQ(log.numCalls, 4u);
    w.host->suspend();
    w.host->resume();
    w.host->process(1000);
    EXPECT_EQ(log.numCalls, 5u);
    w.host->suspend();
    w.host->setBlockSize(300);   // while suspended: at once
    w.host->resume();
    w.host->process(1000);
    EXPECT_EQ(log.numCalls, 9u);
    EXPECT_EQ(log.calls[5].sampleCount, 300u);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// Every port of every fixture connected before the first synth call, and what reaches
// the host's two channels.
TEST(Runtime, EveryPortIsConnected) {
    struct PortCase {
        int index;
        bool plays;
        float left;
        float right;
    };
    const PortCase cases[] = {
        {W6FX_MONO, true, gate(0, 127), gate(0, 127)},    // one output in both channels
        {W6FX_SILENT, true, 0.0f, 0.0f},                  // no audio output: silence
        {W6FX_SIX, true, gate(0, 127), gate(1, 127)},     // inputs silent, outputs 3..6 to scratch
        {W6FX_WIDE, true, gate(0, 127), gate(1, 127)},    // ports past 256 controls
        {W6FX_NOACT, true, gate(0, 127), gate(1, 127)},   // no activate: plays all the same
        {W6FX_NAN, true, NAN, NAN},                       // passed on as it is, for the host to see
        {W6FX_EFFECT, false, 0.0f, 0.0f},                 // no run_synth: never instantiated again
        {W6FX_BROKEN, false, 0.0f, 0.0f},                 // instantiate fails
        {W6FX_HUGE, false, 0.0f, 0.0f},                   // more ports than the table holds
    };
    for (const auto& c : cases) {
        W6fx_Log& log = freshLog();
        {
            Wrapped w(fixture(c.index));
            w.start(44100, 512);
            w.host->sendMidi({{0, 0x90, 60, 127}});
            w.host->fillOutputs(0.7f);
            w.host->process(512);
            if (std::isnan(c.left)) {
                EXPECT_TRUE(std::isnan(w.host->output(0)[100]) && std::isnan(w.host->output(1)[100])) << c.index;
            } else {
                EXPECT_FLOAT_EQ(w.host->output(0)[100], c.left) << c.index;
                EXPECT_FLOAT_EQ(w.host->output(1)[100], c.right) << c.index;
            }
            EXPECT_EQ(log.runSynthCount, c.plays ? 1u : 0u) << c.index;
            EXPECT_EQ(log.runCount, 0u) << c.index;
        }
        EXPECT_EQ(log.liveInstances, 0u) << c.index;
        EXPECT_EQ(log.violations, 0u) << c.index << ": " << log.firstViolation;
    }
}

TEST(Runtime, PortsPastTheParametersReadTheirDefaults) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_WIDE));
    w.start();
    w.host->setParameter(0, 0.1f);
    w.host->process(64);
    EXPECT_FLOAT_EQ(log.valuesAtLastRun[2], 1.0f);     // parameter 0: 0..10
    EXPECT_FLOAT_EQ(log.valuesAtLastRun[257], 7.5f);   // the last parameter, at its default
    EXPECT_FLOAT_EQ(log.valuesAtLastRun[258], 7.5f);   // control input 256: no parameter
    EXPECT_FLOAT_EQ(log.valuesAtLastRun[301], 7.5f);   // control input 299
    for (uint32_t port = 0; port < 502; ++port) EXPECT_GE(log.connects[port], 1u) << port;
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

TEST(Runtime, SixOutputsAndTwoInputs) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_SIX));
    w.start(44100, 512);
    w.host->process(64);
    // Inputs share one silent buffer; the extra outputs have scratch of their own.
    EXPECT_NE(log.pointers[0], nullptr);
    EXPECT_EQ(log.pointers[0], log.pointers[1]);
    for (int a = 4; a < 8; ++a)
        for (int b = a + 1; b < 8; ++b) EXPECT_NE(log.pointers[a], log.pointers[b]);
    EXPECT_EQ(log.pointers[2], w.host->output(0));
    EXPECT_EQ(log.pointers[3], w.host->output(1));
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// A host that hands a null channel gets the other one filled; the synth writes into
// scratch instead of through the null pointer.
TEST(Runtime, NullHostChannels) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start(44100, 256);
    std::vector<float> right(600, 0.7f);
    float* outputs[2] = {nullptr, right.data()};
    w.host->sendMidi({{0, 0x90, 60, 127}});
    w.effect->processReplacing(w.effect, nullptr, outputs, 600);   // longer than the buffers too
    EXPECT_FLOAT_EQ(right[599], gate(1, 127));
    float* none[2] = {nullptr, nullptr};
    w.effect->processReplacing(w.effect, nullptr, none, 100);
    EXPECT_EQ(log.numCalls, 4u);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// A synth with two outputs and no inputs needs no scratch of the block's length: a block
// into the host's channels is one synth call, one with a null channel is played in pieces
// of the stand-ins' length.
TEST(Runtime, NullChannelsOfALongBlockArePlayedInPieces) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start(44100, 1024);
    w.host->sendMidi({{0, 0x90, 60, 127}});
    w.host->process(1000);
    EXPECT_EQ(log.numCalls, 1u);
    std::vector<float> right(1000, 0.7f);
    float* outputs[2] = {nullptr, right.data()};
    w.effect->processReplacing(w.effect, nullptr, outputs, 1000);
    ASSERT_EQ(log.numCalls, 5u);
    for (uint32_t k = 1; k < 5; ++k) EXPECT_EQ(log.calls[k].sampleCount, k < 4 ? 256u : 232u) << k;
    EXPECT_FLOAT_EQ(right[999], gate(1, 127));
    w.host->process(1000);
    EXPECT_EQ(log.numCalls, 6u);
    EXPECT_FLOAT_EQ(w.host->output(0)[999], gate(0, 127));
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

TEST(Runtime, StateChunkRoundTrip) {
    Wrapped w(fixture(W6FX_MAP));
    w.start();
    w.host->setParameter(0, 0.3f);
    w.host->setParameter(2, 1.0f);
    w.host->setParameter(7, 0.9f);
    w.host->setProgram(1);
    w.host->setParameter(3, 0.125f);
    std::vector<uint8_t> chunk = w.host->getChunk();
    ASSERT_FALSE(chunk.empty());
    std::vector<float> saved;
    for (int32_t i = 0; i < 10; ++i) saved.push_back(w.host->getParameter(i));

    Wrapped v(fixture(W6FX_MAP));
    v.start();
    EXPECT_EQ(v.host->setChunk(chunk), 1);
    EXPECT_EQ(v.host->getProgram(), 1);
    for (int32_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(v.host->getParameter(i), saved[i]) << i;
    // A chunk of another synth (another parameter count) is refused.
    Wrapped mono(fixture(W6FX_MONO));
    EXPECT_EQ(mono.host->setChunk(chunk), 0);
}

}   // namespace
