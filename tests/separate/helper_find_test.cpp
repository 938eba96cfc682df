// Which file the module runs as its helper: only one that nobody but root or this user could
// have put there or changed, found where the .cfg recorded it, beside the module or where it
// is installed, and never through PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hosting/W6_RemoteProcess.h"

namespace {

// The tests build throwaway directories holding copies of the helper binary W6_TEST_HELPER, then
// change one mode, owner or link at a time. W6_HelperFileSafe is asked about each path and must
// give the expected verdict and, for a link, the resolved target. The last test hands three such
// directories to W6_FindHelper and checks which copy it picks as the earlier places drop out. Each
// Folder removes its directory when it goes out of scope, so the cases share no files.
struct Folder {
    Folder() {
        char pattern[] = "/tmp/w6-helper-find-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() {
        chmod(path.c_str(), 0700);
        std::filesystem::remove_all(path);
    }
    std::string file(const std::string& name, mode_t mode) const {
        const std::string at = path + "/" + name;
        std::filesystem::copy_file(W6_TEST_HELPER, at);
        // Unlike creation modes, chmod is not narrowed by the umask, so 0775 or 0757 come out
        // exactly as the case asks.
        chmod(at.c_str(), mode);
        return at;
    }
    std::string path;
};

// Each refused case spoils one thing only, the file's mode or its folder's, so a wrong verdict
// points at one check.
struct SafeCase {
    const char* what;
    mode_t fileMode;
    mode_t folderMode;
    bool safe;
};

TEST(HelperFile, OnlyAFileNobodyElseCouldChangeIsRun) {
    const SafeCase cases[] = {
        {"owner's, executable", 0755, 0755, true},          {"group may write it", 0775, 0755, false},
        {"anyone may write it", 0757, 0755, false},         {"not executable", 0644, 0755, false},
        {"anyone may write its folder", 0755, 0777, false}, {"its group may write its folder", 0755, 0775, false},
    };
    for (const SafeCase& c : cases) {
        Folder folder;
        const std::string at = folder.file(W6_HELPER_NAME, c.fileMode);
        chmod(folder.path.c_str(), c.folderMode);
        char resolved[PATH_MAX];
        EXPECT_EQ(W6_HelperFileSafe(at.c_str(), resolved, sizeof resolved), c.safe) << c.what;
    }
    char resolved[PATH_MAX];
    EXPECT_FALSE(W6_HelperFileSafe("w6dssi-helper", resolved, sizeof resolved));   // relative
    EXPECT_FALSE(W6_HelperFileSafe("/tmp", resolved, sizeof resolved));            // a folder
    EXPECT_FALSE(W6_HelperFileSafe(nullptr, resolved, sizeof resolved));
    // The size passed is 4 although the array is larger: a path that does not fit must be refused,
    // not cut short.
    EXPECT_FALSE(W6_HelperFileSafe(W6_TEST_HELPER, resolved, 4));   // no room for the answer
}

TEST(HelperFile, ALinkCountsAsWhatItNames) {
    Folder folder;
    const std::string target = folder.file("real-helper", 0755);
    const std::string link = folder.path + "/" + W6_HELPER_NAME;
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char resolved[PATH_MAX];
    ASSERT_TRUE(W6_HelperFileSafe(link.c_str(), resolved, sizeof resolved));
    char real[PATH_MAX];
    // The expected answer goes through realpath as well, since the temporary directory may itself
    // be reached through a link.
    ASSERT_NE(realpath(target.c_str(), real), nullptr);
    EXPECT_STREQ(resolved, real);
    // Only the target's mode changes here; a link's own mode bits on Linux say nothing about who
    // may write the file.
    chmod(target.c_str(), 0777);
    EXPECT_FALSE(W6_HelperFileSafe(link.c_str(), resolved, sizeof resolved));
}

TEST(HelperFile, AnotherUsersFileIsNotRun) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIP: needs root to give a file to another user";
    Folder folder;
    const std::string at = folder.file(W6_HELPER_NAME, 0755);
    ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
    char resolved[PATH_MAX];
    EXPECT_FALSE(W6_HelperFileSafe(at.c_str(), resolved, sizeof resolved));
    // The file goes back to root before the folder is given away, so the second refusal can come
    // only from the folder's owner.
    ASSERT_EQ(chown(at.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(folder.path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(W6_HelperFileSafe(at.c_str(), resolved, sizeof resolved));
}

TEST(HelperFile, FoundWhereRecordedThenBesideTheModuleThenInstalledNeverOnPath) {
    Folder recorded, module, installed, onPath;
    const std::string recordedFile = recorded.file("helper-here", 0755);
    module.file(W6_HELPER_NAME, 0755);
    const std::string installedFile = installed.file(W6_HELPER_NAME, 0755);
    // A copy under the right name waits on PATH, so a search there would succeed and break the two
    // refusals at the end.
    onPath.file(W6_HELPER_NAME, 0755);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", onPath.path.c_str(), 1);
    char found[PATH_MAX];
    auto real = [](const std::string& path) {
        char resolved[PATH_MAX];
        return std::string(realpath(path.c_str(), resolved) != nullptr ? resolved : "");
    };
    ASSERT_TRUE(W6_FindHelper(recordedFile.c_str(), module.path.c_str(), installedFile.c_str(), found, sizeof found));
    EXPECT_EQ(found, real(recordedFile));
    chmod(recordedFile.c_str(), 0777);   // a recorded file gone unsafe: the next place
    ASSERT_TRUE(W6_FindHelper(recordedFile.c_str(), module.path.c_str(), installedFile.c_str(), found, sizeof found));
    EXPECT_EQ(found, real(module.path + "/" + W6_HELPER_NAME));
    ASSERT_TRUE(W6_FindHelper(nullptr, "/nonexistent", installedFile.c_str(), found, sizeof found));
    EXPECT_EQ(found, real(installedFile));
    EXPECT_FALSE(W6_FindHelper(nullptr, nullptr, nullptr, found, sizeof found));
    EXPECT_FALSE(W6_FindHelper(W6_HELPER_NAME, "", "", found, sizeof found));
    setenv("PATH", path.c_str(), 1);
}

}   // namespace
