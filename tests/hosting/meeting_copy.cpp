// A stand-in for a module copy: its own image of the meeting code, statics included,
// reachable through two exports. Tests copy the file under several names and load each.
#include "hosting/W6_Meeting.h"

extern "C" __attribute__((visibility("default"))) W6_LibraryMeeting* w6copy_meet_library(const char* path) {
    return W6_MeetLibrary(path);
}

extern "C" __attribute__((visibility("default"))) void* w6copy_meet_plugin(const char* path, const char* label,
                                                                           size_t bytes) {
    return W6_MeetPlugin(W6_MeetLibrary(path), label, bytes);
}

extern "C" __attribute__((visibility("default"))) bool w6copy_try_lock(W6_LibraryMeeting* meeting) {
    return W6_TryLockLibraryCalls(meeting);
}

extern "C" __attribute__((visibility("default"))) void w6copy_unlock(W6_LibraryMeeting* meeting) {
    W6_UnlockLibraryCalls(meeting);
}
