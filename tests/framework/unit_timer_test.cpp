// The clock arithmetic, the sleep, the periodic thread and the plug-in timer.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "framework/W6_Plugin.h"
#include "framework/W6_Thread.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits (with a generous deadline) until pred holds; the tests assert on what happened,
// never on how fast.
template <typename Pred>
bool waitFor(Pred pred) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (SteadyClock::now() > deadline) return false;
        W6_Sleep(1);
    }
    return true;
}

TEST(Clock, ElapsedReadings) {
    const struct {
        W6_Clock::Stamp from, to;
        int32_t seconds, milliseconds, microseconds;
    } cases[] = {
        {{10, 900000}, {11, 100000}, 1, 200, 200000},
        {{10, 999999}, {11, 0}, 1, 1, 1},   // -999999 us divide to -999 ms
        {{5, 0}, {5, 0}, 0, 0, 0},
        {{0, 500}, {0, 1499}, 0, 0, 999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(W6_Clock::secondsBetween(c.from, c.to), c.seconds) << c.from.seconds << "." << c.from.microseconds;
        EXPECT_EQ(W6_Clock::millisecondsBetween(c.from, c.to), c.milliseconds) << c.from.seconds;
        EXPECT_EQ(W6_Clock::microsecondsBetween(c.from, c.to), c.microseconds) << c.from.seconds;
    }
}

TEST(Clock, ReadsTheWallClockFromTheLastStart) {
    W6_Clock clock;
    W6_Sleep(20);
    clock.start();
    EXPECT_GE(clock.elapsedMicroseconds(), 0);
    W6_Sleep(5);
    EXPECT_GE(clock.elapsedMilliseconds(), 5);
    EXPECT_GE(clock.elapsedMicroseconds(), 5000);
    EXPECT_EQ(clock.elapsedSeconds(), W6_Clock::secondsBetween(clock.startedAt, clock.lastReading));
    EXPECT_GE(W6_Clock::millisecondsBetween(clock.createdAt, clock.startedAt), 20);
}

TEST(Sleep, SleepsAtLeastTheGivenMilliseconds) {
    const auto before = SteadyClock::now();
    W6_Sleep(250);
    EXPECT_GE(SteadyClock::now() - before, std::chrono::microseconds(250000));
    W6_Sleep(0);
    W6_Sleep(-5);
}

struct CountingThread : W6_Thread {
    std::atomic<int> ticks{0};
    std::atomic<void*> seen{nullptr};
    void onTick(void* tickUser) override {
        seen = tickUser;
        ticks++;
    }
};

TEST(Thread, NegativeIntervalTicksOnceAndStopJoinsTheEndedWorker) {
    CountingThread thread;
    int marker = 0;
    ASSERT_TRUE(thread.start(&marker, -1));
    EXPECT_FALSE(thread.start(&marker, -1));   // one worker at a time
    ASSERT_TRUE(waitFor([&] { return thread.ticks.load() == 1; }));
    W6_Sleep(30);
    EXPECT_EQ(thread.ticks.load(), 1);
    EXPECT_EQ(thread.seen.load(), &marker);
    EXPECT_TRUE(thread.running);   // stays set until stop
    thread.stop();
    thread.stop();
    EXPECT_FALSE(thread.running);
    EXPECT_FALSE(thread.joinable);
}

TEST(Thread, NeverStartedThreadJoinsNothing) {
    CountingThread thread;
    thread.stop();
    EXPECT_EQ(thread.ticks.load(), 0);
}

struct TimerPlugin : W6_Plugin {
    std::mutex lock;
    std::vector<SteadyClock::time_point> ticks;
    void onTimer() override {
        // Touches the parameter list: a timer outliving the parameters shows up under ASan.
        if (param(0) != nullptr) param(0)->getName();
        std::lock_guard<std::mutex> guard(lock);
        ticks.push_back(SteadyClock::now());
    }
    size_t tickCount() {
        std::lock_guard<std::mutex> guard(lock);
        return ticks.size();
    }
};

TEST(Timer, TicksEveryIntervalUntilStoppedAndKeepsTheFirstInterval) {
    auto* plugin = new TimerPlugin;
    plugin->stopTimer();   // nothing to stop
    plugin->startTimer(10);
    plugin->startTimer(50);
    EXPECT_EQ(plugin->timerInterval, 10);
    ASSERT_TRUE(waitFor([&] { return plugin->tickCount() >= 4; }));
    plugin->stopTimer();
    EXPECT_EQ(plugin->timer, nullptr);
    EXPECT_EQ(plugin->timerInterval, 10);
    const size_t stopped = plugin->tickCount();
    W6_Sleep(40);
    EXPECT_EQ(plugin->tickCount(), stopped);
    // The sleep starts after each tick: consecutive ticks are at least one interval apart.
    for (size_t i = 1; i < plugin->ticks.size(); i++) {
        EXPECT_GE(plugin->ticks[i] - plugin->ticks[i - 1], std::chrono::milliseconds(10)) << i;
    }
    plugin->stopTimer();
    delete plugin;
}

TEST(Timer, SingleShotThenStopReleasesIt) {
    auto* plugin = new TimerPlugin;
    plugin->startTimer(-1);
    ASSERT_NE(plugin->timer, nullptr);
    ASSERT_TRUE(waitFor([&] { return plugin->tickCount() == 1; }));
    W6_Sleep(30);
    EXPECT_EQ(plugin->tickCount(), 1u);
    plugin->stopTimer();
    EXPECT_EQ(plugin->timer, nullptr);
    plugin->startTimer(-1);   // a new timer after the old one is gone
    ASSERT_TRUE(waitFor([&] { return plugin->tickCount() == 2; }));
    delete plugin;
}

TEST(Timer, CloseStopsARunningTimerBeforeTheInstanceGoes) {
    auto* plugin = new TimerPlugin;
    plugin->appendParameter(new W6_Parameter("p", 0.0f));
    AEffect* effect = plugin->formatEntry(nullptr);
    plugin->startTimer(0);   // back to back: the widest window for a tick during teardown
    ASSERT_TRUE(waitFor([&] { return plugin->tickCount() >= 3; }));
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
}

}   // namespace
