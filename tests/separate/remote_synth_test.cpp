// The synth in a helper through the seam, driven as the wrapper's parts drive it (set-up, the
// program table, MIDI into the queue, a block cut into pieces with their program changes and
// mapped controllers): it plays what the synth played in this process plays, bit for bit, and
// describes it the same (hexter with two voices at once and new programs too, given the same
// heap: tests/separate/filled_heap.h); a crash in its helper leaves the calls silent and the
// wrapper's values as they were.
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/W6_LocalSynth.h"
#include "plugin/W6_RemoteSynth.h"
#include "tests/fixtures/separate/w6fx_faults.h"
#include "tests/separate/filled_heap.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrames = 128;

// A W6_LocalSynth in zero-filled storage, as inside the wrapper's instance.
struct LocalSynth {
    LocalSynth() : synth(new (calloc(1, sizeof(W6_LocalSynth))) W6_LocalSynth(W6_ZERO_FILLED_STORAGE)) {}
    ~LocalSynth() {
        synth->unload();
        synth->~W6_LocalSynth();
        free(synth);
    }
    W6_LocalSynth* synth;
};

// What the wrapper's parts keep of a synth and do with it.
struct Wrapper {
    explicit Wrapper(W6_Synth& synth) : synth(synth) {}
    bool setUp(const char* library, uint32_t index) {
        if (!synth.load(library, index, 0)) return false;
        synth.instantiate(kRate);
        if (!synth.instantiated()) return false;
        synth.readPrograms();
        values.resize(synth.numControlInputs());
        outputs.resize(synth.numControlOutputs() + 1);
        for (uint32_t k = 0; k < synth.numControlInputs(); ++k) {
            values[k] = synth.controlInput(k).defaultValue;
            synth.connectControlInput(k, &values[k]);
        }
        for (uint32_t k = 0; k < synth.numControlOutputs(); ++k) synth.connectControlOutput(k, &outputs[k]);
        synth.activate();
        return synth.activated();
    }
    // One block, its MIDI queued first, cut as the audio path cuts it.
    void block(const std::vector<std::vector<uint8_t>>& messages) {
        for (size_t m = 0; m < messages.size(); ++m)
            synth.midi().queue(static_cast<int32_t>(10 * m), messages[m][0], messages[m][1], messages[m][2]);
        synth.beginBlock(kFrames, kFrames);
        W6_MidiPiece piece;
        float left[kFrames], right[kFrames];
        while (synth.nextPiece(piece)) {
            if (piece.program >= 0) synth.selectProgram(static_cast<uint32_t>(piece.program));
            for (uint32_t c = 0; c < piece.numChanges; ++c) values[piece.changes[c].control] = piece.changes[c].value;
            synth.connectAudioOutput(0, left + piece.start);
            synth.connectAudioOutput(1, right + piece.start);
            synth.runPiece(piece.frames);
        }
        played.insert(played.end(), left, left + kFrames);
        if (synth.numAudioOutputs() > 1) played.insert(played.end(), right, right + kFrames);
    }
    W6_Synth& synth;
    std::vector<float> values, outputs, played;
};

struct Pair {
    Pair() : remote(queueOwner.synth->midi(), queueOwner.synth->fastRun().events), here(*local.synth), there(remote) {
        remote.setHelper(W6_TEST_HELPER);
        // Every call heard, however loaded the machine: the comparison is of the sound.
        remote.setPatience(int64_t{30} * 1000000000);
    }
    LocalSynth local, queueOwner;
    W6_RemoteSynth remote;
    Wrapper here, there;
};

void expectSameDescription(W6_Synth& a, W6_Synth& b) {
    EXPECT_EQ(a.missing(), b.missing());
    EXPECT_STREQ(a.label(), b.label());
    EXPECT_STREQ(a.name(), b.name());
    EXPECT_EQ(a.uniqueId(), b.uniqueId());
    EXPECT_EQ(a.playable(), b.playable());
    EXPECT_EQ(a.hasPrograms(), b.hasPrograms());
    ASSERT_EQ(a.numControlInputs(), b.numControlInputs());
    EXPECT_EQ(a.numControlOutputs(), b.numControlOutputs());
    EXPECT_EQ(a.numAudioOutputs(), b.numAudioOutputs());
    for (uint32_t k = 0; k < a.numControlInputs(); ++k) {
        const W6_SynthPort p = a.controlInput(k), q = b.controlInput(k);
        EXPECT_EQ(p.port, q.port) << k;
        EXPECT_STREQ(p.name, q.name) << k;
        EXPECT_EQ(p.flags, q.flags) << k;
        EXPECT_EQ(memcmp(&p.defaultValue, &q.defaultValue, 3 * sizeof(float)), 0) << k;
        EXPECT_EQ(p.boundedBelow, q.boundedBelow) << k;
        EXPECT_EQ(p.boundedAbove, q.boundedAbove) << k;
    }
    ASSERT_EQ(a.programCount(), b.programCount());
    for (uint32_t k = 0; k < a.programCount(); ++k) {
        EXPECT_STREQ(a.programName(k), b.programName(k)) << k;
        EXPECT_EQ(a.programBank(k), b.programBank(k)) << k;
        EXPECT_EQ(a.programNumber(k), b.programNumber(k)) << k;
    }
    char pathA[4096], pathB[4096];
    ASSERT_TRUE(a.libraryPath(pathA, sizeof pathA));
    ASSERT_TRUE(b.libraryPath(pathB, sizeof pathB));
    EXPECT_STREQ(pathA, pathB);
}

struct Played {
    const char* library;
    uint32_t index;
    std::vector<std::vector<std::vector<uint8_t>>> blocks;
};

TEST(RemoteSynth, DescribesAndPlaysAsTheSynthInThisProcess) {
    const Played cases[] = {
        // Notes, a program change and the fixture's mapped controller (CC 7 to Level).
        {W6_TEST_FAULTS,
         w6fx::HEALTHY,
         {{{0x90, 60, 100}}, {{0xB0, 7, 32}, {0x90, 62, 90}}, {{0xC0, 1, 0}}, {}, {{0xB0, 7, 127}, {0x80, 60, 0}}}},
        // hexter: one note on its first program, the LFO at rest, as long as the bytes malloc
        // left in its voices are as small in this process as in the helper (two voices and
        // other programs, given the same heap: below).
        {"/usr/lib/dssi/hexter.so", 0, {{{0x90, 60, 100}}, {}, {{0x80, 60, 0}}, {}}},
    };
    for (const Played& c : cases) {
        SCOPED_TRACE(c.library);
        Pair pair;
        ASSERT_TRUE(pair.here.setUp(c.library, c.index));
        ASSERT_TRUE(pair.there.setUp(c.library, c.index));
        expectSameDescription(pair.here.synth, pair.there.synth);
        pair.here.synth.selectProgram(0);
        pair.there.synth.selectProgram(0);
        EXPECT_EQ(pair.here.values, pair.there.values);
        for (const auto& messages : c.blocks) {
            pair.here.block(messages);
            pair.there.block(messages);
            EXPECT_EQ(pair.here.values, pair.there.values);
        }
        ASSERT_EQ(pair.here.played.size(), pair.there.played.size());
        EXPECT_EQ(memcmp(pair.here.played.data(), pair.there.played.data(), pair.here.played.size() * sizeof(float)),
                  0);
        EXPECT_EQ(pair.here.outputs, pair.there.outputs);
    }
}

constexpr const char* kHexter = "/usr/lib/dssi/hexter.so";

// A block of hexter and the program the host selects before it (-1: none).
struct Step {
    int32_t hostProgram;
    std::vector<std::vector<uint8_t>> messages;
};

void play(Wrapper& wrapper, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        if (step.hostProgram >= 0) wrapper.synth.selectProgram(static_cast<uint32_t>(step.hostProgram));
        wrapper.block(step.messages);
    }
}

// A note over a sounding one (the LFO runs), a MIDI program change after program 0 mid-block
// (a piece of its own; program 3 has no oscillator key sync), a host selection, two notes on it.
const std::vector<Step> kHexterSteps = {
    {-1, {{0x90, 60, 100}}},
    {-1, {{0x90, 64, 100}}},
    {-1, {}},
    {-1, {{0x80, 60, 0}, {0xC0, 3, 0}, {0x90, 67, 100}}},
    {-1, {}},
    {5, {{0x90, 72, 100}}},
    {-1, {{0x90, 76, 100}}},
    {-1, {{0x80, 64, 0}, {0x80, 67, 0}, {0x80, 72, 0}, {0x80, 76, 0}}},
    {-1, {}},
};

TEST(RemoteSynth, HexterPlaysTwoVoicesAndNewProgramsAsHereGivenTheSameHeap) {
    w6test::inFilledHeap([] {
        Pair pair;
        ASSERT_TRUE(pair.here.setUp(kHexter, 0));
        ASSERT_TRUE(pair.there.setUp(kHexter, 0));
        pair.here.synth.selectProgram(0);
        pair.there.synth.selectProgram(0);
        play(pair.here, kHexterSteps);
        play(pair.there, kHexterSteps);
        w6test::expectSameSound(pair.here.played, pair.there.played);
        EXPECT_EQ(pair.here.values, pair.there.values);
        EXPECT_EQ(pair.here.outputs, pair.there.outputs);
    });
}

// The cause, shown in helpers alone: the same calls in a helper whose malloc hands out fresh
// zero pages and in one whose malloc fills each block. One note on program 0 meets the LFO at
// rest, and the fill's small depths are not heard; a second voice and program 3 hear them.
TEST(RemoteSynth, HextersNewVoicesSoundOfWhatMallocLeftInThem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the fill asked for is glibc malloc's; a sanitizer's allocator has its own";
#endif
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool same;
    };
    const Case cases[] = {
        {"one note", {{-1, {{0x90, 60, 100}}}, {-1, {}}, {-1, {{0x80, 60, 0}}}, {-1, {}}}, true},
        {"a second voice", {{-1, {{0x90, 60, 100}}}, {-1, {{0x90, 64, 100}}}, {-1, {}}}, false},
        {"program 3", {{3, {{0x90, 60, 100}}}, {-1, {}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalSynth queues[2];
        std::vector<float> played[2];
        for (int k = 0; k < 2; ++k) {
            W6_RemoteSynth remote(queues[k].synth->midi(), queues[k].synth->fastRun().events);
            remote.setHelper(W6_TEST_HELPER);
            remote.setPatience(int64_t{30} * 1000000000);
            if (k == 1) setenv("MALLOC_PERTURB_", w6test::kMallocPerturb, 1);
            Wrapper wrapper(remote);
            const bool up = wrapper.setUp(kHexter, 0);
            unsetenv("MALLOC_PERTURB_");
            ASSERT_TRUE(up);
            remote.selectProgram(0);
            play(wrapper, c.steps);
            played[k] = wrapper.played;
        }
        ASSERT_EQ(played[0].size(), played[1].size());
        EXPECT_EQ(memcmp(played[0].data(), played[1].data(), played[0].size() * sizeof(float)) == 0, c.same);
    }
}

TEST(RemoteSynth, ACrashLeavesTheCallsSilentAndTheValuesAsTheyWere) {
    LocalSynth queueOwner;
    W6_RemoteSynth remote(queueOwner.synth->midi(), queueOwner.synth->fastRun().events);
    remote.setHelper(W6_TEST_HELPER);
    Wrapper wrapper(remote);
    ASSERT_TRUE(wrapper.setUp(W6_TEST_FAULTS, w6fx::SEGV_RUN));
    wrapper.values[w6fx::AFTER] = 1;
    wrapper.values[w6fx::LEVEL] = 0.5f;
    wrapper.block({});
    EXPECT_EQ(wrapper.played.back(), 0.5f);
    wrapper.block({{0x90, 60, 100}});
    EXPECT_EQ(wrapper.played.back(), 0.0f);
    for (int k = 0; k < 2000 && remote.remote().watch() == W6_RemoteFault::none; ++k) poll(nullptr, 0, 5);
    EXPECT_EQ(remote.remote().fault(), W6_RemoteFault::signalled);
    wrapper.block({{0x90, 62, 100}});
    EXPECT_EQ(wrapper.played.back(), 0.0f);
    EXPECT_EQ(wrapper.values[w6fx::LEVEL], 0.5f);
    EXPECT_EQ(wrapper.values[w6fx::AFTER], 1.0f);
    // The description and the program table stay: what a host reads of the wrapper is unchanged.
    EXPECT_STREQ(remote.label(), "segv_run");
    EXPECT_EQ(remote.programCount(), 2u);
}

TEST(RemoteSynth, WithoutAHelperItIsALibraryThatDidNotLoad) {
    LocalSynth queueOwner;
    W6_RemoteSynth remote(queueOwner.synth->midi(), queueOwner.synth->fastRun().events);
    EXPECT_FALSE(remote.load(W6_TEST_FAULTS, 0, 0));
    EXPECT_TRUE(remote.helperMissing());
    EXPECT_EQ(remote.missing(), W6_SynthMissing::library);
    EXPECT_EQ(remote.loadFailure(), W6_LoadFailure::refused);
    EXPECT_FALSE(remote.playable());
    remote.setHelper("/nonexistent/w6dssi-helper");
    EXPECT_FALSE(remote.load(W6_TEST_FAULTS, 0, 0));
    EXPECT_TRUE(remote.helperMissing());
}

}   // namespace
