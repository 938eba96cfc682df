#include "plugin/W6_LibraryLock.h"

#include "hosting/W6_Meeting.h"

void W6_LibraryLock::prepare(uint64_t device, uint64_t inode) {
    fileDevice = device;
    fileInode = inode;
    fileKnown = true;
}

// Host threads that get here first together all find the same record (the lookup is the
// registry's, under its lock), so whichever stores last stores what the others did. A null
// meeting stands for a lock of this image.
W6_LibraryMeeting* W6_LibraryLock::meetingNow() {
    if (met.load(std::memory_order_acquire)) return meeting.load(std::memory_order_relaxed);
    W6_LibraryMeeting* found = fileKnown ? W6_MeetLibraryFile(fileDevice, fileInode) : nullptr;
    meeting.store(found, std::memory_order_relaxed);
    met.store(true, std::memory_order_release);
    return found;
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
