#include "hosting/W6_Meeting.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "support/W6_LateBound.h"

// How the copies find each other. The module exports nothing but its entry point, so no
// copy can look up another's symbols; what every copy can see is the process's own file
// table. The first copy maps the registry (anonymous memory, kept for the process's life)
// and publishes its address in the name of a memfd, which lives only in this process and
// leaves nothing in the file system; the others read the names in /proc/self/fd. Which copy
// publishes is elected by binding an abstract unix socket (bind either makes the name or
// fails, atomically), whose fd is kept so the name stays taken. Names carry the pid (a fork
// child sees its parent's memfd and never uses it) and a hash of the process's AT_RANDOM
// bytes, so another process neither squats a name by pid reuse nor forges a registry
// address without reading this process's memory. The memfd is moved to a fixed place, where
// a later copy finds it with one probe; the walk of /proc/self/fd is only the fallback. The
// memfd also holds the address and its check as content: a pread of it costs a fraction of
// reading the link's name (copies that published none are read by name).

namespace {

constexpr uint64_t W6_MEETING_MAGIC = 0x77366d6565742131ULL;   // "w6meet!1"
constexpr size_t W6_RECORD_ALIGN = 64;
constexpr size_t W6_NAME_SIZE = 96;
constexpr size_t W6_LINK_SIZE = 256;
// The published memfd's size: a cheap fstat picks it out before its name is read (a read of
// a link in /proc/self/fd costs several times a stat, and hosts keep hundreds of fds).
// Small, so no file-size limit of the host's can refuse it.
constexpr off_t W6_MEETING_MARK_SIZE = 0x7736 + W6_MEETING_LAYOUT;
// A loser of the election waits this long for the winner's name (it needs microseconds).
constexpr long W6_PUBLISH_WAIT_NS = 200L * 1000 * 1000;
constexpr long W6_PUBLISH_POLL_NS = 100L * 1000;
// The lowest free fd from here holds the published memfd: high, out of the way of hosts that
// count on small numbers, and below the usual limit of 1024 (under a lower one it stays where
// memfd_create put it). Whatever else sits there is refused by its size and name.
constexpr int W6_MEETING_FD = 1000;
constexpr int W6_MEETING_PROBES = 4;

// The published memfd's content (zeros where a copy wrote none).
constexpr uint64_t W6_MARK_MAGIC = 0x77366d61726b2131ULL;   // "w6mark!1"
struct W6_MeetingMark {
    uint64_t magic;
    uint64_t pid;
    uint64_t address;
    uint64_t check;
};

struct W6_PluginRecord {
    W6_PluginRecord* next;
    size_t bytes;
    void* storage;
    char label[1];   // terminated, as long as needed
};

}   // namespace

struct W6_LibraryMeeting {
    uint64_t device;
    uint64_t inode;
    W6_LibraryMeeting* next;
    W6_PluginRecord* plugins;   // under the registry's lock
    pthread_mutex_t calls;
};

namespace {

// The first meeting in a process elects and publishes; later ones read (fstat, pread). Scans
// after the first call none of these.
namespace late {
W6_LATE_BOUND(socket, -1)
W6_LATE_BOUND(bind, -1)
W6_LATE_BOUND(nanosleep, 0)   // as if slept: the wait is bounded by its count
W6_LATE_BOUND(mmap, MAP_FAILED)
W6_LATE_BOUND(munmap, -1)
W6_LATE_BOUND(memfd_create, -1)
W6_LATE_BOUND(ftruncate, -1)
W6_LATE_BOUND(pwrite, -1)
W6_LATE_BOUND(fcntl, -1)
W6_LATE_BOUND(readlink, -1)
W6_LATE_BOUND(readlinkat, -1)
W6_LATE_BOUND(stat, -1)
}   // namespace late

struct W6_MeetingRegistry {
    uint64_t magic;
    uint32_t layout;
    int32_t pid;
    pthread_mutex_t lock;   // guards the two lists
    W6_LibraryMeeting* libraries;
};

pthread_mutex_t imageCalls = PTHREAD_MUTEX_INITIALIZER;    // stands in for a null meeting
pthread_mutex_t imageLookup = PTHREAD_MUTEX_INITIALIZER;   // one first lookup per image
std::atomic<W6_MeetingRegistry*> cachedRegistry{nullptr};
std::atomic<pid_t> cachedPid{0};   // the process cachedRegistry belongs to (0: none)

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

uint64_t processSecret() {
    uint64_t words[2] = {0, 0};
    const void* random = reinterpret_cast<const void*>(getauxval(AT_RANDOM));
    if (random != nullptr) std::memcpy(words, random, sizeof words);
    return mix(words[0] ^ mix(words[1]));
}

uint64_t addressCheck(uint64_t address, uint64_t secret) {
    return mix(address ^ secret ^ W6_MEETING_MAGIC);
}

void formBase(char* out, pid_t pid, uint64_t secret) {
    std::snprintf(out, W6_NAME_SIZE, "w6dssi-meeting-%u-%d-%016llx", W6_MEETING_LAYOUT, static_cast<int>(pid),
                  static_cast<unsigned long long>(secret));
}

void* mapZeroed(size_t bytes) {
    void* p = late::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool parseHex(const char*& p, uint64_t* out) {
    uint64_t value = 0;
    int digits = 0;
    for (; digits < 16; ++digits, ++p) {
        char c = *p;
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint64_t>(c - 'a' + 10);
        else
            break;
        value = value << 4 | d;
    }
    *out = value;
    return digits == 16;
}

// The registry at address when its check is this process's and it is this layout's.
W6_MeetingRegistry* checkedRegistry(uint64_t address, uint64_t check, pid_t pid, uint64_t secret) {
    if (address == 0 || check != addressCheck(address, secret)) return nullptr;
    auto* registry = reinterpret_cast<W6_MeetingRegistry*>(address);
    // Acquire: pairs with the publisher's release of the magic, so the rest is seen made.
    if (__atomic_load_n(&registry->magic, __ATOMIC_ACQUIRE) != W6_MEETING_MAGIC) return nullptr;
    if (registry->layout != W6_MEETING_LAYOUT || registry->pid != pid) return nullptr;
    return registry;
}

// The registry named by one link text of /proc/self/fd, or null when the text is not a
// name this process's copies publish.
W6_MeetingRegistry* registryFromLink(const char* link, const char* base, pid_t pid, uint64_t secret) {
    static const char memfdPrefix[] = "/memfd:";
    if (std::strncmp(link, memfdPrefix, sizeof memfdPrefix - 1) != 0) return nullptr;
    const char* p = link + sizeof memfdPrefix - 1;
    size_t baseLength = std::strlen(base);
    if (std::strncmp(p, base, baseLength) != 0 || p[baseLength] != '-') return nullptr;
    p += baseLength + 1;
    uint64_t address, check;
    if (!parseHex(p, &address) || *p++ != '-' || !parseHex(p, &check)) return nullptr;
    if (*p != 0 && *p != ' ') return nullptr;
    return checkedRegistry(address, check, pid, secret);
}

// The registry named by a memfd's content, or null (none written, or not this process's).
W6_MeetingRegistry* registryFromMark(const W6_MeetingMark& mark, pid_t pid, uint64_t secret) {
    if (mark.magic != W6_MARK_MAGIC || mark.pid != static_cast<uint64_t>(pid)) return nullptr;
    return checkedRegistry(mark.address, mark.check, pid, secret);
}

// The fds probed belong to whoever opened them, and other threads open and close theirs
// meanwhile; the kernel answers such a probe safely (at worst EBADF or another file, which
// the size and name then refuse). Made as a plain system call, so a race detector that
// tracks fds as memory does not take the probe for a use of another thread's fd.
int statOpenFd(int fd, struct stat* info) {
#ifdef SYS_fstat
    return static_cast<int>(syscall(SYS_fstat, fd, info));
#else
    return static_cast<int>(syscall(SYS_newfstatat, fd, "", info, AT_EMPTY_PATH));
#endif
}

// Whether fd may be a published memfd: a cheap fstat before its name is read. -1: no such fd.
int markAt(int fd) {
    struct stat info;
    if (statOpenFd(fd, &info) != 0) return -1;
    return S_ISREG(info.st_mode) && info.st_nlink == 0 && info.st_size == W6_MEETING_MARK_SIZE ? 1 : 0;
}

// The content of a published memfd; as a plain system call, for the reason above.
bool readMark(int fd, W6_MeetingMark* mark) {
    return syscall(SYS_pread64, fd, mark, sizeof *mark, 0) == static_cast<long>(sizeof *mark);
}

// The registry at the fixed place. The first empty fd ends the probe: the publisher took the
// lowest free one, and one closed below it since is only a fallback to the walk.
W6_MeetingRegistry* probePublished(const char* base, pid_t pid, uint64_t secret) {
    static_assert(W6_MEETING_FD + W6_MEETING_PROBES <= 9999, "four digits");
    char path[] = "/proc/self/fd/0000";
    char link[W6_LINK_SIZE];
    for (int fd = W6_MEETING_FD; fd < W6_MEETING_FD + W6_MEETING_PROBES; ++fd) {
        int mark = markAt(fd);
        if (mark < 0) return nullptr;
        if (mark == 0) continue;
        W6_MeetingMark content{};
        if (readMark(fd, &content))
            if (W6_MeetingRegistry* found = registryFromMark(content, pid, secret)) return found;
        for (int at = 3, rest = fd; at >= 0; --at, rest /= 10)
            path[sizeof path - 5 + at] = static_cast<char>('0' + rest % 10);
        ssize_t length = late::readlink(path, link, sizeof link - 1);
        if (length <= 0) continue;
        link[length] = 0;
        if (W6_MeetingRegistry* found = registryFromLink(link, base, pid, secret)) return found;
    }
    return nullptr;
}

// Reads the process's file table without stdio or allocation (getdents into the stack).
W6_MeetingRegistry* walkPublished(const char* base, pid_t pid, uint64_t secret) {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return nullptr;
    W6_MeetingRegistry* found = nullptr;
    alignas(8) char entries[4096];
    char link[W6_LINK_SIZE];
    for (;;) {
        long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got && found == nullptr;) {
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + at);
            at += entry->reclen;
            if (entry->name[0] < '0' || entry->name[0] > '9') continue;
            int fd = 0;
            for (const char* c = entry->name; *c >= '0' && *c <= '9' && fd < (1 << 24); ++c) fd = fd * 10 + (*c - '0');
            if (markAt(fd) != 1) continue;
            ssize_t length = late::readlinkat(dir, entry->name, link, sizeof link - 1);
            if (length <= 0) continue;
            link[length] = 0;
            found = registryFromLink(link, base, pid, secret);
        }
        if (found != nullptr) break;
    }
    close(dir);
    return found;
}

W6_MeetingRegistry* findPublished(const char* base, pid_t pid, uint64_t secret) {
    if (W6_MeetingRegistry* found = probePublished(base, pid, secret)) return found;
    return walkPublished(base, pid, secret);
}

W6_MeetingRegistry* makeAndPublish(const char* base, pid_t pid, uint64_t secret) {
    auto* registry = static_cast<W6_MeetingRegistry*>(mapZeroed(sizeof(W6_MeetingRegistry)));
    if (registry == nullptr) return nullptr;
    pthread_mutex_init(&registry->lock, nullptr);
    registry->libraries = nullptr;
    registry->pid = pid;
    registry->layout = W6_MEETING_LAYOUT;
    __atomic_store_n(&registry->magic, W6_MEETING_MAGIC, __ATOMIC_RELEASE);
    auto address = reinterpret_cast<uint64_t>(registry);
    char name[W6_NAME_SIZE + 40];
    std::snprintf(name, sizeof name, "%s-%016llx-%016llx", base, static_cast<unsigned long long>(address),
                  static_cast<unsigned long long>(addressCheck(address, secret)));
    // Kept open for the process's life: the name is how the other copies find the registry.
    int fd = late::memfd_create(name, MFD_CLOEXEC);
    const W6_MeetingMark mark{W6_MARK_MAGIC, static_cast<uint64_t>(pid), address, addressCheck(address, secret)};
    // Written before the memfd is moved to where copies look (a short write leaves zeros:
    // found by name then).
    if (fd >= 0 && late::ftruncate(fd, W6_MEETING_MARK_SIZE) == 0) {
        [[maybe_unused]] ssize_t written = late::pwrite(fd, &mark, sizeof mark, 0);
        int placed = late::fcntl(fd, F_DUPFD_CLOEXEC, W6_MEETING_FD);
        if (placed >= 0) close(fd);
        return registry;
    }
    if (fd >= 0) close(fd);
    late::munmap(registry, sizeof(W6_MeetingRegistry));
    return nullptr;
}

W6_MeetingRegistry* electAndFind(pid_t pid) {
    uint64_t secret = processSecret();
    char base[W6_NAME_SIZE];
    formBase(base, pid, secret);
    // Only the probe here: a registry elsewhere (published by a copy whose fd could not be
    // placed) is found by the walks below.
    if (W6_MeetingRegistry* found = probePublished(base, pid, secret)) return found;

    int sock = late::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t nameLength = std::strlen(base);
    static_assert(W6_NAME_SIZE < sizeof address.sun_path);
    std::memcpy(address.sun_path + 1, base, nameLength);   // leading zero: abstract, no file
    auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nameLength);
    if (late::bind(sock, reinterpret_cast<sockaddr*>(&address), addressLength) == 0) {
        // Elected; the fd stays open so the name stays taken. A registry may already be
        // published by a copy whose socket the host closed: use that one.
        if (W6_MeetingRegistry* found = walkPublished(base, pid, secret)) return found;
        return makeAndPublish(base, pid, secret);
    }
    close(sock);
    // Another copy is publishing (or the name is taken for good: then none is met).
    timespec pause{0, W6_PUBLISH_POLL_NS};
    for (long waited = 0; waited < W6_PUBLISH_WAIT_NS; waited += W6_PUBLISH_POLL_NS) {
        if (W6_MeetingRegistry* found = findPublished(base, pid, secret)) return found;
        late::nanosleep(&pause, nullptr);
    }
    return nullptr;
}

W6_MeetingRegistry* theRegistry() {
    pid_t pid = getpid();
    if (cachedPid.load(std::memory_order_acquire) == pid) return cachedRegistry.load(std::memory_order_relaxed);
    pthread_mutex_lock(&imageLookup);
    W6_MeetingRegistry* registry;
    if (cachedPid.load(std::memory_order_relaxed) == pid) {
        registry = cachedRegistry.load(std::memory_order_relaxed);
    } else {
        // A failed lookup is kept too: every later instance would pay its wait again.
        registry = electAndFind(pid);
        cachedRegistry.store(registry, std::memory_order_relaxed);
        cachedPid.store(pid, std::memory_order_release);
    }
    pthread_mutex_unlock(&imageLookup);
    return registry;
}

size_t roundUp(size_t bytes, size_t to) {
    return (bytes + to - 1) / to * to;
}

}   // namespace

W6_LibraryMeeting* W6_MeetLibrary(const char* libraryPath) {
    if (libraryPath == nullptr || libraryPath[0] == 0) return nullptr;
    struct stat info;
    if (late::stat(libraryPath, &info) != 0) return nullptr;
    return W6_MeetLibraryFile(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino));
}

W6_LibraryMeeting* W6_MeetLibraryFile(uint64_t device, uint64_t inode) {
    W6_MeetingRegistry* registry = theRegistry();
    if (registry == nullptr) return nullptr;
    pthread_mutex_lock(&registry->lock);
    W6_LibraryMeeting* meeting = registry->libraries;
    while (meeting != nullptr && !(meeting->device == device && meeting->inode == inode)) meeting = meeting->next;
    if (meeting == nullptr) {
        meeting = static_cast<W6_LibraryMeeting*>(mapZeroed(sizeof(W6_LibraryMeeting)));
        if (meeting != nullptr) {
            meeting->device = device;
            meeting->inode = inode;
            pthread_mutex_init(&meeting->calls, nullptr);
            meeting->next = registry->libraries;
            registry->libraries = meeting;
        }
    }
    pthread_mutex_unlock(&registry->lock);
    return meeting;
}

void W6_LockLibraryCalls(W6_LibraryMeeting* meeting) {
    pthread_mutex_lock(meeting != nullptr ? &meeting->calls : &imageCalls);
}

void W6_UnlockLibraryCalls(W6_LibraryMeeting* meeting) {
    pthread_mutex_unlock(meeting != nullptr ? &meeting->calls : &imageCalls);
}

bool W6_TryLockLibraryCalls(W6_LibraryMeeting* meeting) {
    return pthread_mutex_trylock(meeting != nullptr ? &meeting->calls : &imageCalls) == 0;
}

void* W6_MeetPlugin(W6_LibraryMeeting* meeting, const char* label, size_t bytes) {
    if (meeting == nullptr || label == nullptr || bytes == 0) return nullptr;
    W6_MeetingRegistry* registry = theRegistry();
    if (registry == nullptr) return nullptr;
    pthread_mutex_lock(&registry->lock);
    W6_PluginRecord* record = meeting->plugins;
    while (record != nullptr && std::strcmp(record->label, label) != 0) record = record->next;
    if (record == nullptr) {
        size_t labelSize = std::strlen(label) + 1;
        size_t head = roundUp(offsetof(W6_PluginRecord, label) + labelSize, W6_RECORD_ALIGN);
        auto* block = static_cast<char*>(mapZeroed(head + bytes));
        if (block != nullptr) {
            record = reinterpret_cast<W6_PluginRecord*>(block);
            std::memcpy(record->label, label, labelSize);
            record->bytes = bytes;
            record->storage = block + head;
            record->next = meeting->plugins;
            meeting->plugins = record;
        }
    }
    pthread_mutex_unlock(&registry->lock);
    if (record == nullptr || record->bytes != bytes) return nullptr;
    return record->storage;
}
