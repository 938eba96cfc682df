// Module and home paths. The module paths are asked from inside a dlopened probe module, so the
// answers come from the real loader, including a copy loaded under a host-like install path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/W6_Text.h"

namespace {

namespace fs = std::filesystem;
using ProbeFn = void (*)(char*, uint32_t, char*, uint32_t);

struct Probe {
    explicit Probe(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle != nullptr) fn = reinterpret_cast<ProbeFn>(dlsym(handle, "w6ProbePaths"));
    }
    ~Probe() {
        if (handle != nullptr) dlclose(handle);
    }
    void* handle;
    ProbeFn fn = nullptr;
};

// A copy of the probe under <tmp>/lib/vst/w.so: a distinct file, so the loader really maps it
// under that name.
class ModulePath : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("w6_support_probe_" + std::to_string(getpid()));
        fs::create_directories(root / "lib" / "vst");
        installed = (root / "lib" / "vst" / "w.so").string();
        fs::copy_file(W6_PROBE_MODULE, installed, fs::copy_options::overwrite_existing);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
    std::string installed;
};

TEST_F(ModulePath, ReportsThePathTheModuleWasLoadedBy) {
    for (const std::string& path : {std::string(W6_PROBE_MODULE), installed}) {
        Probe probe(path);
        ASSERT_NE(probe.fn, nullptr) << dlerror();
        char file[4096];
        char base[4096];
        probe.fn(file, sizeof file, base, sizeof base);
        EXPECT_EQ(std::string(file), path);
        EXPECT_EQ(std::string(base), path.substr(0, path.rfind('/') + 1));
    }
}

// Loaded through a relative path, the module still names itself absolutely after the host
// has changed its working directory.
TEST_F(ModulePath, RelativeLoadStaysAbsoluteAfterChdir) {
    const fs::path before = fs::current_path();
    struct RelativeCase {
        const char* what;
        std::string relative;
    };
    const RelativeCase cases[] = {
        {"below the directory", "lib/vst/w.so"},
        {"with ./", "./lib/vst/w.so"},
    };
    for (const auto& c : cases) {
        fs::current_path(root);
        Probe probe(c.relative);
        fs::current_path("/");
        ASSERT_NE(probe.fn, nullptr) << c.what << ": " << dlerror();
        char file[4096];
        char base[4096];
        probe.fn(file, sizeof file, base, sizeof base);
        EXPECT_EQ(std::string(file), installed) << c.what;
        EXPECT_EQ(std::string(base), (root / "lib" / "vst").string() + "/") << c.what;
    }
    fs::current_path(before);
}

TEST_F(ModulePath, TooSmallBufferGivesEmptyText) {
    Probe probe(installed);
    ASSERT_NE(probe.fn, nullptr) << dlerror();
    const uint32_t fileLen = uint32_t(installed.size());
    const uint32_t baseLen = uint32_t(installed.rfind('/') + 1);
    struct SizeCase {
        uint32_t fileSize, baseSize;
        bool fileFits, baseFits;
    };
    const SizeCase cases[] = {
        {fileLen + 1, baseLen + 1, true, true},   // exactly the text and its terminator
        {fileLen, baseLen, false, false},         // one byte short
        {baseLen + 1, 1, false, false},
    };
    for (const auto& c : cases) {
        char file[4096];
        char base[4096];
        std::memset(file, '#', sizeof file);
        std::memset(base, '#', sizeof base);
        probe.fn(file, c.fileSize, base, c.baseSize);
        EXPECT_EQ(std::string(file), c.fileFits ? installed : "") << "size " << c.fileSize;
        EXPECT_EQ(std::string(base), c.baseFits ? installed.substr(0, baseLen) : "") << "size " << c.baseSize;
        EXPECT_EQ(file[c.fileSize], '#') << "wrote past size " << c.fileSize;
        EXPECT_EQ(base[c.baseSize], '#') << "wrote past size " << c.baseSize;
    }
    // Nothing to write into: no write at all.
    char untouched = '#';
    probe.fn(&untouched, 0, &untouched, 0);
    EXPECT_EQ(untouched, '#');
    probe.fn(nullptr, 64, nullptr, 64);
}

// HOME is the one environment variable the system reads; restored after the test.
class HomePath : public ::testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        hadHome = home != nullptr;
        if (hadHome) saved = home;
    }
    void TearDown() override {
        if (hadHome)
            setenv("HOME", saved.c_str(), 1);
        else
            unsetenv("HOME");
    }
    bool hadHome = false;
    std::string saved;
};

TEST_F(HomePath, HomeFollowedBySlash) {
    struct HomeCase {
        const char* home;   // nullptr: unset
        uint32_t size;
        const char* text;
    };
    const HomeCase cases[] = {
        {"/home/user", 64, "/home/user/"},
        {"/home/user/", 64, "/home/user//"},   // no attempt to spot an existing '/'
        {nullptr, 64, "/"},
        {"", 64, "/"},
        {"/home/user", 12, "/home/user/"},   // exactly fits
        {"/home/user", 11, ""},              // the '/' would not fit
        {nullptr, 1, ""},
    };
    for (const auto& c : cases) {
        if (c.home != nullptr)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        char buf[80];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(W6_GetHomePath(buf, c.size), buf);
        EXPECT_STREQ(buf, c.text) << (c.home ? c.home : "(unset)") << " size " << c.size;
        EXPECT_EQ(buf[c.size], '#') << "wrote past size " << c.size;
    }
}

}   // namespace
