// The lock that serialises instantiation- and control-class calls into one synth library
// (instantiate, activate, deactivate, cleanup, configure, get_program,
// get_midi_controller_for_port) across every instance in the process. DSSI asks only that
// one instance's calls of those classes do not overlap; some synths share state between
// their instances (amsynth frees a shared record inside get_program), so the wrapper is
// stricter. Audio-class calls (run_synth, select_program, connect_port) never take it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct W6_LibraryMeeting;

class W6_LibraryLock {
public:
    // [host] The library file this is the lock of (its device and inode, as loading it
    // found them). The process-wide lock shared by every copy of the module
    // (hosting/W6_Meeting.h) is looked up at the first lock(): a scan of a synth that needs
    // no instance never calls into it under the lock, and pays nothing for it. Without a
    // file, or when no record can be made, a lock of this module image stands in.
    void prepare(uint64_t device, uint64_t inode);
    // [host] Waits for the lock. Never from the audio thread.
    void lock();
    void unlock();
    // [any] Takes the lock only when it is free; never before the first lock() (nothing of
    // the library can run then that needs it), so that the audio thread never looks it up.
    bool tryLock();
    // [host] Whether lock() ever ran: else nothing was called under it.
    bool used() const { return met.load(std::memory_order_acquire); }

private:
    W6_LibraryMeeting* meetingNow();

    uint64_t fileDevice = 0;
    uint64_t fileInode = 0;
    bool fileKnown = false;
    // Set once, under firstUse: every lock and unlock then names the same one.
    std::atomic<W6_LibraryMeeting*> meeting{nullptr};
    std::atomic<bool> met{false};
    pthread_mutex_t firstUse = PTHREAD_MUTEX_INITIALIZER;
};

// [host] Holds a library lock for one scope.
class W6_LibraryCalls {
public:
    explicit W6_LibraryCalls(W6_LibraryLock& held) : held(held) { held.lock(); }
    ~W6_LibraryCalls() { held.unlock(); }
    W6_LibraryCalls(const W6_LibraryCalls&) = delete;
    W6_LibraryCalls& operator=(const W6_LibraryCalls&) = delete;

private:
    W6_LibraryLock& held;
};
