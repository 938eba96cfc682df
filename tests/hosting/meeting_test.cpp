// The process-wide meeting point: one record per library file whatever path names it,
// the same record for every image of the meeting code in the process (copies of a module
// have their own statics), found race-free, never shared with a fork child.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

std::string linkOf(const std::string& path) {
    char text[512];
    ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Fds of this process whose link text contains `part`.
std::vector<int> fdsLinked(const std::string& part) {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::string name = entry.path().filename();
        if (linkOf(entry.path()).find(part) != std::string::npos) fds.push_back(std::stoi(name));
    }
    return fds;
}

std::string meetingName() {
    return "w6dssi-meeting-" + std::to_string(W6_MEETING_LAYOUT) + "-" + std::to_string(getpid()) + "-";
}

// Inodes of the abstract unix sockets whose name starts with `name`.
std::vector<std::string> abstractSocketInodes(const std::string& name) {
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        size_t at = line.find("@" + name);
        if (at == std::string::npos) continue;
        // Num RefCount Protocol Flags Type St Inode Path
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, "%s", line.c_str());
        std::vector<std::string> fields;
        for (char* f = std::strtok(buffer, " "); f != nullptr; f = std::strtok(nullptr, " ")) fields.push_back(f);
        if (fields.size() >= 7) inodes.push_back(fields[6]);
    }
    return inodes;
}

bool closeOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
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

TEST(Meeting, CopiesOfTheCodeMeetOneRecordThroughAPrivateName) {
    TempDir dir;
    Copy a(dir.path, "copy-a.so");
    Copy b(dir.path, "copy-b.so");
    ASSERT_TRUE(a.ready() && b.ready()) << dlerror();
    W6_LibraryMeeting* inA = a.meetLibrary(libraryFile);
    W6_LibraryMeeting* inB = b.meetLibrary(libraryFile);
    ASSERT_NE(inA, nullptr);
    EXPECT_EQ(inA, inB);
    EXPECT_EQ(W6_MeetLibrary(libraryFile), inA) << "this test's own image";
    void* storage = a.meetPlugin(libraryFile, "FluidSynth-DSSI", 512);
    EXPECT_NE(storage, nullptr);
    EXPECT_EQ(b.meetPlugin(libraryFile, "FluidSynth-DSSI", 512), storage);

    // Library calls held through one copy are held for the other.
    ASSERT_TRUE(a.tryLock(inA));
    EXPECT_FALSE(b.tryLock(inB));
    a.unlock(inA);
    EXPECT_TRUE(b.tryLock(inB));
    b.unlock(inB);

    // One published name and one election socket, both closed on exec, both outside the
    // file system (a memfd, an abstract socket).
    std::vector<int> memfds = fdsLinked("/memfd:" + meetingName());
    ASSERT_EQ(memfds.size(), 1u);
    EXPECT_TRUE(closeOnExec(memfds[0]));
    std::vector<std::string> sockets = abstractSocketInodes(meetingName());
    ASSERT_EQ(sockets.size(), 1u);
    std::vector<int> socketFds = fdsLinked("socket:[" + sockets[0] + "]");
    ASSERT_EQ(socketFds.size(), 1u);
    EXPECT_TRUE(closeOnExec(socketFds[0]));

    // Copies read the address from the memfd's content; one published with none (as earlier
    // copies did) is found by its name.
    char content[64];
    ASSERT_EQ(pread(memfds[0], content, sizeof content, 0), static_cast<ssize_t>(sizeof content));
    const char none[sizeof content] = {};
    ASSERT_EQ(pwrite(memfds[0], none, sizeof none, 0), static_cast<ssize_t>(sizeof none));
    Copy c(dir.path, "copy-c.so");
    ASSERT_TRUE(c.ready()) << dlerror();
    EXPECT_EQ(c.meetLibrary(libraryFile), inA) << "found by name";
    ASSERT_EQ(pwrite(memfds[0], content, sizeof content, 0), static_cast<ssize_t>(sizeof content));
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
            if (fdsLinked("/memfd:" + meetingName()).size() != 1) fault = 4;
            _exit(fault);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1 none met, 2 two records, 3 the parent's record, 4 not one name";
    }
    EXPECT_EQ(W6_MeetLibrary(libraryFile), parents) << "the parent keeps its own";
}

// A later copy finds the record with a probe at a fixed fd, falling back to a walk of the
// file table: whatever holds that place, or a limit below it, must never split the copies
// nor let a file of the right size and a forged name stand in for the record.
TEST(Meeting, CopiesMeetWhateverHoldsThePublishedPlace) {
    TempDir dir;
    Copy a(dir.path, "copy-a.so");
    Copy b(dir.path, "copy-b.so");
    ASSERT_TRUE(a.ready() && b.ready()) << dlerror();
    // The secret part of this process's names, which a fork child shares.
    ASSERT_NE(W6_MeetLibrary(libraryFile), nullptr);
    std::vector<int> parents = fdsLinked("/memfd:" + meetingName());
    ASSERT_EQ(parents.size(), 1u);
    std::string link = linkOf("/proc/self/fd/" + std::to_string(parents[0]));
    std::string secret = link.substr(std::strlen("/memfd:") + meetingName().size(), 16);
    enum Place { Free, OtherFiles, ForgedNames, ForgedContent, LowLimit };
    for (Place place : {Free, OtherFiles, ForgedNames, ForgedContent, LowLimit}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fault = 0;
            for (int fd = 1000; fd < 1010 && place != Free && place != LowLimit; ++fd) {
                int held = place == OtherFiles ? open("/dev/null", O_RDONLY) : -1;
                if (place == ForgedNames) {
                    // This process's own prefix and secret, an address, a check made up.
                    char name[160];
                    std::snprintf(name, sizeof name, "%s%s-%016llx-0123456789abcdef", meetingName().c_str(),
                                  secret.c_str(), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&fault)));
                    held = memfd_create(name, 0);
                    if (held >= 0 && ftruncate(held, 0x7736 + W6_MEETING_LAYOUT) != 0) fault = 9;
                }
                if (place == ForgedContent) {
                    // The published size, and content naming this process with a made-up check.
                    held = memfd_create("forged", 0);
                    const uint64_t mark[4] = {0x77366d61726b2131ULL, static_cast<uint64_t>(getpid()),
                                              reinterpret_cast<uintptr_t>(&fault), 0x0123456789abcdefULL};
                    if (held >= 0 && (ftruncate(held, 0x7736 + W6_MEETING_LAYOUT) != 0 ||
                                      pwrite(held, mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)))
                        fault = 9;
                }
                if (held < 0 || dup2(held, fd) != fd) fault = 9;
                close(held);
            }
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 512;
            if (place == LowLimit && setrlimit(RLIMIT_NOFILE, &limit) != 0) fault = 9;
            W6_LibraryMeeting* first = a.meetLibrary(libraryFile);
            W6_LibraryMeeting* second = b.meetLibrary(libraryFile);
            if (first == nullptr) fault = 1;
            if (second != first) fault = 2;
            if (W6_MeetLibrary(libraryFile) != first) fault = 3;
            std::vector<int> published;
            for (int fd : fdsLinked("/memfd:" + meetingName()))
                if (fd < 1000 || fd >= 1010 || place != ForgedNames) published.push_back(fd);
            if (published.size() != 1 || !closeOnExec(published[0])) fault = 4;
            if (published.size() == 1 && (place == LowLimit) != (published[0] < 1000)) fault = 5;
            _exit(fault);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "place " << place
                                          << ": 1 none met, 2 copies split, 3 this image split, 4 not one "
                                             "published name closed on exec, 5 not where expected, 9 set-up";
    }
}
