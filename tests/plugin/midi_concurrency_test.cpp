// The MIDI path across a host's threads: the audio thread sends program changes and the
// controllers the synth maps to its ports inside its blocks, while a host thread writes
// parameters, changes programs and reads values back, and the module's timer thread reports
// what MIDI set. Under ThreadSanitizer this shows that no data race hides between the
// queue, the values MIDI publishes and the host's side; the events fixture shows that every
// block was played whole and nothing DSSI forbids reached the synth.
#include "wrapper_test_support.h"

#include <atomic>
#include <thread>

#include "W6_EventsLog.h"

namespace {

using namespace w6test;

TEST(MidiConcurrency, ProgramChangesAndMappedControllersBesideAHostThread) {
    void* library = dlopen(W6_TEST_EVENTS_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto* log = reinterpret_cast<W6ev_Log* (*)()>(dlsym(library, "w6ev_log"))();
    reinterpret_cast<void (*)()>(dlsym(library, "w6ev_reset"))();
    constexpr int BLOCKS = 300;
    constexpr int32_t FRAMES = 256;
    {
        Wrapped w(config(W6_TEST_EVENTS_FIXTURE));
        ASSERT_EQ(w.effect->numParams, 4);
        w.start(48000, FRAMES);
        std::atomic<bool> stop{false};
        std::atomic<int> writes{0};
        std::thread host([&] {
            while (!stop.load()) {
                const int n = writes.load();
                w.host->setParameter(n % 4, static_cast<float>(n % 11) / 10.0f);
                (void)w.host->getParameter((n + 1) % 4);
                if (n % 7 == 0) w.host->setProgram(n % 3);
                (void)w.host->getProgram();
                (void)w.host->programName();
                writes.fetch_add(1);
            }
        });
        while (writes.load() == 0) std::this_thread::yield();
        for (int b = 0; b < BLOCKS; ++b) {
            const auto value = static_cast<uint8_t>(b & 0x7F);
            w.host->sendMidi({{10, 0xB0, 7, value},
                              {20, 0xB0, 74, static_cast<uint8_t>(127 - value)},
                              {100, 0xB0, 32, static_cast<uint8_t>(b % 2)},
                              {100, 0xC0, static_cast<uint8_t>(b % 2 == 0 ? 5 : 0), 0},
                              {120, 0x90, 60, 100},
                              {200, 0x80, 60, 0}});
            w.host->process(FRAMES);
        }
        stop = true;
        host.join();
        w.host->close();
    }
    uint64_t frames = 0;
    for (uint32_t c = 0; c < log->numCalls; ++c)
        if (log->calls[c].kind == W6EV_RUN) frames += log->calls[c].frames;
    EXPECT_EQ(frames, static_cast<uint64_t>(BLOCKS) * FRAMES);
    EXPECT_EQ(log->liveInstances, 0u);
    EXPECT_EQ(log->violations, 0u) << log->firstViolation;
    dlclose(library);
}

}   // namespace
