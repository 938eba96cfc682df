#include "hosting/W6_Meeting.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "support/W6_LateBound.h"

// How the copies find each other. The module exports nothing but its entry point, so no
// copy can look up another's symbols; what every copy can see is the loader's list of loaded
// objects. Each image carries a meeting point (a static below) and an ELF note that says
// where it is; a copy walks the list, reads the notes, and takes the registry (anonymous
// memory, kept for the process's life) that any image's point names, or makes it. Nothing
// of it has a name or a file outside the process: no other process or user can see, take or
// forge it, and no sandbox that refuses memfds, sockets or files, nor a file-size limit,
// keeps the copies apart. glibc holds the list's lock through a whole walk, and walks within
// a walk take it again, so one walk that holds another while it decides is the election:
// two copies meeting at once take turns. The image that made the registry stays loaded, so
// its point still names it after every copy that met it has gone. A fork child sees its
// parent's registry by its pid and makes its own: the parent's locks may be held by
// threads the child does not have.

namespace {

constexpr uint64_t W6_MEETING_MAGIC = 0x77366d6565742132ULL;   // "w6meet!2"
constexpr uint64_t W6_POINT_MAGIC = 0x77366d706f696e74ULL;     // "w6mpoint"
constexpr size_t W6_RECORD_ALIGN = 64;
constexpr uint32_t W6_NOTE_TYPE = 0x77366d74;
constexpr char W6_NOTE_NAME[] = "W6meet";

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

// Only the first meeting in a process (or image) calls these: scans call none of them.
namespace late {
W6_LATE_BOUND(mmap, MAP_FAILED)
W6_LATE_BOUND(munmap, -1)
W6_LATE_BOUND(dl_iterate_phdr, 0)
W6_LATE_BOUND(stat, -1)
}   // namespace late

struct W6_MeetingRegistry {
    uint64_t magic;
    uint32_t layout;
    int32_t pid;
    pthread_mutex_t lock;   // guards the two lists
    W6_LibraryMeeting* libraries;
    // Stands in for a library whose record could not be made: its calls are still
    // serialised across every copy (with every other such library's).
    W6_LibraryMeeting unrecorded;
};

// What other images read of this one's point: keep the first two fields of every layout.
struct W6_MeetingPoint {
    uint64_t magic;
    uint32_t layout;
    uint32_t unused;
    std::atomic<W6_MeetingRegistry*> registry;
};

[[gnu::used]] constinit W6_MeetingPoint meetingPoint asm("w6_meeting_point") = {
    W6_POINT_MAGIC, W6_MEETING_LAYOUT, 0, {nullptr}};

// The note: its descriptor holds the point's distance from the descriptor itself, a
// constant of the link. Kept through --gc-sections ("R"): nothing refers to it.
static_assert(sizeof W6_NOTE_NAME == 7);
asm(".pushsection .note.w6meeting,\"aR\",@note\n"
    ".balign 4\n"
    ".long 7\n"            // name size, "W6meet" and its terminator
    ".long 8\n"            // descriptor size
    ".long 0x77366d74\n"   // W6_NOTE_TYPE
    ".asciz \"W6meet\"\n"
    ".balign 4\n"
    "1: .quad w6_meeting_point - 1b\n"
    ".popsection\n");

pthread_mutex_t imageCalls = PTHREAD_MUTEX_INITIALIZER;    // stands in for a null meeting
pthread_mutex_t imageLookup = PTHREAD_MUTEX_INITIALIZER;   // one first lookup per image
std::atomic<W6_MeetingRegistry*> cachedRegistry{nullptr};
std::atomic<pid_t> cachedPid{0};   // the process cachedRegistry belongs to (0: none)

void* mapZeroed(size_t bytes) {
    void* p = late::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool usable(const W6_MeetingRegistry* registry, pid_t pid) {
    return registry != nullptr && registry->magic == W6_MEETING_MAGIC && registry->layout == W6_MEETING_LAYOUT &&
           registry->pid == pid;
}

// Whether [address, address + bytes) lies inside one writable load segment of the object.
bool insideWritable(const dl_phdr_info* info, uintptr_t address, size_t bytes) {
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[k];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
        uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (address >= start && address - start <= segment.p_memsz && segment.p_memsz - (address - start) >= bytes)
            return true;
    }
    return false;
}

// The meeting point of one loaded object, or null: found through its note, checked to lie
// in its writable memory and to be of this layout.
W6_MeetingPoint* pointOf(const dl_phdr_info* info) {
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[k];
        if (segment.p_type != PT_NOTE) continue;
        auto at = static_cast<uintptr_t>(info->dlpi_addr + segment.p_vaddr);
        uintptr_t end = at + segment.p_memsz;
        while (end - at >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) header;
            std::memcpy(&header, reinterpret_cast<const void*>(at), sizeof header);
            uintptr_t name = at + sizeof header;
            uintptr_t desc = name + ((header.n_namesz + 3) & ~uintptr_t{3});
            uintptr_t next = desc + ((header.n_descsz + 3) & ~uintptr_t{3});
            if (desc > end || next > end || next <= at) break;
            if (header.n_type == W6_NOTE_TYPE && header.n_namesz == sizeof W6_NOTE_NAME &&
                header.n_descsz == sizeof(int64_t) &&
                std::memcmp(reinterpret_cast<const void*>(name), W6_NOTE_NAME, sizeof W6_NOTE_NAME) == 0) {
                int64_t distance;
                std::memcpy(&distance, reinterpret_cast<const void*>(desc), sizeof distance);
                uintptr_t point = desc + static_cast<uintptr_t>(distance);
                if (point % alignof(W6_MeetingPoint) != 0 || !insideWritable(info, point, sizeof(W6_MeetingPoint)))
                    return nullptr;
                auto* found = reinterpret_cast<W6_MeetingPoint*>(point);
                if (found->magic != W6_POINT_MAGIC || found->layout != W6_MEETING_LAYOUT) return nullptr;
                return found;
            }
            at = next;
        }
    }
    return nullptr;
}

struct Election {
    pid_t pid;
    W6_MeetingRegistry* candidate;   // made beforehand: nothing is mapped inside the walk
    W6_MeetingRegistry* chosen;
    bool decided;
};

// Inner walk: a registry of this process named by any image's point.
int findRegistry(dl_phdr_info* info, size_t, void* data) {
    auto* election = static_cast<Election*>(data);
    if (W6_MeetingPoint* point = pointOf(info)) {
        W6_MeetingRegistry* registry = point->registry.load(std::memory_order_acquire);
        if (usable(registry, election->pid)) {
            election->chosen = registry;
            return 1;
        }
    }
    return 0;
}

// Outer walk: at its first object it holds the list's lock; the inner walk and the choice
// happen under it, so no other copy decides meanwhile.
int elect(dl_phdr_info*, size_t, void* data) {
    auto* election = static_cast<Election*>(data);
    late::dl_iterate_phdr(findRegistry, data);
    if (election->chosen == nullptr) election->chosen = election->candidate;
    if (election->chosen != nullptr) meetingPoint.registry.store(election->chosen, std::memory_order_release);
    election->decided = true;
    return 1;
}

W6_MeetingRegistry* makeRegistry(pid_t pid) {
    auto* registry = static_cast<W6_MeetingRegistry*>(mapZeroed(sizeof(W6_MeetingRegistry)));
    if (registry == nullptr) return nullptr;
    pthread_mutex_init(&registry->lock, nullptr);
    pthread_mutex_init(&registry->unrecorded.calls, nullptr);
    registry->libraries = nullptr;
    registry->pid = pid;
    registry->layout = W6_MEETING_LAYOUT;
    registry->magic = W6_MEETING_MAGIC;   // published by the release store of the point
    return registry;
}

W6_MeetingRegistry* electAndFind(pid_t pid) {
    // This image's own point, as a fork child or an earlier meeting of this process left it.
    W6_MeetingRegistry* own = meetingPoint.registry.load(std::memory_order_acquire);
    if (usable(own, pid)) return own;
    // Another image's, as a copy loaded after the first finds it: only one is ever made in
    // a process (under the walk's lock, below), so any found is the one.
    Election election{pid, nullptr, nullptr, false};
    late::dl_iterate_phdr(findRegistry, &election);
    if (election.chosen != nullptr) {
        meetingPoint.registry.store(election.chosen, std::memory_order_release);
        return election.chosen;
    }
    election.candidate = makeRegistry(pid);
    late::dl_iterate_phdr(elect, &election);
    if (!election.decided) {
        // No walk (no loader list): this image alone.
        election.chosen = election.candidate;
        if (election.chosen != nullptr) meetingPoint.registry.store(election.chosen, std::memory_order_release);
    }
    if (election.candidate != nullptr && election.chosen != election.candidate)
        late::munmap(election.candidate, sizeof(W6_MeetingRegistry));
    if (election.chosen != nullptr && election.chosen == election.candidate) {
        // Made here: this image stays loaded, so that its point keeps naming the registry.
        Dl_info self{};
        if (dladdr(&meetingPoint, &self) != 0 && self.dli_fname != nullptr)
            if (void* pin = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pin);
    }
    return election.chosen;
}

W6_MeetingRegistry* theRegistry() {
    pid_t pid = getpid();
    if (cachedPid.load(std::memory_order_acquire) == pid) return cachedRegistry.load(std::memory_order_relaxed);
    pthread_mutex_lock(&imageLookup);
    W6_MeetingRegistry* registry;
    if (cachedPid.load(std::memory_order_relaxed) == pid) {
        registry = cachedRegistry.load(std::memory_order_relaxed);
    } else {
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
        } else {
            meeting = &registry->unrecorded;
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
    // The stand-in record is every unrecorded library's: their plug-ins must not meet there.
    if (registry == nullptr || meeting == &registry->unrecorded) return nullptr;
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
