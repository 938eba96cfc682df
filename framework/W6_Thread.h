// A periodic worker thread, the plug-in timer built on it, a wall clock and a sleep.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <atomic>
#include <cstdint>

// Calls onTick every `interval` milliseconds (plus the tick's own time) until stopped;
// a negative interval ticks once.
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

class W6_Plugin;

// The timer of a W6_Plugin: each tick calls the plug-in's onTimer. Defined beside W6_Plugin
// (W6_Plugin.cpp), so this file needs nothing above it.
class W6_Plugin_Thread : public W6_Thread {
public:
    ~W6_Plugin_Thread() override;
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
