// The parameter path across threads, as hosts use it: a host thread writes parameters and
// reads their displays while the audio thread runs blocks and the plug-in's timer ticks.
// Run under ThreadSanitizer, it shows the path is free of data races without a lock.
#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}   // namespace
