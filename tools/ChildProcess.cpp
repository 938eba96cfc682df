/*
 * Runs work in a forked child, gathers what it writes to a pipe and turns the way it ended into a
 * result. The parent first drains the pipe until end of file, then reaps the process, and both
 * phases share one deadline. The child reports through writeAll, and describe puts the ending into
 * words for error messages.
 */
#include "tools/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace w6tools {

namespace {
// Longest wait before the parent looks at the deadline again while the child is silent.
constexpr int kPollSliceMs = 100;
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGKILL:
        return "SIGKILL";
    case SIGTERM:
        return "SIGTERM";
    case SIGPIPE:
        return "SIGPIPE";
    default:
        return "signal " + std::to_string(signal);
    }
}

std::string ChildResult::describe() const {
    switch (ending) {
    case Ending::Exited:
        return "exit code " + std::to_string(code);
    case Ending::Signalled:
        return "crashed (" + signalName(signal) + ")";
    case Ending::TimedOut:
        return "timed out";
    case Ending::NotStarted:
        break;
    }
    return "could not start a child process";
}

// Gives up quietly on an error other than an interrupted call, so the reader may get only the
// first part of the text.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

ChildResult runInChild(const std::function<int(int fd)>& body, double timeoutSeconds) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    // Text still buffered here would be copied into the child and printed a second time when the
    // child flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        int code = body(fds[1]);
        // _exit skips the stdio flush, so the plug-in's buffered text must be pushed out by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    // While the parent held its own write end, read would never report end of file.
    close(fds[1]);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeoutSeconds);
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, kPollSliceMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;   // every writer is gone
            result.output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (clock::now() >= deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);

    // The pipe closes when the child leaves, or earlier if a plug-in closes stray
    // descriptors: keep the deadline while waiting for the child itself.
    int status = 0;
    for (;;) {
        // After SIGKILL a blocking wait is enough; before it, WNOHANG returns 0 for a running
        // child so that the loop can keep checking the deadline.
        pid_t done = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (!timedOut && clock::now() >= deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
            continue;
        }
        if (!timedOut) poll(nullptr, 0, kPollSliceMs / 10);
    }
    // Tested first, because a child killed at the deadline also looks signalled, with SIGKILL.
    if (timedOut) {
        result.ending = ChildResult::Ending::TimedOut;
    } else if (WIFSIGNALED(status)) {
        result.ending = ChildResult::Ending::Signalled;
        result.signal = WTERMSIG(status);
    } else {
        result.ending = ChildResult::Ending::Exited;
        result.code = WEXITSTATUS(status);
    }
    return result;
}

}   // namespace w6tools
