#include "tools/PluginOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace w6tools {

namespace {

constexpr size_t kReadChunk = 4096;

// Shared with signal handlers: plain values, set before the reader starts and cleared
// after it ends.
volatile int pluginReadEnd = -1;
volatile int toolDescriptor = STDERR_FILENO;
volatile sig_atomic_t atLineStart = 1;
FILE* toolStream = nullptr;

void writeRaw(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// [reader, or a handler] Only async-signal-safe calls.
void markAndWrite(const char* data, size_t size) {
    const int fd = toolDescriptor;
    size_t start = 0;
    while (start < size) {
        if (atLineStart != 0) {
            writeRaw(fd, kPluginLineMark, std::strlen(kPluginLineMark));
            atLineStart = 0;
        }
        const void* newline = std::memchr(data + start, '\n', size - start);
        const size_t end =
            newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - data) + 1 : size;
        writeRaw(fd, data + start, end - start);
        if (newline != nullptr) atLineStart = 1;
        start = end;
    }
}

// Reads what is there now without waiting; false once nothing is.
bool drainOnce(int fd) {
    char buffer[kReadChunk];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) markAndWrite(buffer, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
}

void endOpenLine() {
    if (atLineStart == 0) {
        writeRaw(toolDescriptor, "\n", 1);
        atLineStart = 1;
    }
}

int duplicate(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}   // namespace

PluginOutput::PluginOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    savedOut = duplicate(STDOUT_FILENO);
    savedErr = duplicate(STDERR_FILENO);
    const int toolCopy = savedErr >= 0 ? duplicate(savedErr) : -1;
    tool = toolCopy >= 0 ? fdopen(toolCopy, "w") : nullptr;
    if (tool == nullptr && toolCopy >= 0) close(toolCopy);
    if (savedOut < 0 || savedErr < 0 || tool == nullptr || pipe2(fds, O_CLOEXEC) != 0) {
        restore();   // nothing redirected: the plugin prints where the tool does
        return;
    }
    if (pipe2(stopPipe, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        restore();
        return;
    }
    setvbuf(tool, nullptr, _IONBF, 0);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    toolDescriptor = savedErr;
    toolStream = tool;
    pluginReadEnd = fds[0];
    atLineStart = 1;
    // The plugin and the processes it starts write into the pipe as they would into the
    // tool's streams (dup2 leaves these two open across exec, as stdout and stderr are).
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    const int readEnd = fds[0];
    const int stopEnd = stopPipe[0];
    reader = std::thread([readEnd, stopEnd] {
        for (;;) {
            pollfd waits[2] = {{stopEnd, POLLIN, 0}, {readEnd, POLLIN, 0}};
            if (poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Asked to stop: what is there now is shown, a writer that never ends is not waited for.
            if (waits[0].revents != 0) {
                while (drainOnce(readEnd)) {
                }
                break;
            }
            if (!drainOnce(readEnd) && (waits[1].revents & (POLLHUP | POLLERR)) != 0) break;
        }
        endOpenLine();
    });
}

PluginOutput::~PluginOutput() {
    restore();
}

void PluginOutput::restore() {
    // The plugin's printf goes through the tool's stdout buffer: into the pipe with it.
    std::fflush(stdout);
    if (savedOut >= 0) dup2(savedOut, STDOUT_FILENO);
    if (savedErr >= 0) dup2(savedErr, STDERR_FILENO);
    if (reader.joinable()) {
        const char stop = 1;
        writeRaw(stopPipe[1], &stop, 1);
        reader.join();
    }
    toolDescriptor = STDERR_FILENO;
    toolStream = nullptr;
    if (pluginReadEnd >= 0) close(pluginReadEnd);
    pluginReadEnd = -1;
    for (int& fd : stopPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    if (tool != nullptr) std::fclose(tool);
    tool = nullptr;
    for (int* fd : {&savedOut, &savedErr}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

FILE* toolStderr() {
    return toolStream != nullptr ? toolStream : stderr;
}

int toolStderrDescriptor() {
    return toolDescriptor;
}

void showPendingPluginOutput() {
    const int readEnd = pluginReadEnd;
    if (readEnd < 0) return;
    while (drainOnce(readEnd)) {
    }
    endOpenLine();
}

}   // namespace w6tools
