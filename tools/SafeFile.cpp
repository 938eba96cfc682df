/*
 * Creates files under temporary names and moves them into place, so that a reader of the target
 * sees the old content or the new. replaceFile does the whole job in one call: create, fill, set
 * the mode, sync, rename. A caller that fills its file over a longer time uses createTemporary,
 * registers the path with setPendingFile, and calls clearPendingFile after its own rename. The
 * registered path is shared with the signal handlers, which InterruptCleanup installs for its
 * lifetime.
 */
#include "tools/SafeFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace w6tools {

namespace fs = std::filesystem;

namespace {

constexpr int kCreateAttempts = 64;
constexpr size_t kPendingPathSize = 4096;

// A fixed array rather than a string, because a signal handler must not allocate or touch an
// object that is half changed. pendingSet tells whether the path may be used.
char pendingPath[kPendingPathSize];
volatile sig_atomic_t pendingSet = 0;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// Entry i holds the earlier action of kInterruptSignals[i], for the destructor to put back.
struct sigaction previousInterrupt[sizeof kInterruptSignals / sizeof kInterruptSignals[0]];

extern "C" void onInterrupt(int signal) {
    removePendingFile();
    ::signal(signal, SIG_DFL);
    // The signal is blocked while its handler runs, so the raised one arrives on return and ends
    // the process by the default action. The parent then sees a death by that signal.
    raise(signal);
}

bool writeAllBytes(int fd, const char* data, size_t size) {
    // write() may take only part of the data or be interrupted, so it is repeated from where it
    // stopped.
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool copyInto(int fd, const std::string& sourceFile, std::string& error) {
    const int in = open(sourceFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = sourceFile + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = sourceFile + ": " + std::strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        if (!writeAllBytes(fd, buffer, static_cast<size_t>(n))) {
            error = std::strerror(errno);
            ok = false;
            break;
        }
    }
    close(in);
    return ok;
}

}   // namespace

int createTemporary(const std::string& folder, const std::string& name, const char* purpose, std::string& path,
                    std::string& error) {
    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ static_cast<uint64_t>(getpid()));
    for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
        char suffix[24];
        // 48 random bits make exactly 12 hex digits.
        std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        const std::string candidate =
            (fs::path(folder) / ("." + name + "." + suffix + "." + purpose + "-tmp")).string();
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path = candidate;
            return fd;
        }
        // Only a name that exists is worth another try; a missing folder or a lack of permission
        // would fail each time.
        if (errno != EEXIST) {
            error = "cannot create a file in " + folder + ": " + std::strerror(errno);
            return -1;
        }
    }
    error = "cannot create a temporary file in " + folder + ": every name tried exists";
    return -1;
}

bool replaceFile(const std::string& target, const std::string& sourceFile, const std::string& text, mode_t mode,
                 std::string& error) {
    const fs::path where(target);
    std::string temporary;
    std::string why;
    const int fd = createTemporary(where.parent_path().string(), where.filename().string(), "w6wrap", temporary, why);
    if (fd < 0) {
        error = "cannot write " + target + ": " + why;
        return false;
    }
    bool ok = sourceFile.empty() ? writeAllBytes(fd, text.data(), text.size()) : copyInto(fd, sourceFile, why);
    if (!ok && why.empty()) why = std::strerror(errno);
    // The mode is set on the open file before the rename, so the target never appears with the
    // temporary's 0600. fchmod ignores the umask.
    if (ok && fchmod(fd, mode) != 0) {
        why = std::strerror(errno);
        ok = false;
    }
    // EINVAL means the file does not support syncing, which is no reason to fail.
    if (ok && fsync(fd) != 0 && errno != EINVAL) {
        why = std::strerror(errno);
        ok = false;
    }
    // Closes in every case, but keeps an earlier error as the one reported.
    if (close(fd) != 0 && ok) {
        why = std::strerror(errno);
        ok = false;
    }
    // rename() replaces the name itself: a link at target is replaced, never followed.
    if (ok && std::rename(temporary.c_str(), target.c_str()) != 0) {
        why = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        unlink(temporary.c_str());
        error = "cannot write " + target + ": " + why;
    }
    return ok;
}

void setPendingFile(const std::string& path) {
    // The flag is down while the path is rewritten, so a signal in between does not remove a
    // half-written name.
    pendingSet = 0;
    const size_t length = std::min(path.size(), kPendingPathSize - 1);
    std::memcpy(pendingPath, path.data(), length);
    pendingPath[length] = '\0';
    // A path of 4096 bytes or more is not registered, since its cut-off form could name another
    // file.
    pendingSet = path.size() < kPendingPathSize ? 1 : 0;
}

void clearPendingFile() {
    pendingSet = 0;
}

void removePendingFile() {
    if (pendingSet != 0) {
        // Lowered first, so a second call does nothing.
        pendingSet = 0;
        unlink(pendingPath);
    }
}

InterruptCleanup::InterruptCleanup() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (size_t i = 0; i < sizeof kInterruptSignals / sizeof kInterruptSignals[0]; i++) {
        sigaction(kInterruptSignals[i], &action, &previousInterrupt[i]);
    }
}

InterruptCleanup::~InterruptCleanup() {
    for (size_t i = 0; i < sizeof kInterruptSignals / sizeof kInterruptSignals[0]; i++) {
        sigaction(kInterruptSignals[i], &previousInterrupt[i], nullptr);
    }
}

}   // namespace w6tools
