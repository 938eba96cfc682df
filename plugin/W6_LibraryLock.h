// The lock that serialises instantiation- and control-class calls into one synth library
// (instantiate, activate, deactivate, cleanup, configure, get_program,
// get_midi_controller_for_port) across every instance in the process. DSSI asks only that
// one instance's calls of those classes do not overlap; some synths share state between
// their instances (amsynth frees a shared record inside get_program), so the wrapper is
// stricter. Audio-class calls (run_synth, select_program, connect_port) never take it.
#pragma once

struct W6_LibraryMeeting;

class W6_LibraryLock {
public:
    // [host] Finds the process-wide lock of the library at path, shared by every copy of
    // the module (hosting/W6_Meeting.h); without one (no path, or none can be made) a lock
    // of this module image stands in.
    void meet(const char* libraryPath);
    // [host] Waits for the lock. Never from the audio thread.
    void lock();
    void unlock();
    // [any] Takes the lock only when it is free.
    bool tryLock();

private:
    W6_LibraryMeeting* meeting = nullptr;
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
