#pragma once

// Handle on one shared library opened at run time by its path; base of the LADSPA and
// DSSI hosts. Nothing here is thread-safe: the owner opens and closes the library from
// its set-up and tear-down, never while audio runs.
class W6_Library {
public:
    bool loaded = false;      // true once load has opened a library, false after unload
    void* handle = nullptr;   // the loader's handle, or null

    W6_Library() = default;
    W6_Library(const W6_Library&) = delete;
    W6_Library& operator=(const W6_Library&) = delete;

    // [host] Clears the two fields only; the library stays open unless unload ran first.
    virtual ~W6_Library();

    // [host] Opens the library (symbols bound lazily). False when it cannot be opened;
    // an empty or null path counts as such, since the loader would hand back the host
    // program itself. Loading again without unload replaces the handle and leaves the
    // first library open.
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
