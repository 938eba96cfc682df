#include "plugin/W6_LibraryLock.h"

#include <mutex>

namespace {

// Stands in where no process-wide record exists: every library this image opens shares it,
// which serialises more than needed but never less.
std::mutex imageLock;

}   // namespace

void W6_LibraryLock::meet(const char*) {
    meeting = nullptr;
}

void W6_LibraryLock::lock() {
    imageLock.lock();
}

void W6_LibraryLock::unlock() {
    imageLock.unlock();
}

bool W6_LibraryLock::tryLock() {
    return imageLock.try_lock();
}
