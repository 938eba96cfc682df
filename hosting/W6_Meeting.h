// A meeting point per DSSI library file, shared by every copy of the module loaded in one
// process. Copies of the module are separate images with separate statics, yet they may
// host the same synth library, which the loader maps once: its calls must be serialised
// across all of them, and instances of one run_multiple_synths plug-in must run together.
#pragma once

#include <cstddef>
#include <cstdint>

// Bumped whenever anything the copies share changes shape (the registry, these records,
// or storage handed out by W6_MeetPlugin): copies of other layouts meet separately.
constexpr uint32_t W6_MEETING_LAYOUT = 3;

struct W6_LibraryMeeting;

// [host] The record of the library file at libraryPath (the same for every path naming
// the same file: keyed by device and inode), made on first use and kept until the process
// ends. Where memory for a record cannot be had, a stand-in shared by every copy (its lock
// still serialises them). Null when the file cannot be examined, or no memory at all could
// be had for the copies to meet in; callers then serialise within their own image (the
// lock functions below accept null for that).
W6_LibraryMeeting* W6_MeetLibrary(const char* libraryPath);
// [host] The same, for the file of that device and inode (as a check of the file found it).
W6_LibraryMeeting* W6_MeetLibraryFile(uint64_t device, uint64_t inode);

// [host] Serialise the instantiation- and control-class calls of one library across the
// process. Not recursive. A null meeting stands for a lock private to this image.
void W6_LockLibraryCalls(W6_LibraryMeeting* meeting);
void W6_UnlockLibraryCalls(W6_LibraryMeeting* meeting);
// [any] Takes the lock only when it is free at once.
bool W6_TryLockLibraryCalls(W6_LibraryMeeting* meeting);

// [host] Storage of `bytes` bytes (zero-filled when made, aligned to 64, kept until the
// process ends) that every copy asking with the same meeting and label gets: one record
// per plug-in of the library. Null for a null meeting or label, the stand-in record, or a
// size other than the one the record was made with.
void* W6_MeetPlugin(W6_LibraryMeeting* meeting, const char* label, size_t bytes);
