#include "hosting/W6_DssiGui.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <lo/lo.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/W6_LateBound.h"
#include "support/W6_Text.h"

namespace {

// Outside the editor's table (below): a scan looks for the GUI program, and needs fstatat only
// where the file system gives no entry types; the display is asked for before any editor.
namespace late {
W6_LATE_BOUND(fstatat, -1)
W6_LATE_BOUND(getenv, nullptr)
}   // namespace late

// liblo, opened at the first editor: scans and playback never load it. It stays mapped
// for the life of the process, so no instance can find it gone under its feet.
struct W6_Liblo {
    // True only when every entry below was found; the other pointers may be called only after
    // checking it, since a failed lookup leaves the remaining ones null.
    bool ready;
    lo_address (*addressNew)(const char*, const char*);
    void (*addressFree)(lo_address);
    lo_message (*messageNew)();
    void (*messageFree)(lo_message);
    int (*addInt32)(lo_message, int32_t);
    int (*addFloat)(lo_message, float);
    int (*addString)(lo_message, const char*);
    int (*sendMessage)(lo_address, const char*, lo_message);
    lo_message (*deserialise)(void*, size_t, int*);
    char* (*getPath)(void*, ssize_t);
    char* (*getTypes)(lo_message);
    int (*getArgc)(lo_message);
    lo_arg** (*getArgv)(lo_message);
    char* (*urlProtocol)(const char*);
    char* (*urlHostname)(const char*);
    char* (*urlPort)(const char*);
    char* (*urlPath)(const char*);
};

// T is deduced from the slot, so each symbol is cast to exactly the type its table field declares.
// Returning whether it was found lets the callers chain lookups with && and stop at the first
// missing name.
template <typename T>
bool lookUp(void* library, const char* name, T* slot) {
    *slot = reinterpret_cast<T>(dlsym(library, name));
    return *slot != nullptr;
}

// The local static is filled once, on the first call, even when several threads arrive together. A
// failure is remembered as well: if the library or one symbol is missing, later calls return the
// same table with ready false and do not try again.
const W6_Liblo& liblo() {
    static const W6_Liblo table = [] {
        W6_Liblo t{};
        void* library = dlopen("liblo.so.7", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (library == nullptr) return t;
        t.ready =
            lookUp(library, "lo_address_new", &t.addressNew) && lookUp(library, "lo_address_free", &t.addressFree) &&
            lookUp(library, "lo_message_new", &t.messageNew) && lookUp(library, "lo_message_free", &t.messageFree) &&
            lookUp(library, "lo_message_add_int32", &t.addInt32) &&
            lookUp(library, "lo_message_add_float", &t.addFloat) &&
            lookUp(library, "lo_message_add_string", &t.addString) &&
            lookUp(library, "lo_send_message", &t.sendMessage) &&
            lookUp(library, "lo_message_deserialise", &t.deserialise) && lookUp(library, "lo_get_path", &t.getPath) &&
            lookUp(library, "lo_message_get_types", &t.getTypes) &&
            lookUp(library, "lo_message_get_argc", &t.getArgc) && lookUp(library, "lo_message_get_argv", &t.getArgv) &&
            lookUp(library, "lo_url_get_protocol", &t.urlProtocol) &&
            lookUp(library, "lo_url_get_hostname", &t.urlHostname) && lookUp(library, "lo_url_get_port", &t.urlPort) &&
            lookUp(library, "lo_url_get_path", &t.urlPath);
        return t;
    }();
    return table;
}

// What of the C library only an open editor calls, looked up at the first open: the loader
// would resolve each of them at every load of the module, and a host's scan loads it often
// and never opens an editor.
struct W6_GuiLibc {
    bool ready;
    decltype(&::getrandom) getrandom;
    decltype(&::getsockname) getsockname;
    decltype(&::inet_pton) inet_pton;
    decltype(&::gethostname) gethostname;
    decltype(&::posix_spawn) posix_spawn;
    decltype(&::posix_spawn_file_actions_init) posix_spawn_file_actions_init;
    decltype(&::posix_spawn_file_actions_destroy) posix_spawn_file_actions_destroy;
    decltype(&::posix_spawn_file_actions_addopen) posix_spawn_file_actions_addopen;
    decltype(&::posix_spawn_file_actions_adddup2) posix_spawn_file_actions_adddup2;
    decltype(&::posix_spawn_file_actions_addclosefrom_np) posix_spawn_file_actions_addclosefrom_np;
    decltype(&::posix_spawnattr_init) posix_spawnattr_init;
    decltype(&::posix_spawnattr_destroy) posix_spawnattr_destroy;
    decltype(&::posix_spawnattr_setsigmask) posix_spawnattr_setsigmask;
    decltype(&::posix_spawnattr_setsigdefault) posix_spawnattr_setsigdefault;
    decltype(&::posix_spawnattr_setflags) posix_spawnattr_setflags;
    decltype(&::posix_spawnattr_setpgroup) posix_spawnattr_setpgroup;
    decltype(&::sigemptyset) sigemptyset;
    decltype(&::sigfillset) sigfillset;
    decltype(&::waitpid) waitpid;
    decltype(&::waitid) waitid;
    decltype(&::kill) kill;
    decltype(&::poll) poll;
    decltype(&::recvfrom) recvfrom;
    decltype(&::socket) socket;
    decltype(&::pipe2) pipe2;
    decltype(&::readlinkat) readlinkat;
    decltype(&::geteuid) geteuid;
    decltype(&::bind) bind;
    decltype(&::pthread_create) pthread_create;
    decltype(&::pthread_join) pthread_join;
    decltype(&::nanosleep) nanosleep;
    char*** environ;
};

const W6_GuiLibc& libc() {
    static const W6_GuiLibc table = [] {
        W6_GuiLibc t{};
        t.ready =
            lookUp(RTLD_DEFAULT, "getrandom", &t.getrandom) && lookUp(RTLD_DEFAULT, "getsockname", &t.getsockname) &&
            lookUp(RTLD_DEFAULT, "inet_pton", &t.inet_pton) && lookUp(RTLD_DEFAULT, "gethostname", &t.gethostname) &&
            lookUp(RTLD_DEFAULT, "posix_spawn", &t.posix_spawn) &&
            lookUp(RTLD_DEFAULT, "posix_spawn_file_actions_init", &t.posix_spawn_file_actions_init) &&
            lookUp(RTLD_DEFAULT, "posix_spawn_file_actions_destroy", &t.posix_spawn_file_actions_destroy) &&
            lookUp(RTLD_DEFAULT, "posix_spawn_file_actions_addopen", &t.posix_spawn_file_actions_addopen) &&
            lookUp(RTLD_DEFAULT, "posix_spawn_file_actions_adddup2", &t.posix_spawn_file_actions_adddup2) &&
            lookUp(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np",
                   &t.posix_spawn_file_actions_addclosefrom_np) &&
            lookUp(RTLD_DEFAULT, "posix_spawnattr_init", &t.posix_spawnattr_init) &&
            lookUp(RTLD_DEFAULT, "posix_spawnattr_destroy", &t.posix_spawnattr_destroy) &&
            lookUp(RTLD_DEFAULT, "posix_spawnattr_setsigmask", &t.posix_spawnattr_setsigmask) &&
            lookUp(RTLD_DEFAULT, "posix_spawnattr_setsigdefault", &t.posix_spawnattr_setsigdefault) &&
            lookUp(RTLD_DEFAULT, "posix_spawnattr_setflags", &t.posix_spawnattr_setflags) &&
            lookUp(RTLD_DEFAULT, "posix_spawnattr_setpgroup", &t.posix_spawnattr_setpgroup) &&
            lookUp(RTLD_DEFAULT, "sigemptyset", &t.sigemptyset) && lookUp(RTLD_DEFAULT, "sigfillset", &t.sigfillset) &&
            lookUp(RTLD_DEFAULT, "waitpid", &t.waitpid) && lookUp(RTLD_DEFAULT, "waitid", &t.waitid) &&
            lookUp(RTLD_DEFAULT, "kill", &t.kill) && lookUp(RTLD_DEFAULT, "poll", &t.poll) &&
            lookUp(RTLD_DEFAULT, "recvfrom", &t.recvfrom) && lookUp(RTLD_DEFAULT, "socket", &t.socket) &&
            lookUp(RTLD_DEFAULT, "pipe2", &t.pipe2) && lookUp(RTLD_DEFAULT, "readlinkat", &t.readlinkat) &&
            lookUp(RTLD_DEFAULT, "geteuid", &t.geteuid) && lookUp(RTLD_DEFAULT, "bind", &t.bind) &&
            lookUp(RTLD_DEFAULT, "pthread_create", &t.pthread_create) &&
            lookUp(RTLD_DEFAULT, "pthread_join", &t.pthread_join) && lookUp(RTLD_DEFAULT, "nanosleep", &t.nanosleep) &&
            lookUp(RTLD_DEFAULT, "environ", &t.environ);
        return t;
    }();
    return table;
}

// Suffixes a GUI program may have, best first; any other comes after these.
const char* const W6_GUI_SUFFIXES[] = {"gtk", "qt"};
// Doubles as the length of the array above, since suffixRank uses it as the loop bound; adding a
// suffix there means raising this number too. It must also stay below 10, the step W6_FindDssiGui
// puts between label matches and library matches.
constexpr int W6_GUI_OTHER_SUFFIX = 2;

// The rank is the index in the list, so gtk gives 0, qt gives 1 and any other suffix gives 2.
int suffixRank(const char* suffix) {
    for (int i = 0; i < W6_GUI_OTHER_SUFFIX; ++i)
        if (std::strcmp(suffix, W6_GUI_SUFFIXES[i]) == 0) return i;
    return W6_GUI_OTHER_SUFFIX;
}

// The part of name after prefix and '_', or null.
const char* suffixAfter(const char* name, const char* prefix) {
    size_t n = std::strlen(prefix);
    // An empty prefix is refused, or every name starting with '_' would match. With prefix "foo",
    // "foo_gtk" gives "gtk", while "foobar_gtk" and "foo_" give null. Only the text straight after
    // the prefix is split off, so "foo_bar_qt" gives "bar_qt", which ranks as an other suffix.
    if (n == 0 || std::strncmp(name, prefix, n) != 0 || name[n] != '_' || name[n + 1] == 0) return nullptr;
    return name + n + 1;
}

// Uses the monotonic clock, so setting the system time neither stretches nor cuts short the waits
// and intervals measured with it. The value only has meaning as a difference from another call.
int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleepMs(int ms) {
    // nanosleep needs the nanosecond part below one second, hence the split: 1500 ms becomes 1 s
    // and 500000000 ns. A signal may end the sleep early, which does no harm because the callers
    // loop on a condition and a deadline.
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    libc().nanosleep(&t, nullptr);   // only while a GUI the table started runs
}

// A path a GUI may give for itself: printable, no OSC pattern characters.
bool plainOscPath(const char* path) {
    // The path must be absolute, because the method names sent later are appended to it to form
    // the full OSC address.
    if (path == nullptr || path[0] != '/') return false;
    size_t n = 0;
    for (const char* p = path; *p != 0; ++p, ++n) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The bounds refuse spaces, control characters and every byte from 0x7F up. n is the index
        // of the current character, so a path of 256 characters passes and one of 257 fails.
        if (c <= ' ' || c >= 0x7F || std::memchr("#*,?[]{}", c, 8) != nullptr || n > 255) return false;
    }
    return true;
}

// Accepts 1 to 65535 in decimal digits only and writes the number back out normalised, so "00080"
// becomes "80". Callers use the rewritten text, not what the GUI sent.
bool portNumber(const char* text, char* out, size_t size) {
    // Five digits at most keeps the sum at or below 99999, so it cannot overflow before the range
    // check.
    if (text == nullptr || text[0] == 0 || std::strlen(text) > 5) return false;
    long value = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535) return false;
    std::snprintf(out, size, "%ld", value);
    return true;
}

// liblo hands out arguments where they lie in the datagram: four-byte aligned, not as a
// lo_arg must be. They are read byte-wise.
int32_t intArg(lo_arg* const* argv, int k) {
    int32_t value = 0;
    std::memcpy(&value, argv[k], sizeof value);
    return value;
}
float floatArg(lo_arg* const* argv, int k) {
    float value = 0;
    std::memcpy(&value, argv[k], sizeof value);
    return value;
}
// Returns a pointer into the message's own storage, so the text has to be used or copied before
// the message is freed.
const char* textArg(lo_arg* const* argv, int k) {
    return reinterpret_cast<const char*>(argv[k]);
}

// Calls take(entry) for each entry of the directory open at fd, read straight into the stack
// with nothing allocated.
template <typename F>
void eachEntry(int fd, F take) {
    alignas(dirent64) char records[4096];
    ssize_t got;
    while ((got = getdents64(fd, records, sizeof records)) > 0) {
        for (size_t at = 0; at + offsetof(dirent64, d_name) < static_cast<size_t>(got);) {
            const auto* entry = reinterpret_cast<const dirent64*>(records + at);
            if (entry->d_reclen == 0 || at + entry->d_reclen > static_cast<size_t>(got)) break;
            at += entry->d_reclen;
            take(entry);
        }
    }
}

// Calls take(begin, end) for each line of the file at path, read in pieces that fit the stack
// (a table of sockets may be long). False when it cannot be read.
template <typename F>
bool eachLine(const char* path, F take) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    size_t kept = 0;
    for (;;) {
        ssize_t got = read(fd, buffer + kept, sizeof buffer - kept);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t filled = kept + static_cast<size_t>(got);
        size_t start = 0;
        for (size_t i = 0; i < filled; ++i) {
            if (buffer[i] != '\n') continue;
            take(buffer + start, buffer + i);
            start = i + 1;
        }
        kept = filled - start;
        if (kept == sizeof buffer) kept = 0;   // a line longer than that is none of ours
        std::memmove(buffer, buffer + start, kept);
    }
    ::close(fd);
    return true;
}

// Fields of a line of /proc/net/udp or udp6, split at blanks; false past the end.
bool nextField(const char*& at, const char* end, const char** field, const char** fieldEnd) {
    while (at < end && *at == ' ') ++at;
    if (at == end) return false;
    *field = at;
    while (at < end && *at != ' ') ++at;
    *fieldEnd = at;
    return true;
}

bool hexWord(const char* p, const char* end, uint32_t* out) {
    if (end - p != 8) return false;
    uint32_t value = 0;
    for (; p < end; ++p) {
        int digit = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
}

bool decimal(const char* p, const char* end, uint64_t* out) {
    if (p == end || end - p > 19) return false;
    uint64_t value = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    *out = value;
    return true;
}

// The sockets that may send from one address and port, as the tables list them.
struct W6_SenderSockets {
    uint32_t address;   // network byte order
    uint16_t port;
    uint32_t user;
    bool foreign;   // one is another user's, or more than inodes holds, or a line made no sense
    uint32_t count;
    uint64_t inodes[4];

    // A table line: "  12: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000  0 45678 ..."
    // The kernel prints each 32-bit word of an address as the number the machine reads from
    // its bytes, so a word compares with the address as it lies in memory.
    void take(const char* line, const char* end, bool v6) {
        const char* field = nullptr;
        const char* fieldEnd = nullptr;
        if (!nextField(line, end, &field, &fieldEnd) || fieldEnd[-1] != ':') return;   // the header
        if (!nextField(line, end, &field, &fieldEnd)) return;
        const char* colon = static_cast<const char*>(std::memchr(field, ':', static_cast<size_t>(fieldEnd - field)));
        uint32_t portWord = 0;
        if (colon == nullptr || fieldEnd - colon != 5) return;
        char padded[8] = {'0', '0', '0', '0'};
        std::memcpy(padded + 4, colon + 1, 4);
        if (!hexWord(padded, padded + 8, &portWord) || portWord != port) return;
        uint32_t words[4] = {};
        int count = v6 ? 4 : 1;
        if (colon - field != 8 * count) {
            foreign = true;
            return;
        }
        for (int k = 0; k < count; ++k) {
            if (!hexWord(field + 8 * k, field + 8 * k + 8, &words[k])) {
                foreign = true;
                return;
            }
        }
        bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
        bool same = !v6 ? words[0] == address
                        : words[0] == 0 && words[1] == 0 && words[2] == mappedWord() && words[3] == address;
        if (!any && !same) return;
        // rem_address, st, tx:rx, tr:when, retrnsmt, then uid, timeout, inode.
        for (int skip = 0; skip < 5; ++skip)
            if (!nextField(line, end, &field, &fieldEnd)) {
                foreign = true;
                return;
            }
        uint64_t uid = 0;
        uint64_t inode = 0;
        if (!nextField(line, end, &field, &fieldEnd) || !decimal(field, fieldEnd, &uid) || uid != user ||
            !nextField(line, end, &field, &fieldEnd) || !nextField(line, end, &field, &fieldEnd) ||
            !decimal(field, fieldEnd, &inode) || this->count == 4) {
            foreign = true;
            return;
        }
        inodes[this->count++] = inode;
    }
    // ::ffff:0:0/96's third word, IPv4 addresses as IPv6 ones.
    static uint32_t mappedWord() {
        const uint8_t bytes[4] = {0, 0, 0xFF, 0xFF};
        uint32_t word = 0;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
};

}   // namespace

bool W6_SocketOfProcess(uint32_t address, uint16_t port, pid_t pid) {
    const W6_GuiLibc& sys = libc();
    if (!sys.ready || pid <= 0) return false;
    W6_SenderSockets sockets{address, port, static_cast<uint32_t>(sys.geteuid()), false, 0, {}};
    if (!eachLine("/proc/net/udp", [&](const char* b, const char* e) { sockets.take(b, e, false); })) return false;
    // Without IPv6 there is no such table, and no socket of it.
    eachLine("/proc/net/udp6", [&](const char* b, const char* e) { sockets.take(b, e, true); });
    if (sockets.foreign || sockets.count == 0) return false;
    char folder[32];
    std::snprintf(folder, sizeof folder, "/proc/%d/fd", static_cast<int>(pid));
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    uint32_t held = 0;   // a bit for each of sockets.inodes the process holds
    eachEntry(fd, [&](const dirent64* entry) {
        char target[64];
        ssize_t length = sys.readlinkat(fd, entry->d_name, target, sizeof target - 1);
        if (length <= 9 || std::memcmp(target, "socket:[", 8) != 0 || target[length - 1] != ']') return;
        uint64_t inode = 0;
        if (!decimal(target + 8, target + length - 1, &inode)) return;
        for (uint32_t k = 0; k < sockets.count; ++k)
            if (sockets.inodes[k] == inode) held |= 1u << k;
    });
    ::close(fd);
    return held == (1u << sockets.count) - 1;
}

bool W6_FindDssiGui(const char* libraryPath, const char* label, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) return false;
    out[0] = 0;
    if (libraryPath == nullptr || label == nullptr) return false;
    // <folder>/<name>.so -> <folder>/<name>/
    const char* slash = std::strrchr(libraryPath, '/');
    const char* file = slash != nullptr ? slash + 1 : libraryPath;
    size_t fileLength = std::strlen(file);
    size_t stem = fileLength > 3 && std::strcmp(file + fileLength - 3, ".so") == 0 ? fileLength - 3 : fileLength;
    if (stem == 0) return false;
    const size_t prefix = static_cast<size_t>(file - libraryPath) + stem;
    char folder[W6_GUI_PATH_SIZE];
    if (prefix + 1 >= sizeof folder) return false;
    std::memcpy(folder, libraryPath, prefix);
    folder[prefix] = '/';
    folder[prefix + 1] = 0;
    char libraryName[256];
    if (stem >= sizeof libraryName) return false;
    std::memcpy(libraryName, file, stem);
    libraryName[stem] = 0;

    // Hosts create an instance for every scan: the folder is read straight into the stack,
    // with nothing allocated or formatted.
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int bestRank = -1;
    char best[256] = {};
    eachEntry(fd, [&](const dirent64* entry) {
        const char* name = entry->d_name;
        if (strnlen(name, entry->d_reclen - offsetof(dirent64, d_name)) >= sizeof best) return;
        const char* suffix = suffixAfter(name, label);
        bool ownLabel = suffix != nullptr;
        if (suffix == nullptr) suffix = suffixAfter(name, libraryName);
        if (suffix == nullptr) return;
        // Lower is better: the label's own first, then by suffix, ties by name.
        int rank = (ownLabel ? 0 : 10) + suffixRank(suffix);
        if (bestRank >= 0 && (rank > bestRank || (rank == bestRank && std::strcmp(name, best) > 0))) return;
        // A regular file (never a link) that may be run; the entry's type spares a stat
        // where the file system gives it.
        if (entry->d_type != DT_REG) {
            if (entry->d_type != DT_UNKNOWN) return;
            struct stat info {};
            if (late::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return;
        }
        if (faccessat(fd, name, X_OK, AT_EACCESS) != 0) return;
        bestRank = rank;
        W6_CopyText(best, name, sizeof best - 1);
    });
    close(fd);
    if (bestRank < 0) return false;
    const size_t bestLength = std::strlen(best);
    if (prefix + 1 + bestLength >= outSize) return false;
    std::memcpy(out, folder, prefix + 1);
    std::memcpy(out + prefix + 1, best, bestLength + 1);
    return true;
}

// An empty DISPLAY counts the same as an unset one.
bool W6_DisplayAvailable() {
    const char* display = late::getenv("DISPLAY");
    return display != nullptr && display[0] != 0;
}

bool W6_GuiHostIsLocal(const char* host) {
    if (host == nullptr || host[0] == 0) return false;
    // These spellings are settled by plain comparison, before the C library table is needed.
    if (std::strcmp(host, "localhost") == 0 || std::strcmp(host, "::1") == 0 || std::strcmp(host, "[::1]") == 0)
        return true;
    const W6_GuiLibc& sys = libc();
    if (!sys.ready) return false;
    in_addr v4{};
    if (sys.inet_pton(AF_INET, host, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    // Zeroed and filled to one byte less than its size, so the name is terminated even if
    // gethostname had to cut it.
    char own[256] = {};
    if (sys.gethostname(own, sizeof own - 1) != 0 || own[0] == 0) return false;
    size_t n = std::strlen(own);
    // liblo writes the machine's name, or its name with the domain; either way the
    // messages go to the loopback address, never to what the name might resolve to.
    return std::strncmp(host, own, n) == 0 && (host[n] == 0 || host[n] == '.');
}

// ---------------------------------------------------------------------------------------

W6_DssiGui::W6_DssiGui()
    : client(nullptr),
      socketFd(-1),
      thread{},
      threadRunning(false),
      stopping(false),
      wantVisible(false),
      raisePending(false),
      guiConnected(false),
      guiVisible(false),
      startFailed(false),
      ownUrl{},
      basePath{},
      guiAddress(nullptr),
      known{},
      outputPorts(nullptr),
      outputValues(nullptr),
      outputCount(0),
      knownOutputs{},
      knownSerial(0),
      knownRate(0),
      knownBank(0),
      knownProgram(0),
      knowsProgram(false),
      peerPid(0),
      peerPorts{},
      peerCount(0),
      strangers{},
      strangerNext(0),
      lookupsLeft(W6_GUI_LOOKUPS_PER_SCAN),
      child(0),
      guiPid(0),
      hostEnd(-1),
      spawnCount(0),
      addressSpawn(0),
      programWaiting(false),
      waitingBank(0),
      waitingProgram(0),
      configureWaitingBytes(0),
      guiKeys(0),
      midiSlots{},
      midiRead(0),
      midiWrite(0),
      midiSignal(nullptr),
      midiSignalBit(0) {}

// May block for as long as close does: through both grace periods and then until the killed child
// has been reaped.
W6_DssiGui::~W6_DssiGui() {
    close();
}

// Opens the socket and starts the thread, or does nothing if the socket is already open, so show
// may call it every time. A failure leaves socketFd at -1, and the next show starts afresh with a
// new path and port.
bool W6_DssiGui::startChannel() {
    if (socketFd >= 0) return true;
    const W6_GuiLibc& sys = libc();
    if (!liblo().ready || !sys.ready) return false;
    // The path is the secret that lets only the GUI we start address this instance.
    uint8_t secret[16];
    if (sys.getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret)) return false;
    int fd = sys.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, so several instances can run at once; getsockname
    // then reads back the chosen port for the URL.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (sys.bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        sys.getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    int at = std::snprintf(basePath, sizeof basePath, "/w6dssi/");
    // Two hexadecimal digits per byte, so the 16 bytes add 32 characters to the prefix. at moves
    // along with each write.
    for (uint8_t byte : secret) at += std::snprintf(basePath + at, sizeof basePath - at, "%02x", byte);
    std::snprintf(ownUrl, sizeof ownUrl, "osc.udp://127.0.0.1:%u%s", ntohs(address.sin_port), basePath);
    // Everything the thread reads, this buffer and socketFd included, is set before
    // pthread_create, which makes those writes visible to the new thread.
    datagram.assign(W6_GUI_DATAGRAM_BYTES, 0);
    socketFd = fd;
    stopping.store(false, std::memory_order_relaxed);
    if (sys.pthread_create(&thread, nullptr, runChannel, this) != 0) {
        ::close(socketFd);
        socketFd = -1;
        return false;
    }
    threadRunning = true;
    return true;
}

// Returns once the thread has ended. The thread looks at the flag once per pass, so this can take
// one poll timeout plus the work in hand. It must not be called with the lock held, since the
// thread takes the lock during its pass and the join would never finish.
void W6_DssiGui::stopChannel() {
    stopping.store(true, std::memory_order_relaxed);
    if (!threadRunning) return;
    libc().pthread_join(thread, nullptr);   // made when the thread was
    threadRunning = false;
}

void* W6_DssiGui::runChannel(void* gui) {
    // Nothing thrown may end the host's process: the channel ends instead.
    try {
        static_cast<W6_DssiGui*>(gui)->run();
    } catch (...) {
    }
    return nullptr;
}

// The GUI never outlives the host, however the host ends (a crash, SIGKILL): the shell that
// starts it leaves a watcher in the GUI's process group, then becomes the GUI (same pid). The
// watcher reads the one pipe whose write end only the host holds (close-on-exec, so nothing
// else the host starts keeps it); the end of the host's process closes it, and the watcher
// then kills the whole group. A parent-death signal would end the GUI alone, and only follows
// the thread that forked. $0 names the watcher; "$@" is the GUI's command line.
constexpr char W6_GUI_WATCHED_START[] = "(read -r gone <&3; kill -KILL 0) & exec \"$@\" 3<&-";
constexpr int W6_GUI_WATCH_FD = 3;

bool W6_DssiGui::spawn(const char* program, const char* libraryPath, const char* label, const char* name) {
    char* argv[] = {const_cast<char*>("/bin/sh"),
                    const_cast<char*>("-c"),
                    const_cast<char*>(W6_GUI_WATCHED_START),
                    const_cast<char*>("w6dssi-gui-watch"),
                    const_cast<char*>(program),
                    ownUrl,
                    const_cast<char*>(libraryPath),
                    const_cast<char*>(label),
                    const_cast<char*>(name),
                    nullptr};
    const W6_GuiLibc& sys = libc();
    // The shell would start even where the program cannot: that start has failed.
    if (!sys.ready || faccessat(AT_FDCWD, program, X_OK, AT_EACCESS) != 0) return false;
    int watch[2];
    if (sys.pipe2(watch, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    if (sys.posix_spawn_file_actions_init(&files) != 0) {
        ::close(watch[0]);
        ::close(watch[1]);
        return false;
    }
    if (sys.posix_spawnattr_init(&attributes) != 0) {
        sys.posix_spawn_file_actions_destroy(&files);
        ::close(watch[0]);
        ::close(watch[1]);
        return false;
    }
    // First: a host that closed its standard descriptors may have got the pipe as one of them.
    sys.posix_spawn_file_actions_adddup2(&files, watch[0], W6_GUI_WATCH_FD);
    // The GUI gets no input and writes into none of the host's output: some hosts speak a
    // protocol on stdout, and a process the GUI leaves behind would hold a pipe that reads the
    // host's stderr open for as long as it lives. None of the host's descriptors leak into it,
    // and it starts with default signal handling whatever the host set for itself.
    sys.posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    sys.posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    sys.posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    sys.posix_spawn_file_actions_addclosefrom_np(&files, W6_GUI_WATCH_FD + 1);
    sigset_t none;
    sigset_t all;
    sys.sigemptyset(&none);
    sys.sigfillset(&all);
    sys.posix_spawnattr_setsigmask(&attributes, &none);
    sys.posix_spawnattr_setsigdefault(&attributes, &all);
    // A process group of its own: whatever the GUI starts is ended with it (and a terminal's
    // ^C to the host does not reach it).
    sys.posix_spawnattr_setpgroup(&attributes, 0);
    sys.posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int result = sys.posix_spawn(&pid, argv[0], &files, &attributes, argv, *sys.environ);
    sys.posix_spawnattr_destroy(&attributes);
    sys.posix_spawn_file_actions_destroy(&files);
    ::close(watch[0]);
    if (result != 0) {
        ::close(watch[1]);
        return false;
    }
    child = pid;
    guiPid.store(pid, std::memory_order_relaxed);
    hostEnd = watch[1];
    ++spawnCount;
    return true;
}

// Starts the GUI, or raises it if it is already running. The program path must be absolute, and
// null texts are passed on as empty strings.
bool W6_DssiGui::show(W6_DssiGuiClient* owner, const char* program, const char* libraryPath, const char* label,
                      const char* name) {
    if (owner == nullptr || program == nullptr || program[0] != '/') return false;
    // Fixed before the channel's thread starts, which reads it.
    if (socketFd < 0) client = owner;
    // Set first and cleared only at the end, so each early return below leaves the failure
    // recorded.
    startFailed = true;
    if (!startChannel()) return false;
    // Before the start: a GUI asks for its state at once, and is shown in the answer.
    wantVisible.store(true, std::memory_order_relaxed);
    raisePending.store(true, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Collects a child that has already exited, so child becomes 0 and a new one is started.
        // Without this an editor closed by its user could not be opened again until the thread had
        // noticed.
        reap(WNOHANG);
        if (child == 0 && !spawn(program, libraryPath != nullptr ? libraryPath : "", label != nullptr ? label : "",
                                 name != nullptr ? name : ""))
            return false;
    }
    startFailed = false;
    return true;
}

// Must be called before show: once the socket is open the call is ignored. The arrays are kept by
// pointer, not copied, so they have to outlive the channel. Either pointer being null turns output
// following off, and a count above W6_GUI_MAX_CONTROLS is cut to it.
void W6_DssiGui::followOutputs(const uint32_t* ports, const float* values, uint32_t count) {
    if (socketFd >= 0) return;   // the channel's thread reads them
    bool given = ports != nullptr && values != nullptr;
    outputPorts = given ? ports : nullptr;
    outputValues = given ? values : nullptr;
    outputCount = given ? (count < W6_GUI_MAX_CONTROLS ? count : W6_GUI_MAX_CONTROLS) : 0;
}

// The word is kept by pointer and must outlive the channel; queueMidi sets the bit in it after
// each stored event.
void W6_DssiGui::signalMidi(std::atomic<uint32_t>* word, uint32_t bit) {
    if (socketFd >= 0) return;   // the channel's thread uses them
    midiSignal = word;
    midiSignalBit = bit;
}

// Only records the wish; the next scan sends the message, so the process keeps running and its
// state stays current.
void W6_DssiGui::hide() {
    wantVisible.store(false, std::memory_order_relaxed);
}

// With the lock held. True when the child has gone (or was never there). A GUI that has
// ended is looked at before it is reaped: as long as it is a zombie its pid stays its process
// group's id, so the processes it left in the group are ended then, and no other process can
// have taken the id. A host that ignores SIGCHLD, or reaps every child itself, leaves nothing
// to wait for: ECHILD counts as gone, and such a pid (or group) is never signalled again.
bool W6_DssiGui::reap(int options) {
    if (child == 0) return true;
    const W6_GuiLibc& sys = libc();
    siginfo_t info{};
    int result = sys.waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | (options & WNOHANG));
    if (result < 0 && errno == EINTR) return false;
    if (result == 0 && info.si_pid == 0) return false;   // runs
    if (result == 0) {
        sys.kill(-child, SIGKILL);
        int status = 0;
        while (sys.waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    child = 0;
    guiPid.store(0, std::memory_order_relaxed);
    if (hostEnd >= 0) ::close(hostEnd);
    hostEnd = -1;
    return true;
}

// With the lock held: sig to the GUI and every process of its group (the GUI itself too, in
// case it left the group).
void W6_DssiGui::signalGui(int sig) {
    if (child == 0) return;
    libc().kill(-child, sig);
    libc().kill(child, sig);
}

bool W6_DssiGui::running() {
    std::lock_guard<std::mutex> guard(lock);
    return !reap(WNOHANG);
}

pid_t W6_DssiGui::pid() {
    std::lock_guard<std::mutex> guard(lock);
    return child;
}

void W6_DssiGui::close() {
    stopChannel();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (child != 0 && guiAddress != nullptr) send("/quit", "");
        int64_t until = nowMs() + W6_GUI_QUIT_WAIT_MS;
        while (!reap(WNOHANG) && nowMs() < until) sleepMs(5);
        if (child != 0) {
            signalGui(SIGTERM);
            until = nowMs() + W6_GUI_TERM_WAIT_MS;
            while (!reap(WNOHANG) && nowMs() < until) sleepMs(5);
        }
        if (child != 0) {
            signalGui(SIGKILL);
            while (!reap(0)) {
            }
        }
        programWaiting = false;
        configureRequests.clear();
        configureWaitingBytes = 0;
    }
    forgetGui();
    if (socketFd >= 0) ::close(socketFd);
    socketFd = -1;
    wantVisible.store(false, std::memory_order_relaxed);
}

// Drops the address and everything that held only for that GUI. It takes no lock itself, because
// run calls it with the lock held; it may run only on the channel thread or after that thread has
// been joined.
void W6_DssiGui::forgetGui() {
    if (guiAddress != nullptr) liblo().addressFree(static_cast<lo_address>(guiAddress));
    guiAddress = nullptr;
    guiPath.clear();
    guiVisible = false;
    knowsProgram = false;
    guiConnected.store(false, std::memory_order_relaxed);
}

bool W6_DssiGui::takeProgram(uint32_t* bank, uint32_t* program) {
    std::lock_guard<std::mutex> guard(lock);
    if (!programWaiting) return false;
    *bank = waitingBank;
    *program = waitingProgram;
    programWaiting = false;
    return true;
}

bool W6_DssiGui::takeConfigure(std::string* key, std::string* value) {
    std::lock_guard<std::mutex> guard(lock);
    if (configureRequests.empty()) return false;
    *key = std::move(configureRequests.front().first);
    *value = std::move(configureRequests.front().second);
    configureRequests.erase(configureRequests.begin());
    configureWaitingBytes -= key->size() + value->size();
    return true;
}

void W6_DssiGui::noteConfigure(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return;
    std::lock_guard<std::mutex> guard(lock);
    bool known = false;
    for (auto& pair : configurePairs) {
        if (pair.first != key) continue;
        if (pair.second == value) return;
        pair.second = value;
        known = true;
        break;
    }
    if (!known) configurePairs.emplace_back(key, value);
    // One a key waits to be sent, the newest value: a host that changes a pair at every idle
    // between two scans queues no more.
    for (auto& pair : configureToSend) {
        if (pair.first != key) continue;
        pair.second = value;
        return;
    }
    configureToSend.emplace_back(key, value);
}

// ---------------------------------------------------------------------------------------
// [osc]

void W6_DssiGui::run() {
    const W6_GuiLibc& sys = libc();   // ready: the channel started
    int64_t nextScan = 0;
    int64_t nextReap = 0;
    while (!stopping.load(std::memory_order_relaxed)) {
        pollfd wait{socketFd, POLLIN, 0};
        if (sys.poll(&wait, 1, W6_GUI_SCAN_MS / 2) > 0 && (wait.revents & POLLIN) != 0) {
            // A burst is read whole, but a flood cannot keep changes from being sent.
            for (int i = 0; i < 64; ++i) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                ssize_t got = sys.recvfrom(socketFd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got <= 0) break;
                // The socket is bound to loopback; only this machine can reach it.
                if (from.sin_family != AF_INET || (ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;
                // Only the GUI we started is heard: another user, or another program, is dropped unread.
                if (!fromGui(from.sin_addr.s_addr, ntohs(from.sin_port))) continue;
                handleDatagram(datagram.data(), static_cast<size_t>(got));
            }
        }
        int64_t now = nowMs();
        if (now >= nextReap) {
            nextReap = now + 100;
            std::lock_guard<std::mutex> guard(lock);
            bool gone = reap(WNOHANG);
            if (guiAddress != nullptr && (gone || addressSpawn != spawnCount)) forgetGui();
        }
        if (now >= nextScan) {
            nextScan = now + W6_GUI_SCAN_MS;
            lookupsLeft = W6_GUI_LOOKUPS_PER_SCAN;
            scan();
        }
    }
}

void W6_DssiGui::handleDatagram(void* data, size_t size) {
    const W6_Liblo& lo = liblo();
    if (!lo.ready || size == 0) return;
    const char* path = lo.getPath(data, static_cast<ssize_t>(size));
    size_t base = std::strlen(basePath);
    if (path == nullptr || base == 0 || std::strncmp(path, basePath, base) != 0 || path[base] != '/') return;
    const char* method = path + base + 1;
    int error = 0;
    lo_message message = lo.deserialise(data, size, &error);
    if (message == nullptr) return;
    const char* types = lo.getTypes(message);
    lo_arg** argv = lo.getArgv(message);
    if (types == nullptr) types = "";
    if (std::strcmp(method, "update") == 0 && std::strcmp(types, "s") == 0) {
        answerUpdate(textArg(argv, 0));
    } else if (std::strcmp(method, "control") == 0 && std::strcmp(types, "if") == 0) {
        float stored = 0;
        int32_t port = intArg(argv, 0);
        int32_t k = port >= 0 ? client->guiSetControl(static_cast<uint32_t>(port), floatArg(argv, 1), &stored) : -1;
        // The GUI knows this value already: it is not sent back.
        if (k >= 0 && static_cast<uint32_t>(k) < W6_GUI_MAX_CONTROLS) known[k] = stored;
    } else if (std::strcmp(method, "program") == 0 && std::strcmp(types, "ii") == 0) {
        int32_t bank = intArg(argv, 0);
        int32_t number = intArg(argv, 1);
        if (bank >= 0 && number >= 0) {
            std::lock_guard<std::mutex> guard(lock);
            // Only the last selection counts: one waits at most.
            programWaiting = true;
            waitingBank = static_cast<uint32_t>(bank);
            waitingProgram = static_cast<uint32_t>(number);
            knownBank = static_cast<uint32_t>(bank);
            knownProgram = static_cast<uint32_t>(number);
            knowsProgram = true;
        }
    } else if (std::strcmp(method, "configure") == 0 && std::strcmp(types, "ss") == 0) {
        takeGuiConfigure(textArg(argv, 0), textArg(argv, 1));
    } else if (std::strcmp(method, "midi") == 0 && std::strcmp(types, "m") == 0) {
        queueMidi(reinterpret_cast<const uint8_t*>(argv[0]) + 1);
    } else if (std::strcmp(method, "exiting") == 0) {
        // It goes by itself; the process is reaped when it has.
        forgetGui();
        wantVisible.store(false, std::memory_order_relaxed);
    }
    lo.messageFree(message);
}

// A configure pair from the GUI, within the bounds (see W6_GUI_CONFIGURE_KEYS): a key of
// printable text, none the host keeps for itself (DSSI: names the project's folder and
// such, given by the host alone).
void W6_DssiGui::takeGuiConfigure(const char* key, const char* value) {
    size_t keyBytes = strnlen(key, W6_GUI_CONFIGURE_KEY_BYTES + 1);
    size_t valueBytes = strnlen(value, W6_GUI_CONFIGURE_VALUE_BYTES + 1);
    if (keyBytes == 0 || keyBytes > W6_GUI_CONFIGURE_KEY_BYTES || valueBytes > W6_GUI_CONFIGURE_VALUE_BYTES) return;
    for (const char* p = key; *p != 0; ++p)
        if (static_cast<unsigned char>(*p) < ' ' || *p == 0x7F) return;
    if (std::strncmp(key, "DSSI:", 5) == 0) return;
    std::lock_guard<std::mutex> guard(lock);
    std::pair<std::string, std::string>* known = nullptr;
    for (auto& pair : configurePairs)
        if (pair.first == key) known = &pair;
    if (known == nullptr && guiKeys >= W6_GUI_CONFIGURE_KEYS) return;
    // A newer value for a key that waits replaces it; a new request fits the bytes or is dropped.
    std::pair<std::string, std::string>* waiting = nullptr;
    for (auto& pair : configureRequests)
        if (pair.first == key) waiting = &pair;
    size_t bytes = configureWaitingBytes + valueBytes + (waiting != nullptr ? 0 : keyBytes);
    if (waiting != nullptr) bytes -= waiting->second.size();
    if (bytes > W6_GUI_CONFIGURE_WAITING_BYTES ||
        (waiting == nullptr && configureRequests.size() >= W6_GUI_CONFIGURE_KEYS))
        return;
    configureWaitingBytes = bytes;
    if (waiting != nullptr)
        waiting->second = value;
    else
        configureRequests.emplace_back(key, value);
    // Remembered as the GUI's own, so it is not echoed but is replayed at a restart.
    if (known != nullptr) {
        known->second = value;
    } else {
        configurePairs.emplace_back(key, value);
        ++guiKeys;
    }
}

// [osc] See W6_SocketOfProcess, which reads /proc: too dear for every datagram, so what it
// found for a port is kept, for the GUI process it was found for.
bool W6_DssiGui::fromGui(uint32_t address, uint16_t port) {
    pid_t pid = guiPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // A GUI that starts at once can send before its starter stored the pid: the start
        // holds the lock until then, so once it is free the pid is known, or no GUI runs.
        std::lock_guard<std::mutex> guard(lock);
        pid = guiPid.load(std::memory_order_relaxed);
        if (pid == 0) return false;
    }
    if (pid != peerPid) {
        peerPid = pid;
        peerCount = 0;
        for (Stranger& s : strangers) s = {};
    }
    for (uint32_t k = 0; k < peerCount; ++k)
        if (peerPorts[k] == port) return true;
    int64_t now = nowMs();
    for (const Stranger& s : strangers)
        if (s.port == port && now < s.until) return false;
    if (lookupsLeft == 0) return false;
    --lookupsLeft;
    if (!W6_SocketOfProcess(address, port, pid)) {
        strangers[strangerNext] = {port, now + W6_GUI_STRANGER_MS};
        strangerNext = (strangerNext + 1) % W6_GUI_STRANGER_PORTS;
        return false;
    }
    // A GUI that sends from more sockets than are kept: the oldest is looked up again.
    if (peerCount == W6_GUI_PEER_PORTS) {
        std::memmove(peerPorts, peerPorts + 1, (W6_GUI_PEER_PORTS - 1) * sizeof peerPorts[0]);
        --peerCount;
    }
    peerPorts[peerCount++] = port;
    return true;
}

void W6_DssiGui::queueMidi(const uint8_t* bytes) {
    // Notes and controllers only: DSSI lets a host drop the rest from a GUI.
    uint8_t kind = bytes[0] & 0xF0;
    // The high half is the message type and the low half the channel, so 0x92, a note on for the
    // third channel, is tested as 0x90 and passes.
    if (kind != 0x80 && kind != 0x90 && kind != 0xB0) return;
    uint32_t write = midiWrite.load(std::memory_order_relaxed);
    // Both counters run freely and are never reset, so their unsigned difference is the fill level
    // even after a wrap: write 3 and read 0xFFFFFFFF give 4. The acquire load makes sure the
    // reader has finished with a slot before it is overwritten.
    if (write - midiRead.load(std::memory_order_acquire) >= W6_GUI_MIDI_SLOTS) return;   // full: dropped
    // The mask picks the slot only if W6_GUI_MIDI_SLOTS is a power of two; with 8 slots, counter
    // 10 would land in slot 2.
    uint8_t* slot = midiSlots[write & (W6_GUI_MIDI_SLOTS - 1)];
    slot[0] = bytes[0];
    slot[1] = bytes[1] & 0x7F;
    slot[2] = bytes[2] & 0x7F;
    // Published after the bytes are written, so a reader that loads the counter with acquire sees
    // a complete event. The signal bit follows, so that whoever it wakes finds the event already
    // there.
    midiWrite.store(write + 1, std::memory_order_release);
    if (midiSignal != nullptr) midiSignal->fetch_or(midiSignalBit, std::memory_order_release);
}

void W6_DssiGui::answerUpdate(const char* guiUrl) {
    const W6_Liblo& lo = liblo();
    char* protocol = lo.urlProtocol(guiUrl);
    char* host = lo.urlHostname(guiUrl);
    char* port = lo.urlPort(guiUrl);
    char* path = lo.urlPath(guiUrl);
    char portText[8];
    bool usable = protocol != nullptr && std::strcmp(protocol, "udp") == 0 && W6_GuiHostIsLocal(host) &&
                  portNumber(port, portText, sizeof portText) && plainOscPath(path);
    if (usable) {
        // Once for each start: a later /update, from whichever of the GUI's sockets, could
        // only take the state to somewhere else.
        std::lock_guard<std::mutex> guard(lock);
        usable = addressSpawn != spawnCount;
        addressSpawn = spawnCount;
    }
    if (usable) {
        forgetGui();
        bool v6 = std::strcmp(host, "::1") == 0 || std::strcmp(host, "[::1]") == 0;
        guiAddress = lo.addressNew(v6 ? "::1" : "127.0.0.1", portText);
        guiPath = path;
        while (!guiPath.empty() && guiPath.back() == '/') guiPath.pop_back();
    }
    free(protocol);
    free(host);
    free(port);
    free(path);
    if (!usable || guiAddress == nullptr) return;
    // In the order DSSI gives: rate, configure pairs, program, controls, then show.
    knownRate = client->guiSampleRate();
    send("/sample-rate", "i", static_cast<int32_t>(knownRate));
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& pair : configurePairs) send("/configure", "ss", pair.first.c_str(), pair.second.c_str());
        configureToSend.clear();
    }
    knownSerial = client->guiProgramSerial();
    knowsProgram = client->guiCurrentProgram(&knownBank, &knownProgram);
    if (knowsProgram) send("/program", "ii", static_cast<int32_t>(knownBank), static_cast<int32_t>(knownProgram));
    sendAllControls();
    sendOutputs(true);
    guiVisible = wantVisible.load(std::memory_order_relaxed);
    raisePending.store(false, std::memory_order_relaxed);
    if (guiVisible) send("/show", "");
    guiConnected.store(true, std::memory_order_relaxed);
}

// Records each stored value in known as it goes out, so the next scan sends only what has changed
// since. The comparison uses stored values, while the GUI gets the port value derived from them.
void W6_DssiGui::sendAllControls() {
    uint32_t count = client->guiControlCount();
    if (count > W6_GUI_MAX_CONTROLS) count = W6_GUI_MAX_CONTROLS;
    for (uint32_t k = 0; k < count; ++k) {
        known[k] = client->guiControlStored(k);
        send("/control", "if", static_cast<int32_t>(client->guiControlPort(k)),
             client->guiControlPortValue(k, known[k]));
    }
}

// Output values that moved since the last look (all of them with all), at the rate inputs are.
void W6_DssiGui::sendOutputs(bool all) {
    for (uint32_t k = 0; k < outputCount; ++k) {
        float value = 0;
        // Another thread may be writing the value, so it is loaded atomically in one piece;
        // relaxed order is enough as each output stands alone.
        __atomic_load(&outputValues[k], &value, __ATOMIC_RELAXED);
        // Compares bits, not numbers: a NaN is unequal to itself and would otherwise be sent at
        // every scan.
        if (!all && std::bit_cast<uint32_t>(value) == std::bit_cast<uint32_t>(knownOutputs[k])) continue;
        knownOutputs[k] = value;
        send("/control", "if", static_cast<int32_t>(outputPorts[k]), value);
    }
}

// Changes the host made since the last look reach the GUI; the GUI's own are not echoed.
void W6_DssiGui::scan() {
    if (guiAddress == nullptr) return;
    bool visible = wantVisible.load(std::memory_order_relaxed);
    // Reading and clearing in one step means a show that comes in just after is kept for the next
    // scan.
    bool raise = raisePending.exchange(false, std::memory_order_relaxed);
    if (visible != guiVisible || (visible && raise)) {
        send(visible ? "/show" : "/hide", "");
        guiVisible = visible;
    }
    uint32_t rate = client->guiSampleRate();
    if (rate != knownRate) {
        knownRate = rate;
        send("/sample-rate", "i", static_cast<int32_t>(rate));
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // send takes no lock, so it can be called while this one is held.
        for (const auto& pair : configureToSend) send("/configure", "ss", pair.first.c_str(), pair.second.c_str());
        configureToSend.clear();
    }
    uint32_t count = client->guiControlCount();
    if (count > W6_GUI_MAX_CONTROLS) count = W6_GUI_MAX_CONTROLS;
    uint32_t serial = client->guiProgramSerial();
    if (serial != knownSerial) {
        knownSerial = serial;
        uint32_t bank = 0;
        uint32_t program = 0;
        if (client->guiCurrentProgram(&bank, &program) &&
            (!knowsProgram || bank != knownBank || program != knownProgram)) {
            send("/program", "ii", static_cast<int32_t>(bank), static_cast<int32_t>(program));
            knownBank = bank;
            knownProgram = program;
            knowsProgram = true;
        }
        // The GUI sets its own controls from the program: the values the program wrote
        // are not sent, what the host changed since is.
        for (uint32_t k = 0; k < count; ++k) known[k] = client->guiProgramValue(k);
    }
    for (uint32_t k = 0; k < count; ++k) {
        float stored = client->guiControlStored(k);
        // A bit comparison here as well, so a NaN is sent once and 0.0 and -0.0 count as
        // different.
        if (std::bit_cast<uint32_t>(stored) == std::bit_cast<uint32_t>(known[k])) continue;
        known[k] = stored;
        send("/control", "if", static_cast<int32_t>(client->guiControlPort(k)), client->guiControlPortValue(k, stored));
    }
    sendOutputs(false);
}

// types: i int32, f float (passed as double), s string; an empty text for no arguments.
void W6_DssiGui::send(const char* method, const char* types, ...) {
    const W6_Liblo& lo = liblo();
    if (guiAddress == nullptr || !lo.ready) return;
    lo_message message = lo.messageNew();
    if (message == nullptr) return;
    va_list args;
    va_start(args, types);
    for (const char* t = types; *t != 0; ++t) {
        if (*t == 'i') lo.addInt32(message, va_arg(args, int32_t));
        // A float passed through an ellipsis is promoted to double, so it has to be taken out as
        // one.
        if (*t == 'f') lo.addFloat(message, static_cast<float>(va_arg(args, double)));
        if (*t == 's') lo.addString(message, va_arg(args, const char*));
    }
    va_end(args);
    std::string full = guiPath + method;
    lo.sendMessage(static_cast<lo_address>(guiAddress), full.c_str(), message);
    lo.messageFree(message);
}
