// Files the tools write into folders they do not own: created fresh beside their target,
// never through a link or over a file that is already there, and renamed into place whole.
#pragma once

#include <sys/types.h>

#include <string>

namespace w6tools {

// A new, empty file in folder, named ".NAME.<random>.PURPOSE-tmp", opened for writing with
// O_CREAT|O_EXCL|O_NOFOLLOW: whatever someone planted under a name is never opened, only
// passed over. Answers the descriptor (path set), or -1 with error.
int createTemporary(const std::string& folder, const std::string& name, const char* purpose, std::string& path,
                    std::string& error);

// Writes text (or the bytes of sourceFile, when it is not empty) to a new temporary file
// beside target, gives it mode, and renames it over target. A host that has the old file
// mapped keeps it, and a scan never sees half a file. False with error, nothing left behind.
bool replaceFile(const std::string& target, const std::string& sourceFile, const std::string& text, mode_t mode,
                 std::string& error);

// A file to remove if the process is interrupted or crashes before it is renamed into place:
// the signal handlers of the tools call removePendingFile(), which is async-signal-safe.
void setPendingFile(const std::string& path);
void clearPendingFile();
void removePendingFile();

// Until the guard goes, SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the pending file, then end
// the process as the signal would have.
class InterruptCleanup {
public:
    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
};

}   // namespace w6tools
