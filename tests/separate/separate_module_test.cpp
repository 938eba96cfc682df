// The built module with "process separate" in its .cfg, driven through our host library as a
// host drives it: it plays what the same copy plays in the host's process; a crash of its
// synth leaves the host running, the copy silent, a neighbour playing and the state a host
// saves as it was; a helper killed from outside is replaced with that state and plays again;
// closing the copy leaves no process behind; a helper that fails in set-up, or none to start,
// leaves the unconfigured instrument with the reason in its name; one that fails at the first
// resume's instance is a fault while playing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/VstHost.h"
#include "hosting/W6_RemoteReport.h"
#include "tests/fixtures/separate/w6fx_faults.h"
#include "tests/separate/filled_heap.h"
#include "tests/separate/helper_children.h"

#if defined(__SANITIZE_ADDRESS__)
// fluidsynth-dssi's library, kept loaded for the process's life, brings libxkbcommon (through
// its audio drivers), whose tables are never freed.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libxkbcommon.so\n";
}
#endif

namespace {

namespace fs = std::filesystem;
constexpr int32_t kBlock = 512;

// A copy of the module with its own .cfg in a folder of its own, loaded and resumed.
struct Copy {
    explicit Copy(const std::string& cfg, bool offline = true, float rate = 44100, bool resume = true) {
        char pattern[] = "/tmp/w6-separate-XXXXXX";
        folder = mkdtemp(pattern);
        const fs::path module = fs::path(folder) / "wrapper.so";
        fs::copy_file(W6_TEST_MODULE, module);
        std::ofstream(fs::path(folder) / "wrapper.cfg") << cfg;
        host = std::make_unique<vsthost::Host>();
        // As an offline render: every block is heard however busy the machine, so sounds can
        // be compared; the deadline itself is the transport's tests' business.
        if (offline) host->config.answers[audioMasterGetCurrentProcessLevel] = 4;
        effect = host->create(module.string());
        if (effect == nullptr) return;
        host->setSampleRate(rate);
        host->setBlockSize(kBlock);
        host->open();
        if (resume) host->resume();
    }
    ~Copy() {
        if (host && host->effect() != nullptr) host->close();
        host.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // One block; its left channel's last sample.
    float play(const std::vector<vsthost::MidiEvent>& midi = {}) {
        if (!midi.empty()) host->sendMidi(midi);
        host->process(kBlock);
        left.insert(left.end(), host->output(0), host->output(0) + kBlock);
        return host->output(0)[kBlock - 1];
    }
    std::string folder;
    std::unique_ptr<vsthost::Host> host;
    AEffect* effect = nullptr;
    std::vector<float> left;
};

std::string cfg(const std::string& library, uint32_t index, bool separate) {
    std::string text = "filename \"" + library + "\"\nindex " + std::to_string(index) + "\n";
    if (separate) text += "process separate\nhelper \"" W6_TEST_HELPER "\"\n";
    return text;
}

TEST(SeparateModule, PlaysWhatTheSameCopyPlaysInTheHostsProcess) {
    struct Synth {
        std::string library;
        uint32_t index;
        std::string more;   // more of the .cfg
        float rate;
    };
    // A group's engine keeps the rate of the first instance in its process: at a rate other
    // than the set-up instances', one made before the host's rate is known would play sharp.
    const Synth synths[] = {
        {W6_TEST_FAULTS, w6fx::HEALTHY, "", 44100},
        {"/usr/lib/dssi/hexter.so", 0, "", 48000},
        {"/usr/lib/dssi/fluidsynth-dssi.so", 0, "configure load \"" W6_TEST_SOUNDFONT "\"\n", 48000},
        // It lists no programs: in a helper it is instantiated at set-up all the same.
        {"/usr/lib/x86_64-linux-gnu/dssi/trivial_synth.so", 0, "", 48000},
    };
    for (const Synth& s : synths) {
#if defined(__SANITIZE_THREAD__)
        // Its OpenMP threads, in this process and the helper, are no matter for ThreadSanitizer.
        if (s.library.find("fluidsynth") != std::string::npos) continue;
#endif
        SCOPED_TRACE(s.library);
        Copy shared(cfg(s.library, s.index, false) + s.more, true, s.rate);
        Copy separate(cfg(s.library, s.index, true) + s.more, true, s.rate);
        ASSERT_NE(shared.effect, nullptr);
        ASSERT_NE(separate.effect, nullptr);
        EXPECT_EQ(shared.host->effectName(), separate.host->effectName());
        EXPECT_EQ(shared.effect->numParams, separate.effect->numParams);
        EXPECT_EQ(shared.effect->numPrograms, separate.effect->numPrograms);
        for (Copy* copy : {&shared, &separate}) {
            copy->play({{0, 0x90, 60, 100}});
            copy->play();
            copy->host->setParameter(0, 0.25f);
            copy->play();
            copy->play({{0, 0x80, 60, 0}});
            copy->play();
        }
        ASSERT_EQ(shared.left.size(), separate.left.size());
        EXPECT_TRUE(std::any_of(shared.left.begin(), shared.left.end(), [](float x) { return x != 0; }));
        EXPECT_EQ(memcmp(shared.left.data(), separate.left.data(), shared.left.size() * sizeof(float)), 0);
        EXPECT_EQ(shared.host->getChunk(), separate.host->getChunk());
    }
}

// hexter as a host plays it: a note over a sounding one, effSetProgram after program 0, MIDI
// program changes inside blocks (program 3 has no oscillator key sync), two notes on each.
TEST(SeparateModule, HexterPlaysTwoVoicesAndNewProgramsAsTheSharedCopyGivenTheSameHeap) {
    struct Step {
        int32_t hostProgram;   // effSetProgram before the block; -1 none
        std::vector<vsthost::MidiEvent> midi;
    };
    const Step steps[] = {
        {-1, {{0, 0x90, 60, 100}}},
        {-1, {{100, 0x90, 64, 100}}},
        {3, {{0, 0x80, 60, 0}, {7, 0x90, 67, 100}}},
        {-1, {{50, 0x90, 71, 100}}},
        {-1, {{0, 0x80, 64, 0}, {200, 0xC0, 5, 0}, {300, 0x90, 72, 100}, {301, 0x90, 76, 100}}},
        {-1, {{10, 0xC0, 0, 0}, {20, 0x90, 48, 100}}},
        {-1, {}},
    };
    w6test::inFilledHeap([&steps] {
        const std::string library = "/usr/lib/dssi/hexter.so";
        Copy shared(cfg(library, 0, false)), separate(cfg(library, 0, true));
        ASSERT_NE(shared.effect, nullptr);
        ASSERT_NE(separate.effect, nullptr);
        for (Copy* copy : {&shared, &separate})
            for (const Step& step : steps) {
                if (step.hostProgram >= 0) copy->host->setProgram(step.hostProgram);
                copy->play(step.midi);
            }
        w6test::expectSameSound(shared.left, separate.left);
        EXPECT_EQ(shared.host->getChunk(), separate.host->getChunk());
    });
}

TEST(SeparateModule, ACrashLeavesTheHostPlayingAndTheStateAsItWas) {
    Copy neighbour(cfg(W6_TEST_FAULTS, w6fx::HEALTHY, true));
    Copy crashing(cfg(W6_TEST_FAULTS, w6fx::SEGV_RUN, true), false);   // live: each block within its deadline
    ASSERT_NE(neighbour.effect, nullptr);
    ASSERT_NE(crashing.effect, nullptr);
    // "After": three calls before the synth's invalid write.
    crashing.host->setParameter(w6fx::AFTER, 0.003f);
    crashing.play();
    const std::vector<uint8_t> before = crashing.host->getChunk();
    float heard = 1;
    for (int k = 0; k < 8; ++k) heard = crashing.play();
    EXPECT_EQ(heard, 0.0f);
    // The neighbour plays on: its first program's level, as set up.
    EXPECT_EQ(neighbour.play(), 0.25f);
    EXPECT_EQ(crashing.host->getChunk(), before);
    EXPECT_NEAR(crashing.host->getParameter(w6fx::AFTER), 0.003f, 1e-6f);
}

TEST(SeparateModule, AHelperKilledFromOutsideIsReplacedAndPlaysAgain) {
    Copy copy(cfg(W6_TEST_FAULTS, w6fx::HEALTHY, true));
    ASSERT_NE(copy.effect, nullptr);
    copy.host->setParameter(w6fx::LEVEL, 0.75f);
    ASSERT_EQ(copy.play(), 0.75f);
    const std::vector<uint8_t> state = copy.host->getChunk();
    const std::vector<pid_t> started = w6test::helperChildren();
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(kill(started[0], SIGKILL), 0);
    // Silent until the timer thread has a new helper up, then the same sound again.
    float heard = copy.play();
    for (int k = 0; k < 400 && heard != 0.75f; ++k) {
        usleep(10000);
        heard = copy.play();
    }
    EXPECT_EQ(heard, 0.75f);
    EXPECT_EQ(copy.host->getChunk(), state);
}

// Plays blocks (a tick of the timer apart) until done() or about four seconds went by.
template <typename Done>
bool playUntil(Copy& copy, Done done) {
    for (int k = 0; k < 400; ++k) {
        if (done()) return true;
        copy.play();
        usleep(10000);
    }
    return done();
}

TEST(SeparateModule, ASynthThatFailsAgainAtOnceStaysDownUntilTheUserActs) {
    Copy copy(cfg(W6_TEST_FAULTS, w6fx::SEGV_RUN, true), false);
    ASSERT_NE(copy.effect, nullptr);
    copy.host->setParameter(w6fx::AFTER, 0.0f);   // the invalid write at the first call
    // Fails, is restarted once, fails again at once: down, no helper left.
    copy.play();
    ASSERT_TRUE(playUntil(copy, [] { return w6test::helperChildren().empty(); }));
    for (int k = 0; k < 30; ++k) {
        EXPECT_EQ(copy.play(), 0.0f);
        usleep(10000);
    }
    EXPECT_TRUE(w6test::helperChildren().empty());
    // A program change is the user acting: one more try, which lives until its first call.
    copy.host->setProgram(1);
    for (int k = 0; k < 400 && w6test::helperChildren().empty(); ++k) usleep(10000);
    EXPECT_EQ(w6test::helperChildren().size(), 1u);
    EXPECT_TRUE(playUntil(copy, [] { return w6test::helperChildren().empty(); }));
}

TEST(SeparateModule, ClosingTheCopyLeavesNoProcess) {
    {
        Copy copy(cfg(W6_TEST_FAULTS, w6fx::HEALTHY, true));
        ASSERT_NE(copy.effect, nullptr);
        copy.play();
        EXPECT_EQ(w6test::helperChildren().size(), 1u);
    }
    EXPECT_TRUE(w6test::helperChildren().empty());
}

// Everything a host reads of a copy when it scans it, its names aside, in one text.
std::string scanned(vsthost::Host& host) {
    const AEffect* e = host.effect();
    std::string text = "params " + std::to_string(e->numParams) + " programs " + std::to_string(e->numPrograms) +
                       " ins " + std::to_string(e->numInputs) + " outs " + std::to_string(e->numOutputs) + " flags " +
                       std::to_string(e->flags) + " id " + std::to_string(e->uniqueID) + " version " +
                       std::to_string(e->version) + " delay " + std::to_string(e->initialDelay) + " vendor " +
                       host.vendorString() + " category " + std::to_string(host.dispatch(effGetPlugCategory)) +
                       " midi " + std::to_string(host.canDo("receiveVstMidiEvent")) + " program " +
                       std::to_string(host.getProgram()) + " '" + host.programName() + "'";
    // Hosts ask past the counts too.
    for (int32_t k = 0; k <= e->numParams; ++k) text += " param '" + host.parameterName(k) + "'";
    for (int32_t k = 0; k <= e->numPrograms; ++k) text += " entry '" + host.programNameIndexed(k) + "'";
    const std::vector<uint8_t> chunk = host.getChunk();
    return text + " chunk " + std::string(chunk.begin(), chunk.end());
}

TEST(SeparateModule, AHelperThatFailsInSetUpNamesTheCopy) {
    struct SetUpCase {
        uint32_t index;
        const char* more;   // more of the .cfg
        const char* name;
    };
    const SetUpCase cases[] = {
        {w6fx::SEGV_INSTANTIATE, "", "w6dssi: synth crashed (SIGSEGV)"},
        // Without programs to list, the instance is made at set-up all the same.
        {w6fx::SEGV_INSTANTIATE_BARE, "", "w6dssi: synth crashed (SIGSEGV)"},
        {w6fx::SEGV_PROGRAMS, "", "w6dssi: synth crashed (SIGSEGV)"},
        {w6fx::SEGV_CONFIGURE, "configure crash now\n", "w6dssi: synth crashed (SIGSEGV)"},
        {w6fx::HEALTHY, "configure say hello\n", "healthy"},
    };
    for (const SetUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool healthy = c.index == w6fx::HEALTHY;
        // Answered before the first resume, as a scan does; then played.
        Copy copy(cfg(W6_TEST_FAULTS, c.index, true) + c.more, true, 44100, false);
        ASSERT_NE(copy.effect, nullptr);
        EXPECT_EQ(copy.host->effectName(), c.name);
        // A failed copy answers as the unconfigured instrument does for a library that does
        // not load, the same .cfg lines given: no parameters, no programs, the same chunk.
        Copy broken(cfg("/nonexistent/w6fx_faults.so", c.index, false) + c.more, true, 44100, false);
        ASSERT_NE(broken.effect, nullptr);
        if (healthy) {
            EXPECT_EQ(copy.effect->numParams, 2);
            EXPECT_EQ(copy.effect->numPrograms, 2);
        } else {
            EXPECT_EQ(scanned(*copy.host), scanned(*broken.host));
        }
        copy.host->resume();
        EXPECT_EQ(copy.play(), healthy ? 0.25f : 0.0f);
        if (!healthy) {
            EXPECT_EQ(scanned(*copy.host), scanned(*broken.host));
        }
    }
    EXPECT_TRUE(w6test::helperChildren().empty());
    // No helper where the .cfg says, none beside the copy and none installed.
    Copy alone("filename \"" W6_TEST_FAULTS "\"\nindex 0\nprocess separate\nhelper /nonexistent/w6dssi-helper\n");
    ASSERT_NE(alone.effect, nullptr);
    EXPECT_EQ(alone.host->effectName(), "w6dssi: no w6dssi-helper");
    EXPECT_EQ(alone.host->productString(), "w6dssi: no synth (no w6dssi-helper)");
    // A library that is not there is named so, helper or not.
    Copy gone("filename /nonexistent/gone.so\nindex 0\nprocess separate\nhelper /nonexistent/w6dssi-helper\n");
    ASSERT_NE(gone.effect, nullptr);
    EXPECT_EQ(gone.host->effectName(), "w6dssi: gone.so not found");
}

// The first resume makes an instance of its own (the set-up one is not kept in a helper): a
// crash there comes after the host read the copy's names, and is a fault while playing. The
// host goes on, the copy is silent, a tool learns of it, its state stays as it was.
TEST(SeparateModule, ACrashInTheFirstResumesInstanceIsAFaultWhilePlaying) {
    Copy copy(cfg(W6_TEST_FAULTS, w6fx::SEGV_SECOND_INSTANTIATE, true), true, 44100, false);
    ASSERT_NE(copy.effect, nullptr);
    EXPECT_EQ(copy.host->effectName(), "segv_second_instantiate");
    ASSERT_EQ(copy.effect->numParams, 2);
    copy.host->setParameter(w6fx::LEVEL, 0.75f);
    const std::vector<uint8_t> state = copy.host->getChunk();
    copy.host->resume();
    EXPECT_EQ(copy.play({{0, 0x90, 60, 100}}), 0.0f);
    W6_HelperReport report{};
    report.size = sizeof report;
    ASSERT_EQ(copy.host->dispatch(effVendorSpecific, W6_VENDOR_HELPER_REPORT, 0, &report), 1);
    EXPECT_GE(report.faults, 1u);
    EXPECT_EQ(report.first, static_cast<uint32_t>(W6_RemoteFault::signalled));
    EXPECT_EQ(report.code, SIGSEGV);
    // (Whether it is still silent is the timer's: it may have restarted the helper by now.)
    EXPECT_EQ(copy.host->effectName(), "segv_second_instantiate");
    EXPECT_EQ(copy.host->getChunk(), state);
    // The timer starts a new helper, which makes the instance the first could not, in the same
    // state (the note went with the silent block).
    EXPECT_TRUE(playUntil(copy, [&] { return !copy.left.empty() && copy.left.back() == 0.75f; }));
    EXPECT_EQ(copy.host->getChunk(), state);
}

}   // namespace

// A host that renders offline hears every block of a helper slower than a live block's
// deadline; live, such a block is silence and the host waits no longer than the deadline.
TEST(SeparateModule, AnOfflineRenderWaitsForASlowHelperALiveOneDoesNot) {
    Copy offline(cfg(W6_TEST_FAULTS, w6fx::SLOW_RUN, true), true);
    Copy live(cfg(W6_TEST_FAULTS, w6fx::SLOW_RUN, true), false);
    ASSERT_NE(offline.effect, nullptr);
    ASSERT_NE(live.effect, nullptr);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(offline.play(), 0.25f) << "block " << k;
    EXPECT_EQ(live.play(), 0.0f);
}
