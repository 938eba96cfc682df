#pragma once

#include <cstdint>

// Why a library could not be opened; none after a successful load.
enum class W6_LoadFailure : uint8_t {
    none,
    noPath,     // empty or null path
    missing,    // nothing at the path (or no permission to read it)
    notAFile,   // a directory, FIFO, device or socket
    damaged,    // not a loadable ELF object for this process, or cut short
    refused,    // the loader refused it (an unresolved symbol, a missing dependency, ...)
};

// A file by its identity, whatever path names it.
struct W6_FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// [any] Looks at the file at path without loading it: a regular file, opened without
// blocking, whose ELF header is this process's class, byte order and machine, whose program
// headers lie inside the file, and each of whose loadable segments' file ranges lies inside
// the file. The loader maps those ranges: a segment past the end of a file cut short by an
// interrupted copy kills the process with SIGBUS at its first touch. none when it may go to
// the loader. With file, the device and inode of what was looked at, set only then.
W6_LoadFailure W6_CheckLibraryFile(const char* path, W6_FileId* file = nullptr);

// Handle on one shared library opened at run time by its path; base of the LADSPA and
// DSSI hosts. Nothing here is thread-safe: the owner opens and closes the library from
// its set-up and tear-down, never while audio runs.
class W6_Library {
public:
    bool loaded = false;                             // true once load has opened a library, false after unload
    void* handle = nullptr;                          // the loader's handle, or null
    W6_LoadFailure failure = W6_LoadFailure::none;   // of the last load
    W6_FileId file;                                  // the file the last successful load opened

    W6_Library() = default;
    W6_Library(const W6_Library&) = delete;
    W6_Library& operator=(const W6_Library&) = delete;

    // [host] Clears the two fields only; the library stays open unless unload ran first.
    virtual ~W6_Library();

    // [host] Opens the library when W6_CheckLibraryFile passes, with every symbol bound at
    // once: a library with an unresolved symbol fails here instead of at its first call, on
    // the audio thread. False when it cannot be opened (failure says why); an empty or null
    // path counts as such, since the loader would hand back the host program itself.
    // Loading again without unload replaces the handle and leaves the first library open.
    virtual bool load(const char* path);

    // [host] Closes the library if one is open; does nothing otherwise.
    virtual void unload();

    // [host] Address of the named symbol in the opened library, or null (also when no
    // library is open: the loader would otherwise search the whole process).
    virtual void* getSymbol(const char* name);

protected:
    // The open step every load override shares: the loader's answer lands in handle
    // whether it is null or not, loaded is set on success only.
    bool openLibrary(const char* path);
};
