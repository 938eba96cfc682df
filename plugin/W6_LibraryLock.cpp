#include "plugin/W6_LibraryLock.h"

#include "hosting/W6_Meeting.h"

// A null meeting stands for a lock of this image (no record could be made).
void W6_LibraryLock::meet(const char* libraryPath) {
    meeting = libraryPath != nullptr && libraryPath[0] != 0 ? W6_MeetLibrary(libraryPath) : nullptr;
}

void W6_LibraryLock::lock() {
    W6_LockLibraryCalls(meeting);
}

void W6_LibraryLock::unlock() {
    W6_UnlockLibraryCalls(meeting);
}

bool W6_LibraryLock::tryLock() {
    return W6_TryLockLibraryCalls(meeting);
}
