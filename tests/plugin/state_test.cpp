// What an instance keeps across the changes a host makes while a project is open: a new
// sample rate (a new instance at that rate, same program and values), configure pairs
// (handed to every instance made), and the state chunk (identity, program, values by port
// and name, configure pairs), with what the host is told afterwards.
#include "wrapper_test_support.h"

#include <cstring>
#include <utility>

#include "plugin/W6_Configure.h"

namespace {

using namespace w6test;

const char* const kLessTrivial = "/usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so";

std::string fixture(int index) {
    return config(fixturePath(), index);
}

// Rising zero crossings per second of the samples after skip.
double frequency(const std::vector<float>& samples, size_t skip, float rate) {
    size_t crossings = 0, first = 0, last = 0;
    for (size_t i = skip + 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

uint32_t wordAt(const std::vector<uint8_t>& chunk, size_t offset) {
    return chunk[offset] | chunk[offset + 1] << 8 | chunk[offset + 2] << 16 |
           static_cast<uint32_t>(chunk[offset + 3]) << 24;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Offset of a current chunk's configure count (after the identity, program and values).
size_t pairsAt(const std::vector<uint8_t>& chunk) {
    size_t at = 12;
    at += 4 + wordAt(chunk, at);   // label
    at += 12;                      // program
    const uint32_t values = wordAt(chunk, at);
    at += 4;
    for (uint32_t k = 0; k < values; ++k) at += 8 + 4 + wordAt(chunk, at + 8);
    return at;
}

Pairs chunkPairs(const std::vector<uint8_t>& chunk) {
    Pairs pairs;
    size_t at = pairsAt(chunk);
    const uint32_t count = wordAt(chunk, at);
    at += 4;
    for (uint32_t k = 0; k < count; ++k) {
        std::string texts[2];
        for (std::string& t : texts) {
            const uint32_t length = wordAt(chunk, at);
            t.assign(reinterpret_cast<const char*>(chunk.data()) + at + 4, length);
            at += 4 + length;
        }
        pairs.emplace_back(texts[0], texts[1]);
    }
    return pairs;
}

// The chunk with other configure pairs in place of its own.
std::vector<uint8_t> withPairs(const std::vector<uint8_t>& chunk, const Pairs& pairs) {
    std::vector<uint8_t> out(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(pairsAt(chunk)));
    auto put = [&out](uint32_t w) {
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
    };
    put(static_cast<uint32_t>(pairs.size()));
    for (const auto& [key, value] : pairs) {
        for (const std::string* t : {&key, &value}) {
            put(static_cast<uint32_t>(t->size()));
            out.insert(out.end(), t->begin(), t->end());
        }
    }
    return out;
}

// The refusals the module keeps for the tools: "key: message" each.
std::vector<std::string> refusals(vsthost::Host& host) {
    std::vector<std::string> found;
    for (int k = 0;; ++k) {
        char text[W6_CONFIGURE_REFUSAL_BYTES] = {};
        if (host.dispatch(effVendorSpecific, W6_VENDOR_CONFIGURE_REFUSAL, k, text) != 1) break;
        found.push_back(std::string(text) + ": " + (text + strlen(text) + 1));
    }
    return found;
}

// A4 after the host moves the project from 44100 to 96000, by the two opcodes or by the
// one that sets both: the synth is made again at the new rate and plays in tune, with the
// values the user had.
TEST(RateChange, NewInstanceAtTheNewRatePlaysInTune) {
    W6_NEED_INSTALLED(kLessTrivial);
    keepLoaded(kLessTrivial);
    for (bool combined : {false, true}) {
        Wrapped w(config(kLessTrivial));
        ASSERT_EQ(w.effect->numParams, 6);
        w.start(44100, 512);
        w.host->setParameter(5, 0.0f);   // Timbre
        w.host->setParameter(3, 0.9f);   // Sustain
        std::vector<float> left, right;
        w.render(2048, 512, left, right);
        w.host->suspend();
        if (combined)
            w.host->dispatch(effSetBlockSizeAndSampleRate, 0, 512, nullptr, 96000.0f);
        else
            w.host->setSampleRate(96000);
        w.host->resume();
        EXPECT_FLOAT_EQ(w.host->getParameter(5), 0.0f);
        EXPECT_FLOAT_EQ(w.host->getParameter(3), 0.9f);
        left.clear();
        right.clear();
        w.host->sendMidi({{0, 0x90, 69, 100}});
        w.render(96000, 512, left, right);
        double hz = frequency(left, 24000, 96000.0f);
        EXPECT_NEAR(hz, 440.0, 4.4) << (combined ? "effSetBlockSizeAndSampleRate" : "effSetSampleRate");
    }
}

// The fixture's program and the host's values reach the instance made at the new rate;
// rates no synth can take keep the instance.
TEST(RateChange, ProgramAndValuesCarryOver) {
    resetFixtureLog();
    W6fx_Log* log = fixtureLog();
    ASSERT_NE(log, nullptr);
    Wrapped w(fixture(W6FX_MAP));
    w.start(48000, 256);
    w.host->setProgram(1);
    w.host->process(64);
    w.host->setParameter(3, 0.125f);
    w.host->process(64);
    std::vector<float> before(log->valuesAtLastRun, log->valuesAtLastRun + 13);
    for (float rate : {0.5f, 1.0e9f, NAN, INFINITY, -44100.0f, 999.0f, 768001.0f}) {
        w.host->suspend();
        w.host->setSampleRate(rate);
        w.host->resume();
        EXPECT_EQ(log->lastSampleRate, 48000u) << rate;
    }
    uint32_t made = log->instantiateCount;
    w.host->suspend();
    w.host->setSampleRate(96000);
    w.host->resume();
    EXPECT_EQ(log->instantiateCount, made + 1);
    EXPECT_EQ(log->lastSampleRate, 96000u);
    EXPECT_EQ(log->lastProgram, 1u);
    w.host->process(64);
    for (int port = 1; port < 13; ++port) EXPECT_FLOAT_EQ(log->valuesAtLastRun[port], before[port]) << port;
    EXPECT_EQ(w.host->getProgram(), 1);
    EXPECT_EQ(log->violations, 0u) << log->firstViolation;
}

// configure entries of the .cfg reach every instance the wrapper makes, the project
// directory first, then in file order; other keys of DSSI's reserved prefix are kept
// back; the program list is read after them.
TEST(Configure, EveryInstanceGetsThePairsInOrder) {
    resetThreadsFixture();
    const std::string pairs =
        "configure alpha 1\nconfigure DSSI:PROJECT_DIRECTORY /tmp/project\nconfigure beta \"two words\"\n"
        "configure DSSI:UNKNOWN x\nconfigure programs 5\nconfigure fail yes\nconfigure dangling\n";
    const std::string each = "alpha=1;beta=two words;programs=5;";
    const std::string once = "|DSSI:PROJECT_DIRECTORY=/tmp/project;" + each;
    Wrapped w(threadsFixture(W6FXT_OVERLAP, pairs));
    ASSERT_NE(w.effect, nullptr);
    EXPECT_EQ(w.effect->numPrograms, 5);
    // The set-up instance; the pair it refuses is not kept, and its message is the tools'.
    EXPECT_EQ(configured(), once + "fail=yes;");
    EXPECT_EQ(refusals(*w.host), std::vector<std::string>{"fail: refused as asked"});
    w.host->clearCalls();
    w.start(44100, 256);
    // It plays at 44100 and is handed the pairs again, as a new instance would be.
    EXPECT_EQ(configured(), once + "fail=yes;" + once.substr(1));
    // configure may change the program list: it is read again and the host told.
    EXPECT_EQ(w.host->countCalls(audioMasterUpdateDisplay), 1u);
    EXPECT_EQ(w.effect->numPrograms, 5);
    w.host->suspend();
    w.host->setSampleRate(48000);
    w.host->resume();
    EXPECT_EQ(configured(), once + "fail=yes;" + once.substr(1) + once);
    EXPECT_EQ(threadsStats().lastRate, 48000u);
    const Pairs kept = {{"alpha", "1"},
                        {"DSSI:PROJECT_DIRECTORY", "/tmp/project"},
                        {"beta", "two words"},
                        {"DSSI:UNKNOWN", "x"},
                        {"programs", "5"}};
    EXPECT_EQ(chunkPairs(w.host->getChunk()), kept);
}

// A pair the synth refuses from a restored chunk is not kept either: not saved, not handed to
// the next instance; the synth's message is there for the tools.
TEST(Configure, ARefusedPairFromAChunkIsNotKept) {
    resetThreadsFixture();
    Wrapped w(threadsFixture(W6FXT_OVERLAP));
    w.start();
    const std::vector<uint8_t> chunk = withPairs(w.host->getChunk(), {{"alpha", "1"}, {"fail", "now"}});
    resetThreadsFixture();
    ASSERT_EQ(w.host->setChunk(chunk), 1);
    EXPECT_EQ(configured(), "alpha=1;fail=now;");
    EXPECT_EQ(chunkPairs(w.host->getChunk()), (Pairs{{"alpha", "1"}}));
    EXPECT_EQ(refusals(*w.host), std::vector<std::string>{"fail: refused as asked"});
    // Refused again: said once.
    ASSERT_EQ(w.host->setChunk(chunk), 1);
    EXPECT_EQ(refusals(*w.host), std::vector<std::string>{"fail: refused as asked"});
    resetThreadsFixture();
    w.host->suspend();
    w.host->setSampleRate(48000);
    w.host->resume();
    EXPECT_EQ(configured(), "|alpha=1;");
}

// The chunk holds the configure pairs; a fresh instance of the same synth, restored as a
// host loads a project (before its first resume), takes them (and hands them to its
// synth), then the program (which exists only once the pairs are given), then the values.
TEST(Chunk, RoundTripWithConfigurePairs) {
    resetThreadsFixture();
    Wrapped a(threadsFixture(W6FXT_OVERLAP, "configure programs 4\nconfigure sample \"/tmp/a b.wav\"\n"));
    a.start();
    a.host->setProgram(3);
    a.host->process(64);
    a.host->setParameter(1, 0.75f);
    std::vector<uint8_t> chunk = a.host->getChunk();
    ASSERT_FALSE(chunk.empty());
    EXPECT_EQ(wordAt(chunk, 4), 2u);

    Wrapped b(threadsFixture(W6FXT_OVERLAP));
    ASSERT_EQ(b.effect->numPrograms, 3);
    b.host->open();
    EXPECT_EQ(b.host->setChunk(chunk), 1);
    EXPECT_FLOAT_EQ(b.host->getParameter(1), 0.75f);
    resetThreadsFixture();
    b.host->resume();
    // The set-up instance plays (the host's rate is its own) and is handed the pairs.
    EXPECT_EQ(configured(), "programs=4;sample=/tmp/a b.wav;");
    EXPECT_EQ(b.effect->numPrograms, 4);
    EXPECT_EQ(b.host->getProgram(), 3);
    b.host->process(64);
    EXPECT_FLOAT_EQ(b.host->getParameter(0), 0.4f);   // program 3's value
    EXPECT_EQ(b.host->getChunk(), chunk);
    // Pairs the instance holds already are not handed over again.
    resetThreadsFixture();
    EXPECT_EQ(b.host->setChunk(chunk), 1);
    EXPECT_EQ(configured(), "");

    // Restored while playing: the pairs reach the synth at once, the program list (and the
    // program only it has) with the next block, or at the latest with the next resume.
    Wrapped c(threadsFixture(W6FXT_OVERLAP));
    c.start();
    resetThreadsFixture();
    EXPECT_EQ(c.host->setChunk(chunk), 1);
    EXPECT_EQ(configured(), "programs=4;sample=/tmp/a b.wav;");
    c.host->process(64);
    c.host->suspend();
    c.host->resume();
    EXPECT_EQ(c.effect->numPrograms, 4);
    EXPECT_EQ(c.host->getProgram(), 3);
    c.host->process(64);
    EXPECT_EQ(c.host->getChunk(), chunk);
}

// Hosts restore a project's state after resuming and resume again without a suspend
// (Ardour): a chunk whose pairs change the program list, restored while the synth plays,
// brings its list to the host at the next block (audioMasterUpdateDisplay from the timer),
// with its program, which only that list has; MIDI program changes find the list's programs.
TEST(Chunk, RestoredWhilePlayingListsItsProgramsAtOnce) {
    Wrapped a(threadsFixture(W6FXT_OVERLAP, "configure programs 6\n"));
    a.start();
    a.host->setProgram(5);
    a.host->process(64);
    const std::vector<uint8_t> chunk = a.host->getChunk();

    Wrapped w(threadsFixture(W6FXT_OVERLAP));
    w.start();
    ASSERT_EQ(w.effect->numPrograms, 3);
    w.host->process(64);
    w.host->clearCalls();
    ASSERT_EQ(w.host->setChunk(chunk), 1);
    w.host->process(64);
    ASSERT_TRUE(waitForCalls(*w.host, audioMasterUpdateDisplay, 1));
    EXPECT_EQ(w.effect->numPrograms, 6);
    EXPECT_EQ(w.host->getProgram(), 5);
    EXPECT_EQ(w.host->programName(), "Program 5");
    EXPECT_EQ(w.host->programNameIndexed(4), "Program 4");
    EXPECT_FLOAT_EQ(w.host->getParameter(0), 0.6f);   // what program 5 sets
    w.host->resume();
    w.host->sendMidi({{0, 0xC0, 4, 0}});
    w.host->process(64);
    EXPECT_EQ(w.host->getProgram(), 4);
    EXPECT_EQ(w.effect->numPrograms, 6);
    EXPECT_EQ(w.host->getChunk().size(), chunk.size());
    EXPECT_EQ(threadsStats().audioOverlaps, 0u);
}

// A restored chunk's pairs are the pairs held, and no others: only those that differ go to
// the synth, and restoring again piles nothing up.
TEST(Chunk, RestoredPairsAreExactlyTheChunks) {
    resetThreadsFixture();
    Wrapped w(threadsFixture(W6FXT_OVERLAP, "configure alpha 1\nconfigure beta 2\n"));
    w.start();
    const std::vector<uint8_t> own = w.host->getChunk();
    ASSERT_EQ(chunkPairs(own), (Pairs{{"alpha", "1"}, {"beta", "2"}}));
    const Pairs other = {{"beta", "3"}, {"gamma", "4"}};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(w.host->setChunk(withPairs(own, {})), 1) << round;
        EXPECT_EQ(chunkPairs(w.host->getChunk()), Pairs{}) << round;
        resetThreadsFixture();
        ASSERT_EQ(w.host->setChunk(withPairs(own, other)), 1) << round;
        EXPECT_EQ(configured(), "beta=3;gamma=4;") << round;
        EXPECT_EQ(chunkPairs(w.host->getChunk()), other) << round;
        // The same pairs again: nothing reaches the synth.
        resetThreadsFixture();
        ASSERT_EQ(w.host->setChunk(withPairs(own, other)), 1) << round;
        EXPECT_EQ(configured(), "") << round;
    }
    // A new instance gets the chunk's pairs only.
    resetThreadsFixture();
    w.host->suspend();
    w.host->setSampleRate(48000);
    w.host->resume();
    EXPECT_EQ(configured(), "|beta=3;gamma=4;");
}

// Configure text in a chunk: a key or value that holds a NUL would reach the synth cut short,
// so the chunk is refused and nothing changes; tens of thousands of pairs restore (once,
// each kept once) and save again.
TEST(Chunk, ConfigureTextIsWholeAndManyPairsRestore) {
    Wrapped w(threadsFixture(W6FXT_OVERLAP, "configure alpha 1\n"));
    w.start();
    const std::vector<uint8_t> own = w.host->getChunk();
    for (const Pairs& cut : {Pairs{{std::string("lo\0ad", 5), "x"}}, Pairs{{"load", std::string("/a\0/b", 5)}}}) {
        EXPECT_EQ(w.host->setChunk(withPairs(own, cut)), 0);
        EXPECT_EQ(w.host->getChunk(), own);
    }
    Pairs many;
    for (int k = 0; k < 20000; ++k) many.emplace_back("key" + std::to_string(k), std::to_string(k));
    Pairs twice = many;
    twice.emplace_back("key7", "last");
    Pairs expected = many;
    expected[7].second = "last";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(w.host->setChunk(withPairs(own, twice)), 1) << round;
        EXPECT_EQ(chunkPairs(w.host->getChunk()), expected) << round;
    }
}

// A synth upgrade that added a port: the values go by name to the ports that still have
// them, the new port keeps its default.
TEST(Chunk, ValuesFollowTheirPortNames) {
    Wrapped older(threadsFixture(W6FXT_GROW_A));
    older.start();
    const float values[] = {0.1f, 0.2f, 0.3f};
    for (int i = 0; i < 3; ++i) older.host->setParameter(i, values[i]);
    std::vector<uint8_t> chunk = older.host->getChunk();

    Wrapped newer(threadsFixture(W6FXT_GROW_B));
    ASSERT_EQ(newer.effect->numParams, 4);
    newer.start();
    ASSERT_EQ(newer.host->setChunk(chunk), 1);
    EXPECT_FLOAT_EQ(newer.host->getParameter(0), 0.1f);
    EXPECT_FLOAT_EQ(newer.host->getParameter(1), 0.1f);   // what the saved program 0 set
    EXPECT_FLOAT_EQ(newer.host->getParameter(2), 0.2f);
    EXPECT_FLOAT_EQ(newer.host->getParameter(3), 0.3f);
}

// Chunks that do not belong: another synth with as many parameters, one whose port names
// all differ. The earlier format (no identity) still restores where the counts match.
TEST(Chunk, IdentityDecidesAndTheEarlierFormatStillRestores) {
    Wrapped grow(threadsFixture(W6FXT_GROW_A));
    Wrapped overlap(threadsFixture(W6FXT_OVERLAP));
    ASSERT_EQ(grow.effect->numParams, overlap.effect->numParams);
    grow.start();
    overlap.start();
    std::vector<uint8_t> own = overlap.host->getChunk();
    EXPECT_EQ(overlap.host->setChunk(grow.host->getChunk()), 0);
    EXPECT_EQ(overlap.host->getChunk(), own);

    // Earlier format: magic, version 1, program, count, values.
    Wrapped map(fixture(W6FX_MAP));
    map.start();
    std::vector<uint8_t> earlier;
    auto put = [&earlier](uint32_t w) {
        for (int b = 0; b < 4; ++b) earlier.push_back(static_cast<uint8_t>(w >> (8 * b)));
    };
    put(0x57364348);
    put(1);
    put(2);
    put(10);
    for (int i = 0; i < 10; ++i) {
        float v = 0.05f * static_cast<float>(i);
        uint32_t bits;
        memcpy(&bits, &v, 4);
        put(bits);
    }
    EXPECT_EQ(map.host->setChunk(earlier), 1);
    EXPECT_EQ(map.host->getProgram(), 2);
    map.host->process(32);
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(map.host->getParameter(i), 0.05f * static_cast<float>(i)) << i;
    earlier[12] = 9;   // another count
    EXPECT_EQ(map.host->setChunk(earlier), 0);
}

// After a restore that changes program, the host's record of each parameter is the value
// the synth ends up with, told once: from the timer while playing, at once while suspended.
TEST(Chunk, HostIsToldTheFinalValuesOnce) {
    Wrapped source(fixture(W6FX_MAP));
    source.start();
    source.host->setProgram(2);
    source.host->process(32);
    source.host->setParameter(3, 0.625f);
    source.host->setParameter(8, 0.375f);
    std::vector<uint8_t> chunk = source.host->getChunk();
    std::vector<float> saved;
    for (int i = 0; i < 10; ++i) saved.push_back(source.host->getParameter(i));

    for (bool playing : {true, false}) {
        Wrapped w(fixture(W6FX_MAP));
        w.start();
        w.host->process(32);
        if (!playing) w.host->suspend();
        w.host->clearCalls();
        ASSERT_EQ(w.host->setChunk(chunk), 1);
        if (playing) w.host->process(32);
        ASSERT_TRUE(waitForCalls(*w.host, audioMasterAutomate, 10)) << playing;
        std::vector<vsthost::HostCall> automated = w.host->calls(audioMasterAutomate);
        std::vector<int> told(10, 0);
        for (const auto& call : automated) {
            ASSERT_GE(call.index, 0);
            ASSERT_LT(call.index, 10);
            told[call.index]++;
            EXPECT_FLOAT_EQ(call.opt, saved[call.index]) << call.index;
        }
        for (int i = 0; i < 10; ++i) EXPECT_EQ(told[i], 1) << i;
        EXPECT_EQ(w.host->countCalls(audioMasterBeginEdit), 10u);
        EXPECT_EQ(w.host->countCalls(audioMasterEndEdit), 10u);
    }
}

}   // namespace
