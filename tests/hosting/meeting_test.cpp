// The process-wide meeting point: one record per library file whatever path names it,
// the same record for every image of the meeting code in the process (copies of a module
// have their own statics), found race-free, never shared with a fork child, met whatever
// a sandbox refuses, and out of every other process's and user's sight and reach.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosting/W6_Library.h"
#include "hosting/W6_Meeting.h"

namespace {

namespace fs = std::filesystem;

const char* const libraryFile = "/usr/lib/dssi/hexter.so";

using MeetLibraryFn = W6_LibraryMeeting* (*)(const char*);
using MeetPluginFn = void* (*)(const char*, const char*, size_t);
using TryLockFn = bool (*)(W6_LibraryMeeting*);
using UnlockFn = void (*)(W6_LibraryMeeting*);

// A scratch folder removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        char pattern[] = "/tmp/w6meetXXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// One loaded copy of the meeting fixture, under a name of its own (the loader maps each
// file separately, so each has its own statics, as module copies do).
struct Copy {
    void* handle = nullptr;
    MeetLibraryFn meetLibrary = nullptr;
    MeetPluginFn meetPlugin = nullptr;
    TryLockFn tryLock = nullptr;
    UnlockFn unlock = nullptr;

    Copy(const fs::path& folder, const char* name) {
        fs::path file = folder / name;
        fs::copy_file(W6_TEST_MEETING_COPY, file, fs::copy_options::overwrite_existing);
        handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        meetLibrary = reinterpret_cast<MeetLibraryFn>(dlsym(handle, "w6copy_meet_library"));
        meetPlugin = reinterpret_cast<MeetPluginFn>(dlsym(handle, "w6copy_meet_plugin"));
        tryLock = reinterpret_cast<TryLockFn>(dlsym(handle, "w6copy_try_lock"));
        unlock = reinterpret_cast<UnlockFn>(dlsym(handle, "w6copy_unlock"));
    }
    ~Copy() {
        if (handle != nullptr) dlclose(handle);
    }
    bool ready() const { return meetLibrary != nullptr && meetPlugin != nullptr && tryLock != nullptr; }
};

// The abstract unix socket names in the system's table (which every user can read).
std::vector<std::string> abstractNames() {
    std::vector<std::string> names;
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        size_t at = line.find(" @");
        if (at != std::string::npos) names.push_back(line.substr(at + 2));
    }
    return names;
}

size_t openFds() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// What a fork child reports: 0 when the copies met one record whose lock holds across them.
int copiesShareOneLock(Copy& a, Copy& b) {
    W6_LibraryMeeting* inA = a.meetLibrary(libraryFile);
    W6_LibraryMeeting* inB = b.meetLibrary(libraryFile);
    if (inA == nullptr || inB == nullptr) return 1;
    if (inA != inB) return 2;
    if (W6_MeetLibrary(libraryFile) != inA) return 3;
    if (!a.tryLock(inA)) return 4;
    bool overlapped = b.tryLock(inB);
    if (overlapped) b.unlock(inB);
    a.unlock(inA);
    return overlapped ? 5 : 0;
}
const char* const shareFaults = "1 none met, 2 copies split, 3 this image split, 4 lock not free, 5 locks overlap";

// Runs body in a fork child; its exit code, or 100 + the signal that ended it.
template <typename Body>
int inChild(Body body) {
    pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 99;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

#if defined(__x86_64__)
constexpr uint32_t nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t nativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t nativeArch = 0;   // the filter lets everything through; the probe then fails
#endif

// Refuses memfd_create with EPERM from now on, as sandboxes do.
bool refuseMemfds() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
    return memfd_create("probe", 0) < 0 && errno == EPERM;
}

}   // namespace

TEST(Meeting, OneRecordPerLibraryFileWhateverNamesIt) {
    TempDir dir;
    fs::create_symlink(libraryFile, dir.path / "linked.so");
    fs::copy_file(libraryFile, dir.path / "copied.so");
    W6_LibraryMeeting* original = W6_MeetLibrary(libraryFile);
    ASSERT_NE(original, nullptr);
    struct Case {
        std::string path;
        bool same;   // the original's record; otherwise another one, or none when null
        bool null;
    };
    const Case cases[] = {
        {libraryFile, true, false},
        {"/usr/lib/dssi/../dssi/hexter.so", true, false},
        {(dir.path / "linked.so").string(), true, false},
        {(dir.path / "copied.so").string(), false, false},
        {(dir.path / "missing.so").string(), false, true},
        {"", false, true},
    };
    for (const auto& c : cases) {
        W6_LibraryMeeting* met = W6_MeetLibrary(c.path.c_str());
        if (c.null) {
            EXPECT_EQ(met, nullptr) << c.path;
        } else if (c.same) {
            EXPECT_EQ(met, original) << c.path;
        } else {
            EXPECT_NE(met, nullptr) << c.path;
            EXPECT_NE(met, original) << c.path;
            EXPECT_EQ(W6_MeetLibrary(c.path.c_str()), met) << c.path << " met twice";
        }
    }
    EXPECT_EQ(W6_MeetLibrary(nullptr), nullptr);
    // The same record by the identity the check before loading found.
    W6_FileId file;
    ASSERT_EQ(W6_CheckLibraryFile(libraryFile, &file), W6_LoadFailure::none);
    EXPECT_EQ(W6_MeetLibraryFile(file.device, file.inode), original);
}

TEST(Meeting, PluginStorageIsOnePerLabelAndSize) {
    W6_LibraryMeeting* meeting = W6_MeetLibrary(libraryFile);
    ASSERT_NE(meeting, nullptr);
    auto* first = static_cast<unsigned char*>(W6_MeetPlugin(meeting, "hexter", 200));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
    bool zeroed = true;
    for (int i = 0; i < 200; ++i) zeroed = zeroed && first[i] == 0;
    EXPECT_TRUE(zeroed);
    first[0] = 7;
    EXPECT_EQ(W6_MeetPlugin(meeting, "hexter", 200), first);
    void* other = W6_MeetPlugin(meeting, "hexter2", 200);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_EQ(W6_MeetPlugin(meeting, "hexter", 100), nullptr) << "a record of another layout is never handed out";
    EXPECT_EQ(W6_MeetPlugin(nullptr, "hexter", 200), nullptr);
    EXPECT_EQ(W6_MeetPlugin(meeting, nullptr, 200), nullptr);
    EXPECT_EQ(W6_MeetPlugin(W6_MeetLibrary("/usr/lib/dssi/whysynth.so"), "hexter", 200) == first, false);
}

TEST(Meeting, LibraryCallsLockExcludesOtherThreads) {
    // A null meeting stands for this image's own lock, which must exclude just the same.
    for (W6_LibraryMeeting* meeting : {W6_MeetLibrary(libraryFile), static_cast<W6_LibraryMeeting*>(nullptr)}) {
        W6_LockLibraryCalls(meeting);
        bool gotWhileHeld = true;
        std::thread([&] {
            gotWhileHeld = W6_TryLockLibraryCalls(meeting);
            if (gotWhileHeld) W6_UnlockLibraryCalls(meeting);
        }).join();
        W6_UnlockLibraryCalls(meeting);
        bool gotWhenFree = false;
        std::thread([&] {
            gotWhenFree = W6_TryLockLibraryCalls(meeting);
            if (gotWhenFree) W6_UnlockLibraryCalls(meeting);
        }).join();
        EXPECT_FALSE(gotWhileHeld) << (meeting != nullptr ? "library" : "image") << " lock";
        EXPECT_TRUE(gotWhenFree) << (meeting != nullptr ? "library" : "image") << " lock";
    }
}

// Copies meet without leaving anything another process could see or take: no new fd (a
// memfd, a socket) and no name in the system's socket table; the record is anonymous
// memory, named only in the process's own map.
TEST(Meeting, CopiesOfTheCodeMeetOneRecordThatNothingOutsideCanSee) {
    TempDir dir;
    Copy a(dir.path, "copy-a.so");
    Copy b(dir.path, "copy-b.so");
    ASSERT_TRUE(a.ready() && b.ready()) << dlerror();
    int fault = inChild([&] {
        size_t fds = openFds();
        std::vector<std::string> names = abstractNames();
        if (int shared = copiesShareOneLock(a, b); shared != 0) return shared;
        void* storage = a.meetPlugin(libraryFile, "FluidSynth-DSSI", 512);
        if (storage == nullptr || b.meetPlugin(libraryFile, "FluidSynth-DSSI", 512) != storage) return 6;
        if (openFds() != fds) return 7;
        if (abstractNames() != names) return 8;
        return 0;
    });
    EXPECT_EQ(fault, 0) << shareFaults << ", 6 plug-in records split, 7 an fd left open, 8 a socket name taken";
}

// The copy that made the record may be closed first; copies loaded later still meet it.
TEST(Meeting, TheRecordOutlivesTheCopyThatMadeIt) {
    TempDir dir;
    auto first = std::make_unique<Copy>(dir.path, "copy-a.so");
    ASSERT_TRUE(first->ready()) << dlerror();
    int fault = inChild([&] {
        W6_LibraryMeeting* made = first->meetLibrary(libraryFile);
        if (made == nullptr) return 1;
        first.reset();
        Copy later(dir.path, "copy-b.so");
        if (!later.ready()) return 9;
        return later.meetLibrary(libraryFile) == made && W6_MeetLibrary(libraryFile) == made ? 0 : 2;
    });
    EXPECT_EQ(fault, 0) << "1 none met, 2 a later copy met another record, 9 set-up";
}

// Hosts run in sandboxes (seccomp filters refusing memfd_create) and under limits (ulimit
// -f, a file table nearly full): the copies must meet all the same, and nothing they do may
// raise a signal on the host (SIGXFSZ under a file-size limit).
TEST(Meeting, CopiesMeetInsideSandboxesAndLimits) {
    TempDir dir;
    Copy a(dir.path, "copy-a.so");
    Copy b(dir.path, "copy-b.so");
    ASSERT_TRUE(a.ready() && b.ready()) << dlerror();
    struct Case {
        const char* name;
        bool (*restrict)();
    };
    const Case cases[] = {
        {"memfd_create refused", refuseMemfds},
        {"file size limited to 1 KiB",
         [] {
             rlimit limit{};
             getrlimit(RLIMIT_FSIZE, &limit);
             limit.rlim_cur = 1024;
             return setrlimit(RLIMIT_FSIZE, &limit) == 0;
         }},
        {"no fd left to open",
         [] {
             int highest = 0;
             for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
                 highest = std::max(highest, std::stoi(entry.path().filename()));
             rlimit limit{};
             getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
             if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
             while (open("/dev/null", O_RDONLY) >= 0) {
             }
             return errno == EMFILE;
         }},
    };
    for (const auto& c : cases) {
        int fault = inChild([&] { return c.restrict() ? copiesShareOneLock(a, b) : 9; });
        EXPECT_EQ(fault, 0) << c.name << ": " << shareFaults << ", 9 set-up, 100+ a signal (" << 100 + SIGXFSZ
                            << " SIGXFSZ)";
    }
}

// Another local user can read the system's socket table and bind any free abstract name: it
// binds, for a fork child of this process, every name this process shows there with its pid
// in it, before the child's copies meet. They must meet all the same.
TEST(Meeting, AnotherUserCannotKeepCopiesApart) {
    if (geteuid() != 0) {
        std::printf("SKIP: dropping to another user (uid 65534) needs root\n");
        GTEST_SKIP() << "needs root to drop to uid 65534";
    }
    TempDir dir;
    Copy a(dir.path, "copy-a.so");
    Copy b(dir.path, "copy-b.so");
    ASSERT_TRUE(a.ready() && b.ready()) << dlerror();
    ASSERT_NE(W6_MeetLibrary(libraryFile), nullptr);   // this process shows whatever it shows
    std::string parent = "-" + std::to_string(getpid()) + "-";
    int fault = inChild([&] {
        int ready[2];
        if (pipe(ready) != 0) return 9;
        pid_t host = getpid();
        pid_t squatter = fork();
        if (squatter == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            std::vector<int> taken;
            for (std::string name : abstractNames()) {
                size_t at = name.find(parent);
                if (at == std::string::npos) continue;
                name.replace(at, parent.size(), "-" + std::to_string(host) + "-");
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
                int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
                auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
                if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&address), length) == 0) taken.push_back(sock);
            }
            char done = 1;
            if (write(ready[1], &done, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char done = 0;
        if (squatter < 0 || read(ready[0], &done, 1) != 1) return 9;
        int shared = copiesShareOneLock(a, b);
        kill(squatter, SIGKILL);
        waitpid(squatter, nullptr, 0);
        return shared;
    });
    EXPECT_EQ(fault, 0) << shareFaults << ", 9 set-up";
}

// Each fork child is a new process: it must make a record of its own (the parent's locks
// may be held by threads the child does not have), however many threads race to meet it
// first, from however many images.
TEST(Meeting, ThreadsOfSeveralCopiesRaceTheFirstMeetingOfAForkChild) {
    TempDir dir;
    Copy a(dir.path, "copy-a.so");
    Copy b(dir.path, "copy-b.so");
    ASSERT_TRUE(a.ready() && b.ready()) << dlerror();
    W6_LibraryMeeting* parents = W6_MeetLibrary(libraryFile);
    ASSERT_NE(parents, nullptr);
    for (int round = 0; round < 3; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            constexpr int threads = 12;
            std::atomic<int> waiting{threads};
            W6_LibraryMeeting* met[threads] = {};
            std::vector<std::thread> racers;
            for (int t = 0; t < threads; ++t) {
                racers.emplace_back([&, t] {
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) {
                    }
                    MeetLibraryFn meet = t % 3 == 0 ? a.meetLibrary : t % 3 == 1 ? b.meetLibrary : W6_MeetLibrary;
                    met[t] = meet(libraryFile);
                });
            }
            for (auto& racer : racers) racer.join();
            int fault = 0;
            for (int t = 0; t < threads; ++t) {
                if (met[t] == nullptr) fault = 1;
                if (met[t] != met[0]) fault = 2;
            }
            if (met[0] == parents) fault = 3;
            _exit(fault);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1 none met, 2 two records, 3 the parent's record";
    }
    EXPECT_EQ(W6_MeetLibrary(libraryFile), parents) << "the parent keeps its own";
}
