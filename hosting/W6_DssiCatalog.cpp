/*
 * Searches folders for DSSI libraries, loads each to read its synth descriptors, and builds a
 * sorted list of the playable ones with the reason for everything left out. A walk passes each
 * library through exclusion, ownership and remembered-result checks before loading it, so the
 * costly step comes last. Its result is stored in one process-wide memory, from which a lookup by
 * id answers as long as the request and the library's file stay the same; otherwise the lookup
 * walks again. One mutex lets walks run one at a time and a second guards the memory; where both
 * are held, the walk's is taken first.
 */
#include "hosting/W6_DssiCatalog.h"

#include <dirent.h>
#include <dlfcn.h>
#include <dssi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "hosting/W6_DssiRules.h"
#include "hosting/W6_Library.h"

#ifndef W6_LIBRARY_ARCHITECTURE
// Must be a string literal: it is joined with its neighbours at compile time to form the default
// search path.
#define W6_LIBRARY_ARCHITECTURE "x86_64-linux-gnu"
#endif

namespace {

constexpr size_t W6_SO_SUFFIX = 3;   // ".so"

// The name must be longer than the suffix, so "a.so" passes and a file called just ".so" does not.
bool endsWithSo(const std::string& name) {
    return name.size() > W6_SO_SUFFIX && name.compare(name.size() - W6_SO_SUFFIX, W6_SO_SUFFIX, ".so") == 0;
}

std::string joinPath(const std::string& folder, const char* name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// At most size - 1 bytes of text, never ending inside a UTF-8 sequence: hosts show the name.
void copyName(char* out, size_t size, const char* text) {
    // Leaves room for the terminator, so size must be at least 1. A nonzero byte at this position
    // means the text was longer than the buffer takes.
    size_t length = strnlen(text, size - 1);
    if (text[length] != 0) {
        // Cut: step back over continuation bytes to the start of the sequence that was cut.
        size_t start = length;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // Example: "abc" plus a two-byte character, with size 5. The length is 4 and text[4] is
        // that character's second byte, so start steps back to 3 and "abc" is kept. When the cut
        // falls between two characters, text[start] is no continuation byte and nothing more is
        // lost.
        length = start;
    }
    std::memcpy(out, text, length);
    out[length] = 0;
}

bool excluded(const std::vector<W6_CatalogExclusion>& exclusions, const std::string& path, int32_t index) {
    for (const W6_CatalogExclusion& e : exclusions)
        if (W6_CatalogExclusionNames(e, path, index)) return true;
    return false;
}

// A library anyone could have put there would run as the user inside the host: taken only
// from us or root, and not writable by every user.
bool trusted(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return true;   // W6_Library tells what is wrong with it
    if ((info.st_mode & S_IWOTH) != 0) return false;
    return info.st_uid == 0 || info.st_uid == geteuid();
}

// Load failures without a reason of their own in the catalog are all reported as refused.
W6_CatalogSkip skipOf(W6_LoadFailure failure) {
    switch (failure) {
    case W6_LoadFailure::notAFile:
        return W6_CatalogSkip::notAFile;
    case W6_LoadFailure::damaged:
        return W6_CatalogSkip::damaged;
    default:
        return W6_CatalogSkip::refused;
    }
}

// Tells whether the file behind a path is still the one seen earlier: a replaced file shows by its
// inode, one rewritten in place by its size or modification time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed{};
};

// Follows symbolic links, so the stamp is that of the target. On failure the stamp is left as it
// was.
bool stampOf(const std::string& path, FileStamp* stamp) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    stamp->device = info.st_dev;
    stamp->inode = info.st_ino;
    stamp->size = info.st_size;
    stamp->changed = info.st_mtim;
    return true;
}

bool sameStamp(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
}

// The last walk of this image, for lookups by id: a host that scans a shell makes one
// instance per synth right after the walk, and one that opens a project makes several.
struct Memory {
    // Guards every other field here. It is not recursive, so no function that takes it may be
    // called while it is held.
    std::mutex lock;
    // False until the first walk has finished; it covers the walk's request and entries, not the
    // barren list, which holds for any request.
    bool valid = false;
    std::vector<std::string> folders;
    std::vector<W6_CatalogExclusion> exclusions;
    W6_CatalogIdRule idRule = nullptr;
    std::vector<W6_CatalogEntry> entries;
    // Parallel to entries: both are replaced together under the lock.
    std::vector<FileStamp> stamps;   // of entries[k].library when walked
    // Libraries that loaded and hold nothing to play (no dssi_descriptor, or every descriptor
    // unplayable), whatever the request: as long as the file is the same, a walk does not load
    // them again. Some effects free nothing of what they allocate when loaded.
    struct Barren {
        std::string library;
        FileStamp stamp;
        std::vector<W6_CatalogSkipped> skipped;
    };
    std::vector<Barren> barren;
};

Memory& memory() {
    static Memory kept;
    return kept;
}

// One walk at a time in the process: a library whose dssi_descriptor fills its tables at the
// first call must not be asked from two threads at once. A walk runs at a host's scan only.
std::mutex& walking() {
    static std::mutex lock;
    return lock;
}

// The caller holds m.lock. Folders compare in order, because their order decides which synth gets
// a disputed id. keepOpen is left out, since it does not change which entries a walk finds.
bool sameWalk(const Memory& m, const W6_CatalogRequest& request) {
    return m.valid && m.idRule == request.idRule && m.folders == request.folders && m.exclusions == request.exclusions;
}

void remember(const W6_CatalogRequest& request, const std::vector<W6_CatalogEntry>& entries) {
    // Files are stamped before the lock is taken, so lookups do not wait for the file system.
    std::vector<FileStamp> stamps(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) stampOf(entries[k].library, &stamps[k]);
    Memory& m = memory();
    std::lock_guard<std::mutex> hold(m.lock);
    m.folders = request.folders;
    m.exclusions = request.exclusions;
    m.idRule = request.idRule;
    m.entries = entries;
    m.stamps = std::move(stamps);
    m.valid = true;
}

// The reasons a remembered barren library was left out, when its file is still the same.
bool rememberedBarren(const std::string& path, std::vector<W6_CatalogSkipped>& skipped) {
    FileStamp now;
    if (!stampOf(path, &now)) return false;
    Memory& m = memory();
    std::lock_guard<std::mutex> hold(m.lock);
    for (const Memory::Barren& b : m.barren) {
        if (b.library != path || !sameStamp(b.stamp, now)) continue;
        // The old reasons are appended again, so a walk that skips the load still reports the same
        // as one that made it.
        skipped.insert(skipped.end(), b.skipped.begin(), b.skipped.end());
        return true;
    }
    return false;
}

// Keeps the reasons from position first onward, which are this library's own. If skipped held 5
// before the library and it added 2, first is 5 and items 5 and 6 are copied.
void rememberBarren(const std::string& path, const std::vector<W6_CatalogSkipped>& skipped, size_t first) {
    Memory::Barren b{
        path, {}, std::vector<W6_CatalogSkipped>(skipped.begin() + static_cast<std::ptrdiff_t>(first), skipped.end())};
    // Without a stamp a later walk could not tell whether the file changed, so nothing is
    // remembered.
    if (!stampOf(path, &b.stamp)) return;
    Memory& m = memory();
    std::lock_guard<std::mutex> hold(m.lock);
    for (Memory::Barren& known : m.barren) {
        if (known.library != path) continue;
        // A changed file replaces its old record, which keeps one record per path.
        known = std::move(b);
        return;
    }
    // Bounded like a walk: a path of more libraries than that is cut anyway.
    if (m.barren.size() < W6_CATALOG_MAX_LIBRARIES) m.barren.push_back(std::move(b));
}

}   // namespace

std::vector<std::string> W6_DssiSearchPath() {
    std::string text;
    // A DSSI_PATH that is set replaces the default folders entirely, even when it is empty; the
    // result is then no folders at all.
    if (const char* variable = std::getenv("DSSI_PATH")) {
        text = variable;
    } else {
        const char* home = std::getenv("HOME");
        if (home != nullptr && home[0] != 0) text = std::string(home) + "/.dssi:";
        text += "/usr/local/lib/dssi:/usr/lib/dssi:/usr/lib/" W6_LIBRARY_ARCHITECTURE "/dssi";
    }
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t colon = text.find(':', start);
        const size_t end = colon == std::string::npos ? text.size() : colon;
        // Empty parts are dropped: "/a::/b" gives "/a" and "/b", and a trailing colon adds
        // nothing.
        if (end > start) folders.push_back(text.substr(start, end - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return folders;
}

// Keeps the order of the folders and sorts by name within each. That order matters to the walk,
// where the first synth to claim an id keeps it.
std::vector<std::string> W6_FindDssiLibraries(const std::vector<std::string>& folders) {
    std::vector<std::string> libraries;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& folder : folders) {
        DIR* directory = opendir(folder.c_str());
        if (directory == nullptr) continue;
        std::vector<std::string> paths;
        while (const dirent* entry = readdir(directory)) {
            if (!endsWithSo(entry->d_name)) continue;
            paths.push_back(joinPath(folder, entry->d_name));
        }
        closedir(directory);
        // readdir promises no order; sorting makes two walks of the same files settle ids the same
        // way.
        std::sort(paths.begin(), paths.end());
        for (const std::string& path : paths) {
            struct stat info {};
            if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            // A file reached twice, through a link or a folder listed twice, is kept only under
            // the first path that led to it.
            if (!seen.insert({info.st_dev, info.st_ino}).second) continue;
            libraries.push_back(path);
        }
    }
    return libraries;
}

bool W6_CatalogExclusionNames(const W6_CatalogExclusion& exclusion, const std::string& path, int32_t index) {
    // A negative exclusion index covers the whole library. Asked with index -1, only such
    // exclusions can match, which lets the walk test a library before loading it.
    if (exclusion.index >= 0 && exclusion.index != index) return false;
    // A name with a slash must equal the full path. One without matches in any folder, with or
    // without the suffix: "foo" and "foo.so" both match "/usr/lib/dssi/foo.so".
    if (exclusion.library.find('/') != std::string::npos) return exclusion.library == path;
    const std::string name = fileName(path);
    return exclusion.library == name || (endsWithSo(name) && exclusion.library + ".so" == name);
}

// Reads "library" or "library:index": "foo.so:3" gives index 3, "a:b.so" is a whole name with
// index -1, and "foo:" and ":3" are refused. The output is written only on success.
bool W6_ParseCatalogExclusion(const char* text, W6_CatalogExclusion* exclusion) {
    if (text == nullptr || exclusion == nullptr) return false;
    std::string library = text;
    int32_t index = -1;
    const size_t colon = library.find_last_of(':');
    if (colon != std::string::npos) {
        const std::string tail = library.substr(colon + 1);
        // At most nine digits are taken, so the largest index, 999999999, fits int32_t.
        const bool digits = !tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos;
        // Anything but digits after the last ':' belongs to the name (file names may hold one).
        if (tail.empty() || (digits && tail.size() > 9)) return false;
        if (digits) {
            index = static_cast<int32_t>(std::strtol(tail.c_str(), nullptr, 10));
            library.resize(colon);
        }
    }
    if (library.empty()) return false;
    exclusion->library = std::move(library);
    exclusion->index = index;
    return true;
}

W6_DssiCatalog::~W6_DssiCatalog() {
    release();
}

void W6_DssiCatalog::release() {
    // Each handle here was passed on by a walk with keepOpen and is closed once. Pointers into
    // these libraries must not be used afterwards.
    for (void* handle : kept) dlclose(handle);
    kept.clear();
}

void W6_DssiCatalog::walk(const W6_CatalogRequest& request) {
    // Held to the end of the walk, including the remembering, so the stored result is that of the
    // last walk to finish.
    std::lock_guard<std::mutex> one(walking());
    release();
    entries.clear();
    skipped.clear();
    auto skip = [this](const std::string& library, int32_t index, W6_CatalogSkip why, int32_t id = 0) {
        skipped.push_back(W6_CatalogSkipped{library, index, why, id});
    };
    std::vector<std::string> folders;
    for (const std::string& folder : request.folders) {
        if (folder[0] == '/')
            folders.push_back(folder);
        else
            skip(folder, -1, W6_CatalogSkip::relativeFolder);
    }
    // Ids taken so far across all libraries of this walk, not just the current one.
    std::set<int32_t> ids;
    uint32_t walked = 0;
    for (const std::string& path : W6_FindDssiLibraries(folders)) {
        // Without a rule no id can be made, so the walk ends before loading anything and leaves
        // the list empty.
        if (request.idRule == nullptr) break;
        // Excluded and skipped libraries count too. The first one past the limit is reported once
        // and stands for all that follow.
        if (walked++ == W6_CATALOG_MAX_LIBRARIES) {
            skip(path, -1, W6_CatalogSkip::tooMany);
            break;
        }
        if (excluded(request.exclusions, path, -1)) {
            skip(path, -1, W6_CatalogSkip::excluded);
            continue;
        }
        if (!trusted(path)) {
            skip(path, -1, W6_CatalogSkip::untrusted);
            continue;
        }
        if (rememberedBarren(path, skipped)) continue;
        // Marks where this library's reasons begin, so that only those are remembered if it proves
        // barren.
        const size_t skippedBefore = skipped.size();
        bool barren = true;   // loaded, and nothing in it can play
        W6_Library library;
        if (!library.load(path.c_str())) {
            // A failed load is not remembered as barren, so the next walk tries it again.
            skip(path, -1, skipOf(library.failure));
            continue;
        }
        auto function = reinterpret_cast<DSSI_Descriptor_Function>(library.getSymbol("dssi_descriptor"));
        // The descriptor loop then does not run and barren stays true, so the library is
        // remembered as having nothing to play.
        if (function == nullptr) skip(path, -1, W6_CatalogSkip::notDssi);
        bool listed = false;
        for (uint32_t index = 0; function != nullptr; ++index) {
            const DSSI_Descriptor* descriptor = function(index);
            if (descriptor == nullptr) break;
            const int32_t at = static_cast<int32_t>(index);
            // Checked after the descriptor was fetched, so a library with exactly the maximum
            // number is not reported. Clearing barren matters here: the descriptors beyond were
            // never looked at.
            if (index == W6_CATALOG_MAX_DESCRIPTORS) {
                skip(path, at, W6_CatalogSkip::tooMany);
                barren = false;
                break;
            }
            if (!W6_DssiCanPlay(descriptor)) {
                skip(path, at, W6_CatalogSkip::unplayable);
                continue;
            }
            barren = false;   // what happens to it next depends on the request or on other libraries
            if (excluded(request.exclusions, path, at)) {
                skip(path, at, W6_CatalogSkip::excluded);
                continue;
            }
            const LADSPA_Descriptor* ladspa = descriptor->LADSPA_Plugin;
            const int32_t id = request.idRule(ladspa->Label, ladspa->UniqueID);
            // Reached only by playable synths that are not excluded, so excluding one frees its id
            // for a later synth.
            if (!ids.insert(id).second) {
                skip(path, at, W6_CatalogSkip::sameId, id);
                continue;
            }
            W6_CatalogEntry entry;
            entry.library = path;
            entry.index = index;
            entry.id = id;
            // Label and name are copied while the library is still open; its own strings may
            // vanish once it is unloaded.
            entry.label = ladspa->Label != nullptr ? ladspa->Label : "";
            const char* name = ladspa->Name != nullptr && ladspa->Name[0] != 0 ? ladspa->Name : entry.label.c_str();
            copyName(entry.name, sizeof entry.name, name);
            entries.push_back(std::move(entry));
            listed = true;
        }
        // With keepOpen the handle passes to the catalog, which closes it in release. A library
        // that listed nothing is unloaded either way.
        if (listed && request.keepOpen)
            kept.push_back(library.handle);
        else
            library.unload();
        if (barren) rememberBarren(path, skipped, skippedBefore);
    }
    // The list is ordered by path, not by the search order that settled ids. With the default
    // path, a synth in /usr/local/lib/dssi wins an id over one in /usr/lib/dssi, yet is listed
    // after that folder's synths.
    std::sort(entries.begin(), entries.end(), [](const W6_CatalogEntry& a, const W6_CatalogEntry& b) {
        return a.library != b.library ? a.library < b.library : a.index < b.index;
    });
    remember(request, entries);
}

// The pointer leads into entries, so it is valid only until the next walk or the catalog's end. At
// most one entry can match, as a walk lists no id twice.
const W6_CatalogEntry* W6_DssiCatalog::find(int32_t id) const {
    for (const W6_CatalogEntry& entry : entries)
        if (entry.id == id) return &entry;
    return nullptr;
}

bool W6_FindCatalogEntry(const W6_CatalogRequest& request, int32_t id, W6_CatalogEntry* entry) {
    if (entry == nullptr || request.idRule == nullptr) return false;
    {
        // This block ends before the walk below starts: the walk takes the same lock to store its
        // result and would otherwise deadlock.
        Memory& m = memory();
        std::lock_guard<std::mutex> hold(m.lock);
        if (sameWalk(m, request)) {
            for (size_t k = 0; k < m.entries.size(); ++k) {
                if (m.entries[k].id != id) continue;
                FileStamp now;
                // A missing or changed file ends the search, and the fresh walk below decides.
                if (!stampOf(m.entries[k].library, &now) || !sameStamp(now, m.stamps[k])) break;
                *entry = m.entries[k];
                return true;
            }
        }
    }
    // Not remembered, or its file changed: the path as it is now decides.
    W6_CatalogRequest plain = request;
    // Only the copied entry is needed, so no library has to stay open after the walk.
    plain.keepOpen = false;
    W6_DssiCatalog catalog;
    catalog.walk(plain);
    const W6_CatalogEntry* found = catalog.find(id);
    if (found == nullptr) return false;
    *entry = *found;
    return true;
}

// Returns string literals, which the caller must not free; a value outside the cases gives "".
const char* W6_CatalogSkipText(W6_CatalogSkip why) {
    switch (why) {
    case W6_CatalogSkip::relativeFolder:
        return "not an absolute folder";
    case W6_CatalogSkip::untrusted:
        return "writable by every user or owned by another user";
    case W6_CatalogSkip::notAFile:
        return "not a file";
    case W6_CatalogSkip::damaged:
        return "damaged or cut short";
    case W6_CatalogSkip::refused:
        return "does not load";
    case W6_CatalogSkip::notDssi:
        return "not a DSSI library";
    case W6_CatalogSkip::unplayable:
        return "cannot be played (no run_synth, or ports that do not fit)";
    case W6_CatalogSkip::excluded:
        return "excluded";
    case W6_CatalogSkip::sameId:
        return "an earlier synth on the path has its id";
    case W6_CatalogSkip::tooMany:
        return "past the most the list takes";
    }
    return "";
}
