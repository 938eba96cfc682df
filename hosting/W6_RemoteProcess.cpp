#include "hosting/W6_RemoteProcess.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hosting/W6_RemoteBlock.h"
#include "hosting/W6_RemoteChannel.h"
#include "support/W6_LateBound.h"

namespace {

// Looked up at their first call: a scan of a copy that plays its synth in the host's
// process never reaches them, and a host that binds at once would look each up at every scan.
namespace late {
W6_LATE_BOUND(posix_spawn, ENOSYS)
W6_LATE_BOUND(posix_spawn_file_actions_init, ENOSYS)
W6_LATE_BOUND(posix_spawn_file_actions_destroy, ENOSYS)
W6_LATE_BOUND(posix_spawn_file_actions_addopen, ENOSYS)
W6_LATE_BOUND(posix_spawn_file_actions_adddup2, ENOSYS)
W6_LATE_BOUND(posix_spawn_file_actions_addclosefrom_np, ENOSYS)
W6_LATE_BOUND(posix_spawnattr_init, ENOSYS)
W6_LATE_BOUND(posix_spawnattr_destroy, ENOSYS)
W6_LATE_BOUND(posix_spawnattr_setflags, ENOSYS)
W6_LATE_BOUND(posix_spawnattr_setpgroup, ENOSYS)
W6_LATE_BOUND(posix_spawnattr_setsigdefault, ENOSYS)
W6_LATE_BOUND(posix_spawnattr_setsigmask, ENOSYS)
W6_LATE_BOUND(socketpair, -1)
W6_LATE_BOUND(sigemptyset, -1)
W6_LATE_BOUND(sigfillset, -1)
W6_LATE_BOUND(kill, -1)
W6_LATE_BOUND(waitid, -1)
W6_LATE_BOUND(poll, -1)
W6_LATE_BOUND(realpath, nullptr)
W6_LATE_BOUND(stat, -1)
W6_LATE_BOUND(geteuid, 0)
W6_LATE_BOUND(access, -1)
W6_LATE_BOUND(fcntl, -1)
}   // namespace late

// waitid's id type for a pidfd (linux/wait.h; glibc's headers do not name it).
constexpr idtype_t W6_P_PIDFD = static_cast<idtype_t>(3);
constexpr int64_t W6_NANOSECONDS_PER_MS = 1000000;

// Owned by root or by this user, and writable by no one else.
bool ownedSafely(const struct stat& info) {
    return (info.st_uid == 0 || info.st_uid == late::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}   // namespace

bool W6_HelperFileSafe(const char* path, char* resolved, size_t size) {
    if (path == nullptr || path[0] != '/' || resolved == nullptr || size == 0) return false;
    char real[PATH_MAX];
    if (late::realpath(path, real) == nullptr || strlen(real) >= size) return false;
    struct stat file {};
    if (late::stat(real, &file) != 0 || !S_ISREG(file.st_mode) || !ownedSafely(file) || late::access(real, X_OK) != 0)
        return false;
    char directory[PATH_MAX];
    memcpy(directory, real, strlen(real) + 1);
    char* slash = strrchr(directory, '/');
    if (slash == directory)
        slash[1] = 0;
    else
        *slash = 0;
    struct stat folder {};
    if (late::stat(directory, &folder) != 0 || !S_ISDIR(folder.st_mode) || !ownedSafely(folder)) return false;
    memcpy(resolved, real, strlen(real) + 1);
    return true;
}

bool W6_FindHelper(const char* recorded, const char* moduleDirectory, const char* installed, char* out, size_t size) {
    if (recorded != nullptr && recorded[0] != 0 && W6_HelperFileSafe(recorded, out, size)) return true;
    if (moduleDirectory != nullptr && moduleDirectory[0] != 0) {
        char beside[PATH_MAX];
        const int length = snprintf(beside, sizeof beside, "%s/%s", moduleDirectory, W6_HELPER_NAME);
        if (length > 0 && static_cast<size_t>(length) < sizeof beside && W6_HelperFileSafe(beside, out, size))
            return true;
    }
    return installed != nullptr && installed[0] != 0 && W6_HelperFileSafe(installed, out, size);
}

W6_RemoteProcess::~W6_RemoteProcess() {
    if (child > 0) finish(W6_RemoteNow());
}

bool W6_RemoteProcess::start(const char* path, W6_RemoteChannel& channel) {
    if (child > 0) finish(W6_RemoteNow());
    channel.reset(-1);
    int ends[2];
    if (path == nullptr || late::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    // The helper's end goes to descriptor 3; dup2 onto itself would keep its close-on-exec.
    if (ends[1] == W6_HELPER_SOCKET_FD) {
        const int moved = late::fcntl(ends[1], F_DUPFD_CLOEXEC, W6_HELPER_SOCKET_FD + 1);
        close(ends[1]);
        ends[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    late::posix_spawn_file_actions_init(&actions);
    late::posix_spawnattr_init(&attributes);
    late::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    late::posix_spawn_file_actions_adddup2(&actions, ends[1], W6_HELPER_SOCKET_FD);
    // Hosts leave descriptors open without close-on-exec (project files, audio devices,
    // sockets): none of them reaches the helper.
    late::posix_spawn_file_actions_addclosefrom_np(&actions, W6_HELPER_SOCKET_FD + 1);
    sigset_t none, all;
    late::sigemptyset(&none);
    late::sigfillset(&all);
    late::posix_spawnattr_setsigmask(&attributes, &none);
    late::posix_spawnattr_setsigdefault(&attributes, &all);
    late::posix_spawnattr_setpgroup(&attributes, 0);
    late::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    char* arguments[] = {const_cast<char*>(W6_HELPER_NAME), nullptr};
    pid_t made = -1;
    // The host's environment as it is now (looked up too: environ is one more import).
    auto* environment = static_cast<char***>(dlsym(RTLD_DEFAULT, "environ"));
    char* noEnvironment[] = {nullptr};
    const int failed = ends[1] < 0 ? EBADF
                                   : late::posix_spawn(&made, path, &actions, &attributes, arguments,
                                                       environment != nullptr ? *environment : noEnvironment);
    late::posix_spawn_file_actions_destroy(&actions);
    late::posix_spawnattr_destroy(&attributes);
    if (ends[1] >= 0) close(ends[1]);
    if (failed != 0) {
        close(ends[0]);
        return false;
    }
    std::lock_guard<std::mutex> one(guard);
    child = made;
    // Opened at once: until then only the number names it (a host reaping every child could
    // take it in between, but the number is not reused that fast).
    // (glibc 2.36 declares pidfd_open without C linkage: the system call itself.)
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, made, 0));
    if (pidfd >= 0) late::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    last = {W6_HelperState::running, 0};
    channel.reset(ends[0]);
    return true;
}

bool W6_RemoteProcess::reap(bool wait) {
    siginfo_t info{};
    const int options = WEXITED | (wait ? 0 : WNOHANG);
    int result;
    if (pidfd >= 0) {
        if (!wait) {
            pollfd ended{pidfd, POLLIN, 0};
            if (late::poll(&ended, 1, 0) <= 0) return false;
        }
        do result = late::waitid(W6_P_PIDFD, static_cast<id_t>(pidfd), &info, options);
        while (result < 0 && errno == EINTR);
    } else {
        do result = late::waitid(P_PID, static_cast<id_t>(child), &info, options);
        while (result < 0 && errno == EINTR);
    }
    if (result < 0) {
        // ECHILD: the host reaps its children itself (or ignores SIGCHLD). With a pidfd, its
        // readiness said the helper ended; without, the number alone cannot tell.
        if (errno != ECHILD || (pidfd < 0 && late::kill(child, 0) == 0)) return false;
        last = {W6_HelperState::gone, 0};
        forget();
        return true;
    }
    if (info.si_pid == 0) return false;   // WNOHANG, still running
    if (info.si_code == CLD_EXITED)
        last = {W6_HelperState::exited, info.si_status};
    else
        last = {W6_HelperState::signalled, info.si_status};
    forget();
    return true;
}

void W6_RemoteProcess::forget() {
    if (pidfd >= 0) close(pidfd);
    pidfd = -1;
    child = -1;
}

W6_HelperStatus W6_RemoteProcess::status() {
    std::lock_guard<std::mutex> one(guard);
    if (child > 0) reap(false);
    return last;
}

void W6_RemoteProcess::kill() {
    std::lock_guard<std::mutex> one(guard);
    killHeld();
}

void W6_RemoteProcess::killHeld() {
    if (child <= 0) return;
    if (pidfd >= 0)
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    else
        late::kill(child, SIGKILL);
}

W6_HelperStatus W6_RemoteProcess::finish(int64_t deadline) {
    std::lock_guard<std::mutex> one(guard);
    if (child <= 0) return last;
    while (!reap(false)) {
        const int64_t left = deadline - W6_RemoteNow();
        if (left <= 0 || pidfd < 0) break;
        pollfd ended{pidfd, POLLIN, 0};
        late::poll(&ended, 1, static_cast<int>((left + W6_NANOSECONDS_PER_MS - 1) / W6_NANOSECONDS_PER_MS));
    }
    if (child > 0) {
        killHeld();
        reap(true);
    }
    return last;
}
