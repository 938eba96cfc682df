// The clock arithmetic, the sleep, the periodic thread and the plug-in timer.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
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

// Threads of this process, from /proc: the timers' worker shows up here.
int threadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(tasks);
    return count;
}

// The kernel drops a joined thread's entry a moment after the join returns: counts settle.
bool threadsSettleAt(int expected) {
    return waitFor([&] { return threadCount() == expected; });
}

TEST(Timer, ManyInstancesWithTheirOwnIntervalsShareOneThreadJoinedAtTheLastStop) {
    std::thread([] {}).join();   // a sanitizer's own helper thread, made with the first thread, is there
    int before = threadCount();
    for (int last = -1; last != before;) {   // earlier tests' threads are gone
        last = before;
        W6_Sleep(20);
        before = threadCount();
    }
    ASSERT_GT(before, 0);
    // Several instances per interval, a single shot among them; one has interval 0.
    const int32_t intervals[] = {0, 2, 5, 5, 12, 12, 12, 40, 40, 100, -1, -1};
    std::vector<std::unique_ptr<TimerPlugin>> plugins;
    for (int32_t interval : intervals) {
        plugins.push_back(std::make_unique<TimerPlugin>());
        plugins.back()->startTimer(interval);
        ASSERT_NE(plugins.back()->timer, nullptr);
    }
    EXPECT_EQ(threadCount(), before + 1);
    ASSERT_TRUE(waitFor([&] {
        for (size_t i = 0; i < plugins.size(); i++) {
            if (plugins[i]->tickCount() < (intervals[i] < 0 ? 1u : 4u)) return false;
        }
        return true;
    }));
    // Stopping some, in the middle of the list and at its ends, leaves the others ticking.
    for (size_t i : {size_t{0}, size_t{4}, plugins.size() - 1}) plugins[i]->stopTimer();
    const size_t fastAfterStop = plugins[1]->tickCount();
    ASSERT_TRUE(waitFor([&] { return plugins[1]->tickCount() >= fastAfterStop + 5; }));
    EXPECT_EQ(threadCount(), before + 1);
    for (auto& plugin : plugins) plugin->stopTimer();
    EXPECT_TRUE(threadsSettleAt(before));   // the last stop ended the worker

    for (size_t i = 0; i < plugins.size(); i++) {
        const auto& ticks = plugins[i]->ticks;
        if (intervals[i] < 0) {
            EXPECT_EQ(ticks.size(), 1u) << i;
        }
        // Each at least its own interval apart, never at a neighbour's shorter one.
        for (size_t k = 1; k < ticks.size(); k++) {
            EXPECT_GE(ticks[k] - ticks[k - 1], std::chrono::milliseconds(intervals[i])) << i << " tick " << k;
        }
    }
    // The fast instance is not paced by the slow ones: it ticks several times between two of theirs.
    const auto& slow = plugins[9]->ticks;
    const auto& fast = plugins[1]->ticks;
    ASSERT_GE(slow.size(), 2u);
    size_t between = 0;
    for (const auto& tick : fast) between += tick > slow[0] && tick < slow[1];
    EXPECT_GE(between, 3u);

    // A new first start makes a new worker.
    plugins[2]->startTimer(1);
    ASSERT_TRUE(waitFor([&] { return plugins[2]->tickCount() >= 2; }));
    EXPECT_EQ(threadCount(), before + 1);
    plugins[2]->stopTimer();
    EXPECT_TRUE(threadsSettleAt(before));
}

// One instance's stop waits for its own tick only: a tick of another instance that blocks
// (as a host callback waiting for a host lock would) does not hold it up.
TEST(Timer, StopDoesNotWaitForAnotherInstancesTick) {
    struct BlockingPlugin : W6_Plugin {
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        void onTimer() override {
            inside = true;
            while (!release) W6_Sleep(1);
        }
    };
    BlockingPlugin blocking;
    TimerPlugin other;
    blocking.startTimer(1000);
    ASSERT_TRUE(waitFor([&] { return blocking.inside.load(); }));
    other.startTimer(1);   // its first tick waits behind the blocked one
    other.stopTimer();
    EXPECT_EQ(other.timer, nullptr);
    EXPECT_EQ(other.tickCount(), 0u);
    blocking.release = true;
    blocking.stopTimer();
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
