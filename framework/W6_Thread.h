// A periodic worker thread, the shared timer, the plug-in timer, a wall clock and a sleep.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <atomic>
#include <cstdint>

// Calls onTick every `interval` milliseconds (plus the tick's own time) until stopped;
// a negative interval ticks once. A thread of its own: the plug-in timer shares one instead.
class W6_Thread {
public:
    W6_Thread();
    // Stops and joins a worker that is still there.
    virtual ~W6_Thread();
    W6_Thread(const W6_Thread&) = delete;
    W6_Thread& operator=(const W6_Thread&) = delete;

    // [timer] The work of one tick.
    virtual void onTick(void* tickUser);

    // [host] Starts the worker. False when a worker is already there or cannot be created.
    bool start(void* tickUser, int32_t milliseconds);
    // [host] Ends the ticking and waits for the worker: up to one interval plus one tick.
    // Must not be called from onTick. A second stop does nothing.
    void stop();

    static void* threadMain(void* thread);

    std::atomic<bool> running;
    std::atomic<int32_t> interval;
    std::atomic<void*> user;
    pthread_t thread;
    // A worker was created and has not been joined yet.
    bool joinable;
};

// One timer of many that share a single worker thread per module image: the worker starts
// with the first running timer and is joined when the last one stops, so a host that unloads
// the module after closing its last instance never leaves a thread in unmapped code. Each
// timer keeps its own interval; the worker sleeps until the earliest one is due (up to an
// eighth of its interval later, so that timers due close together share one wake-up), and
// ticks run one after another on it, never under the shared lock.
class W6_Timer {
public:
    W6_Timer();
    // Stops the timer if it runs.
    virtual ~W6_Timer();
    W6_Timer(const W6_Timer&) = delete;
    W6_Timer& operator=(const W6_Timer&) = delete;

    // [timer] The work of one tick.
    virtual void onTick(void* tickUser);

    // [host] Ticks at once, then every `milliseconds` after each tick ends (a negative
    // interval ticks once). False when this timer runs already or the worker cannot be created.
    bool start(void* tickUser, int32_t milliseconds);
    // [host] After it returns, no tick of this timer runs or will run; it waits for this
    // timer's own tick only, never for another's. Must not be called from any tick. A second
    // stop does nothing.
    void stop();

    // Guarded by the shared lock in W6_Thread.cpp.
    void* user;
    int32_t interval;
    int64_t dueNanos;
    bool listed;
    bool busy;
    bool stopping;
    // Has taken the phase of the timers with its interval (see W6_Thread.cpp).
    bool joined;
    W6_Timer* next;
};

class W6_Plugin;

// The timer of a W6_Plugin: each tick calls the plug-in's onTimer. Defined beside W6_Plugin
// (W6_Plugin.cpp), so this file needs nothing above it.
class W6_Plugin_Timer : public W6_Timer {
public:
    ~W6_Plugin_Timer() override;
    void onTick(void* tickUser) override;
};

// Elapsed wall-clock time since construction or the last start(). Kept on purpose for
// plug-ins built on the framework; the wrapper itself does not use it.
class W6_Clock {
public:
    struct Stamp {
        int32_t seconds;
        int32_t microseconds;
    };

    W6_Clock();
    // [any] All on the calling thread.
    void start();
    int32_t elapsedSeconds();
    int32_t elapsedMilliseconds();
    int32_t elapsedMicroseconds();

    // The arithmetic of the three readings, for a given start and reading.
    static int32_t secondsBetween(Stamp from, Stamp to);
    static int32_t millisecondsBetween(Stamp from, Stamp to);
    static int32_t microsecondsBetween(Stamp from, Stamp to);
    static Stamp now();

    Stamp createdAt;
    Stamp startedAt;
    Stamp lastReading;
};

// [any] Sleeps milliseconds × 1000 microseconds (nothing for 0 or less).
void W6_Sleep(int32_t milliseconds);
