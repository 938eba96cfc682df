#include "plugin/W6_LibraryLock.h"

#include "hosting/W6_Meeting.h"

void W6_LibraryLock::prepare(uint64_t device, uint64_t inode) {
    fileDevice = device;
    fileInode = inode;
    fileKnown = true;
}

// Looked up once: host threads that get here first together wait for the first one's answer
// (a lookup that fails for one and not another would leave them holding different locks). A
// null meeting stands for a lock of this image.
W6_LibraryMeeting* W6_LibraryLock::meetingNow() {
    if (met.load(std::memory_order_acquire)) return meeting.load(std::memory_order_relaxed);
    pthread_mutex_lock(&firstUse);
    if (!met.load(std::memory_order_relaxed)) {
        meeting.store(fileKnown ? W6_MeetLibraryFile(fileDevice, fileInode) : nullptr, std::memory_order_relaxed);
        met.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&firstUse);
    return meeting.load(std::memory_order_relaxed);
}

void W6_LibraryLock::lock() {
    W6_LockLibraryCalls(meetingNow());
}

void W6_LibraryLock::unlock() {
    W6_UnlockLibraryCalls(meeting.load(std::memory_order_relaxed));
}

bool W6_LibraryLock::tryLock() {
    if (!met.load(std::memory_order_acquire)) return false;
    return W6_TryLockLibraryCalls(meeting.load(std::memory_order_relaxed));
}
