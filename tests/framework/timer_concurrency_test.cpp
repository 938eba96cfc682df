// The parameter path across threads, as hosts use it: a host thread writes parameters and
// reads their displays while the audio thread runs blocks and the plug-in's timer ticks.
// Run under ThreadSanitizer, it shows the path is free of data races without a lock. Then
// instances started and stopped from several threads at once while others tick on the one
// timer thread they share.
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/W6_Plugin.h"
#include "framework/W6_Plugin_Base.h"
#include "framework/W6_Thread.h"
#include "tests/framework/test_host.h"

namespace {

TEST(FrameworkConcurrency, HostThreadWritesParametersAndReadsDisplaysWhileBlocksAndTimerRun) {
    w6test::TestHost t;
    t.plugin.quiet = 1;
    t.plugin.timerInterval = 1;
    t.plugin.addFlags = W6_PLUGIN_SEND_MIDI;
    t.plugin.midiPerBlock = 2;
    ASSERT_NE(t.create(), nullptr);
    t.host.setSampleRate(48000.0f);
    t.host.setBlockSize(64);
    t.host.open();
    t.host.resume();

    constexpr int kBlocks = 3000;
    std::atomic<bool> audioDone{false};
    std::thread audio([&] {
        for (int block = 0; block < kBlocks; block++) t.host.process(64);
        audioDone = true;
    });
    int writes = 0;
    bool displaysValid = true;
    while (!audioDone) {
        const int32_t index = writes % 5;
        const float value = static_cast<float>(writes % 101) / 100.0f;
        t.host.setParameter(index, value);
        displaysValid = displaysValid && t.host.getParameter(index) == value;
        displaysValid = displaysValid && !t.host.parameterDisplay(index).empty();
        writes++;
    }
    audio.join();
    EXPECT_TRUE(displaysValid);
    EXPECT_GT(writes, 0);
    // The timer ran beside both threads.
    for (int i = 0; i < 1000 && t.logOf("timer").empty(); i++) W6_Sleep(2);
    EXPECT_FALSE(t.logOf("timer").empty());
    EXPECT_EQ(t.host.countCalls(audioMasterProcessEvents), static_cast<size_t>(kBlocks));
    t.host.suspend();
    t.host.close();
    EXPECT_EQ(t.log().back(), "deleted");
}

// Records what must never happen: a tick after its stop returned, a tick still running when it
// did, two ticks of one instance overlapping.
struct WatchedPlugin : W6_Plugin {
    std::atomic<int> inside{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> ticks{0};
    std::atomic<int>* faults;
    explicit WatchedPlugin(std::atomic<int>* faultCount) : faults(faultCount) {}
    // Its onTimer is its own: stopped before this layer goes, as a plug-in does in onDestroy.
    ~WatchedPlugin() override { stopTimer(); }
    void onTimer() override {
        if (inside.fetch_add(1) != 0 || stopped) (*faults)++;
        ticks++;
        if (ticks % 3 == 0) W6_Sleep(1);   // now and then a tick long enough for a stop to meet it
        inside--;
    }
    void stopAndCheck() {
        stopTimer();
        stopped = true;
        if (inside != 0) (*faults)++;
    }
};

TEST(FrameworkConcurrency, TimersStartAndStopFromSeveralThreadsWhileOthersTick) {
    std::atomic<int> faults{0};
    // Long-lived instances tick throughout, at intervals of their own.
    std::vector<std::unique_ptr<WatchedPlugin>> steady;
    for (int32_t interval : {0, 1, 3}) {
        steady.push_back(std::make_unique<WatchedPlugin>(&faults));
        steady.back()->startTimer(interval);
    }
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::vector<std::thread> hosts;
    for (int h = 0; h < kThreads; h++) {
        hosts.emplace_back([&faults, h] {
            const int32_t intervals[] = {0, 1, 2, 5, -1};
            for (int round = 0; round < kRounds; round++) {
                // Deleted right after the stop, as an instance is after effClose.
                auto plugin = std::make_unique<WatchedPlugin>(&faults);
                plugin->startTimer(intervals[(round + h) % 5]);
                plugin->startTimer(7);   // a second start changes nothing
                // Stopped before its first tick, during one, or after a few.
                for (int wait = 0; wait < 200 && plugin->ticks < round % 3; wait++) W6_Sleep(1);
                plugin->stopAndCheck();
                plugin->stopped = false;
                plugin->startTimer(1);   // and started again, the timer made anew
                if (round % 2 == 0)
                    plugin->stopAndCheck();
                else
                    plugin.reset();   // the destructor stops it
            }
        });
    }
    for (auto& host : hosts) host.join();
    for (auto& plugin : steady) {
        EXPECT_GT(plugin->ticks.load(), 0);
        plugin->stopAndCheck();
    }
    EXPECT_EQ(faults.load(), 0);
}

}   // namespace
