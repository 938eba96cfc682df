// The helper process a synth runs in, from the module's side: finding the program, starting
// it, telling when it ended and how, ending it, reaping it. The helper gets the socket of its
// set-up channel as descriptor 3, /dev/null as its input, the host's output and error, and no
// other descriptor of the host's; its signals are at their defaults and unblocked, in a
// process group of its own (a terminal's ^C goes to the host, which decides), and it ends
// when its end of the socket reads end-of-file: whenever the host process ends, also killed.
// The process is held by a pidfd, so that no signal can reach another process that took over
// its number after a host's own SIGCHLD handling reaped it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

class W6_RemoteChannel;

// The program's file name: beside the module, and in the installed lib/w6dssi/.
constexpr const char* W6_HELPER_NAME = "w6dssi-helper";
// Descriptor the helper finds its socket at.
constexpr int W6_HELPER_SOCKET_FD = 3;

// How the helper is or was.
enum class W6_HelperState : uint8_t {
    none,   // never started, or reaped and forgotten
    running,
    exited,      // code: its exit status
    signalled,   // code: the signal that ended it
    gone,        // ended, but a host's own child handling took its status
};

struct W6_HelperStatus {
    W6_HelperState state;
    int code;
};

// [host] Whether the file at path may be run as the helper: an absolute path to a regular,
// executable file, owned by root or this user and writable by nobody else, in a directory
// that is owned by root or this user and writable by nobody else (a file others could swap
// would run their code in the host's session). The path is resolved first (links included),
// and what was checked is written into resolved (size bytes).
bool W6_HelperFileSafe(const char* path, char* resolved, size_t size);

// [host] The helper to start, into out: the path the .cfg recorded (recorded, may be null),
// else the one beside the module (moduleDirectory, may be null), else the installed one
// (installed, may be null); the first that W6_HelperFileSafe accepts. Never a search of PATH.
bool W6_FindHelper(const char* recorded, const char* moduleDirectory, const char* installed, char* out, size_t size);

class W6_RemoteProcess {
public:
    W6_RemoteProcess() = default;
    ~W6_RemoteProcess();
    W6_RemoteProcess(const W6_RemoteProcess&) = delete;
    W6_RemoteProcess& operator=(const W6_RemoteProcess&) = delete;

    // [host] Starts the program at path (as W6_FindHelper found it) with posix_spawn; the
    // channel takes the module's end of the socket. False when it could not be started (the
    // channel then closed). A helper still held is ended first.
    bool start(const char* path, W6_RemoteChannel& channel);
    // [any but audio] How it is now, without waiting; an ended helper is reaped here. The
    // instances sharing a helper look at it from their own threads: status, kill and finish
    // take turns on the process (a kill never reaches a pidfd closed by a reap beside it).
    W6_HelperStatus status();
    // [any but audio] SIGKILL through the pidfd (never a number another process may have
    // taken); reaped by the next status or finish.
    void kill();
    // [host] Waits until deadline (W6_RemoteNow's clock) for it to end by itself (the caller
    // asked it to, or closed the channel), then kills it; reaps it either way. Answers how it
    // ended; none when nothing was started.
    W6_HelperStatus finish(int64_t deadline);
    pid_t pid() const { return child; }
    // The pidfd, readable once the helper ended (for a caller's poll); -1 for none.
    int handle() const { return pidfd; }

private:
    void forget();
    bool reap(bool wait);
    void killHeld();

    std::mutex guard;

    pid_t child = -1;
    int pidfd = -1;
    W6_HelperStatus last{W6_HelperState::none, 0};
};
