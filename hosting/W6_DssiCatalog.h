// The DSSI synths one module can play, found without playing any: every descriptor on the
// DSSI path that W6_DssiCanPlay accepts, with the name and the VST id a per-synth copy of it
// presents. A shell lists them to a host and finds the one a host asks for by its id.
// Every function here is [host] unless it says otherwise: a walk opens libraries and
// allocates. Of a library only dssi_descriptor is called (no DSSI call class: no synth is
// instantiated), and each library is opened once per walk, by W6_Library (its file checks,
// every symbol bound at once).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes of a listed name, terminator included: the host's buffer of effShellGetNextPlugin.
constexpr uint32_t W6_CATALOG_NAME_SIZE = 64;
// Descriptors read of one library (as w6wrap reads): more is taken as a library that never
// ends its list. Libraries walked: a folder of thousands of files is not a DSSI folder.
constexpr uint32_t W6_CATALOG_MAX_DESCRIPTORS = 1024;
constexpr uint32_t W6_CATALOG_MAX_LIBRARIES = 1024;

// [any] The folders of the DSSI path, in order: DSSI_PATH's entries when it is set (empty
// ones dropped), else HOME/.dssi (when HOME is set), /usr/local/lib/dssi, /usr/lib/dssi and
// the multiarch folder. w6wrap reads the same, so that a shell and `w6wrap make --all` see
// the same synths.
std::vector<std::string> W6_DssiSearchPath();

// Every "*.so" regular file directly in the folders (links followed): folder by folder, by
// name within one; a file met twice (another link to it, a folder listed twice) counts where
// it is met first. Nothing is opened.
std::vector<std::string> W6_FindDssiLibraries(const std::vector<std::string>& folders);

// How a descriptor's label and UniqueID become its VST id: the wrapper's rule
// (W6_DescriptorVstId), handed in because VST ids are not this layer's business.
using W6_CatalogIdRule = int32_t (*)(const char* label, uint64_t uniqueId);

// One synth of the list.
struct W6_CatalogEntry {
    std::string library;   // the path it was found at
    uint32_t index = 0;    // of its descriptor in the library
    int32_t id = 0;        // the id a per-synth copy of it has
    std::string label;
    // As a copy names it (the descriptor's Name; its Label when it has none), cut to the
    // buffer at a character boundary.
    char name[W6_CATALOG_NAME_SIZE] = {};
};

// Why something on the path is not in the list.
enum class W6_CatalogSkip : uint8_t {
    relativeFolder,   // a folder of the path that is not absolute: it would depend on the host's working folder
    untrusted,        // the file is writable by every user, or owned by a user other than us or root
    notAFile,         // W6_LoadFailure's reasons
    damaged,
    refused,
    notDssi,      // no dssi_descriptor
    unplayable,   // W6_DssiCanPlay refuses it
    excluded,     // by the caller's exclusions
    sameId,       // a synth listed before it on the path has its id (the same synth in two folders, or a clash)
    tooMany,      // past W6_CATALOG_MAX_LIBRARIES or W6_CATALOG_MAX_DESCRIPTORS
};

// One thing left out, in the walk's order.
struct W6_CatalogSkipped {
    std::string library;   // the library, or the folder (relativeFolder)
    int32_t index = -1;    // the descriptor; -1 for the whole library
    W6_CatalogSkip why = W6_CatalogSkip::refused;
    int32_t id = 0;   // sameId: the id
};

// A library, or one descriptor of it, to leave out. A library with a '/' is compared with the
// path a library was found at; one without, with its file name, ".so" optional.
struct W6_CatalogExclusion {
    std::string library;
    int32_t index = -1;   // -1: every descriptor
    bool operator==(const W6_CatalogExclusion&) const = default;
};

// [any] Whether exclusion names descriptor index of the library found at path (-1: the
// library itself, which only an exclusion of every descriptor names).
bool W6_CatalogExclusionNames(const W6_CatalogExclusion& exclusion, const std::string& path, int32_t index);

// [any] "LIBRARY[:INDEX]" into exclusion: an INDEX is the decimal digits (at most 9) after the
// last ':'; anything else there is part of LIBRARY. False for an empty LIBRARY, a ':' with
// nothing after it or an INDEX too long, exclusion then unchanged.
bool W6_ParseCatalogExclusion(const char* text, W6_CatalogExclusion* exclusion);

// What to walk.
struct W6_CatalogRequest {
    std::vector<std::string> folders;   // in order of precedence: the first to list an id keeps it
    std::vector<W6_CatalogExclusion> exclusions;
    W6_CatalogIdRule idRule = nullptr;   // null lists nothing
    // Keep the listed libraries open until release(): a host that scans a shell makes an
    // instance of each synth while the shell's instance is open, and each load is then only
    // a reference more.
    bool keepOpen = false;
    bool operator==(const W6_CatalogRequest&) const = default;
};

// The list of one walk.
class W6_DssiCatalog {
public:
    W6_DssiCatalog() = default;
    ~W6_DssiCatalog();
    W6_DssiCatalog(const W6_DssiCatalog&) = delete;
    W6_DssiCatalog& operator=(const W6_DssiCatalog&) = delete;

    // Walks the folders in order, library by library, descriptor by descriptor, and lists
    // each playable one under the id of request.idRule; a library that cannot be used is
    // skipped with its reason and changes nothing else. Replaces the previous list (and
    // releases what it kept open). Also the process's memory of the last walk that
    // W6_FindCatalogEntry looks in. Walks of several threads take turns. A library that
    // loaded with nothing to play is not loaded again while its file stays the same.
    void walk(const W6_CatalogRequest& request);
    // Closes the libraries keepOpen kept.
    void release();

    // The entry listed under id, or null.
    const W6_CatalogEntry* find(int32_t id) const;

    std::vector<W6_CatalogEntry> entries;     // by library path, then index: the same for the same files
    std::vector<W6_CatalogSkipped> skipped;   // in the walk's order

private:
    std::vector<void*> kept;   // loader handles kept open
};

// The synth listed under id by a walk of request, into entry. The process remembers its last
// walk: when id is in it and its library is still the same file (device, inode, size, time),
// that answers without opening anything; else a new walk does (and is remembered). False when
// no playable synth on the path has the id. Host threads may look up at once: the memory
// is guarded.
bool W6_FindCatalogEntry(const W6_CatalogRequest& request, int32_t id, W6_CatalogEntry* entry);

// [any] A short English text of why, for tools and names.
const char* W6_CatalogSkipText(W6_CatalogSkip why);
