// The module across the threads a host really uses: its audio thread delivers events and
// runs blocks (and, in some hosts, suspends and resumes the instance) while a host thread
// writes parameters and reads their displays. Under ThreadSanitizer the test command shows
// that no data race hides in the parameter path, the wrapper or the hosted synth's ports.
// The framework's own test module covers the timer thread beside a driven instance.
#include "wrapper_test_support.h"

#include <atomic>
#include <thread>

namespace {

using namespace w6test;

const char* const kHexter = "/usr/lib/dssi/hexter.so";

struct RaceCase {
    const char* what;
    std::string cfg;
    int32_t parameters;   // at least this many
    int blocks;
    int32_t frames;
    int mainsEvery;   // the audio thread suspends and resumes every this many blocks; 0 never
};

// What the host thread saw: every display a short terminated text, every value read back
// a value that was written (or the default).
struct HostThread {
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    bool displaysValid = true;

    void run(vsthost::Host& host, int32_t count) {
        while (!stop.load()) {
            const int n = writes.load();
            const int32_t index = n % count;
            const float value = static_cast<float>(n % 97) / 96.0f;
            host.setParameter(index, value);
            const float read = host.getParameter(index);
            if (!(read >= 0.0f && read <= 1.0f)) displaysValid = false;
            vsthost::Host::TextAnswer display = host.text(effGetParamDisplay, index);
            if (display.answer != 1 || display.text.empty() || display.written > 9) displaysValid = false;
            writes.fetch_add(1);
        }
    }
    // The audio thread starts once the host thread is writing, so the two really overlap
    // however the scheduler starts them.
    void waitForFirstWrite() const {
        while (writes.load() == 0) std::this_thread::yield();
    }
};

void race(const RaceCase& c) {
    resetFixtureLog();
    Wrapped w(c.cfg);
    ASSERT_NE(w.effect, nullptr) << c.what;
    ASSERT_GE(w.effect->numParams, c.parameters) << c.what;
    w.host->setSampleRate(48000);
    w.host->setBlockSize(c.frames);
    w.host->open();

    HostThread hostThread;
    std::thread parameters([&] { hostThread.run(*w.host, w.effect->numParams); });
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        hostThread.waitForFirstWrite();
        // The first resume too comes from the audio thread here.
        w.host->resume();
        for (int block = 0; block < c.blocks; ++block) {
            if (c.mainsEvery > 0 && block % c.mainsEvery == c.mainsEvery - 1) {
                w.host->suspend();
                w.host->resume();
            }
            if (block % 8 == 0)
                w.host->sendMidi({{block % c.frames, 0x90, static_cast<uint8_t>(48 + block % 24), 100}});
            if (block % 8 == 4) w.host->sendMidi({{0, 0x80, static_cast<uint8_t>(48 + (block - 4) % 24), 0}});
            w.host->process(c.frames);
            for (int32_t i = 0; i < c.frames; ++i)
                if (!std::isfinite(w.host->output(0)[i]) || !std::isfinite(w.host->output(1)[i])) finite = false;
        }
        w.host->suspend();
    });
    audio.join();
    hostThread.stop = true;
    parameters.join();

    EXPECT_TRUE(finite.load()) << c.what;
    EXPECT_TRUE(hostThread.displaysValid) << c.what;
    EXPECT_GT(hostThread.writes.load(), 0) << c.what;
    w.host->close();
    if (W6fx_Log* log = fixtureLog()) {
        EXPECT_EQ(log->violations, 0u) << c.what << ": " << log->firstViolation;
        EXPECT_EQ(log->liveInstances, 0u) << c.what;
    }
}

TEST(WrapperConcurrency, HostThreadWritesParametersWhileTheAudioThreadRunsBlocks) {
    const RaceCase cases[] = {
        {"fixture, ten parameters", config(fixturePath(), W6FX_MAP), 10, 1500, 64, 0},
        {"fixture, 256 parameters", config(fixturePath(), W6FX_WIDE), 256, 600, 64, 0},
        {"hexter", config(kHexter, 0), 2, 400, 256, 0},
    };
    for (const auto& c : cases) race(c);
}

// Some hosts call effMainsChanged from their audio thread, between blocks.
TEST(WrapperConcurrency, SuspendAndResumeFromTheAudioThread) {
    const RaceCase cases[] = {
        {"fixture", config(fixturePath(), W6FX_MAP), 10, 1200, 64, 5},
        {"hexter", config(kHexter, 0), 2, 300, 256, 7},
    };
    for (const auto& c : cases) race(c);
}

}   // namespace
