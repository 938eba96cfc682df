/*
 * Checks how plug-in libraries are opened, searched for symbols and closed, and how a file that
 * cannot be loaded is turned down with a reason. The first tests drive W6_Library directly and
 * compare its loaded flag and handle with what the dynamic loader itself reports through isMapped.
 * The later ones build damaged variants of one real plug-in in a temporary directory, gather them
 * with other odd paths in one table, and send each row through W6_Dssi::load. Mappings are shared
 * by the whole process, so a test that leaves a reference behind changes what isMapped tells the
 * others.
 */
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hosting/W6_Dssi.h"
#include "tests/test_packages.h"

namespace {

// True while the library at path is mapped into the process.
bool isMapped(const char* path) {
    // RTLD_NOLOAD never maps anything: it gives a handle only if the library is already there.
    // That handle counts as one more reference, so it has to be closed again, or asking would
    // itself keep the library mapped.
    void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

TEST(Library, LoadAndUnload) {
    W6_Library lib;
    ASSERT_TRUE(lib.load(W6_FIXTURE_HINTS));
    EXPECT_TRUE(lib.loaded);
    EXPECT_NE(lib.handle, nullptr);
    EXPECT_TRUE(isMapped(W6_FIXTURE_HINTS));
    EXPECT_NE(lib.getSymbol("ladspa_descriptor"), nullptr);
    // The library is open and searched here, so null means the symbol is absent, not that the
    // search was refused.
    EXPECT_EQ(lib.getSymbol("dssi_descriptor"), nullptr);
    lib.unload();
    EXPECT_FALSE(lib.loaded);
    EXPECT_EQ(lib.handle, nullptr);
    EXPECT_FALSE(isMapped(W6_FIXTURE_HINTS));
    lib.unload();   // a second unload finds nothing to close
    EXPECT_FALSE(lib.loaded);
}

// Paths that must fail without opening anything; "" would open the test program itself.
TEST(Library, BadPathsFailAndOpenNothing) {
    const char* const paths[] = {"/nonexistent/plugin.so", "", nullptr, "/etc/hostname"};
    for (const char* path : paths) {
        W6_Library lib;
        W6_Ladspa ladspa;
        auto dssi = std::make_unique<W6_Dssi>();
        const char* shown = path ? path : "(null)";
        EXPECT_FALSE(lib.load(path)) << shown;
        EXPECT_FALSE(ladspa.load(path)) << shown;
        EXPECT_FALSE(dssi->load(path)) << shown;
        EXPECT_FALSE(lib.loaded || ladspa.loaded || dssi->loaded) << shown;
        EXPECT_EQ(lib.handle, nullptr) << shown;
        EXPECT_EQ(ladspa.handle, nullptr) << shown;
        EXPECT_EQ(dssi->handle, nullptr) << shown;
        EXPECT_EQ(ladspa.descriptorFunc, nullptr) << shown;
        EXPECT_EQ(dssi->dssiDescriptorFunc, nullptr) << shown;
    }
}

TEST(Library, UnloadWithoutLoadDoesNothing) {
    W6_Library lib;
    lib.unload();
    EXPECT_FALSE(lib.loaded);
    EXPECT_EQ(lib.handle, nullptr);
}

// Without an open library the symbol search must not fall back to the whole process.
TEST(Library, NoSymbolsWithoutLibrary) {
    W6_Library lib;
    // Shows that a search of the whole process would find malloc. In glibc RTLD_DEFAULT is the
    // null handle, so passing an unopened library's null handle on to dlsym would find it too, and
    // the next check would fail.
    ASSERT_NE(dlsym(RTLD_DEFAULT, "malloc"), nullptr);
    EXPECT_EQ(lib.getSymbol("malloc"), nullptr);
    ASSERT_TRUE(lib.load(W6_FIXTURE_HINTS));
    EXPECT_EQ(lib.getSymbol(nullptr), nullptr);
    lib.unload();
    EXPECT_EQ(lib.getSymbol("ladspa_descriptor"), nullptr);
}

TEST(Library, DestructorLeavesLibraryOpen) {
    void* handle = nullptr;
    {
        W6_Library lib;
        ASSERT_TRUE(lib.load(W6_FIXTURE_HINTS));
        // Copied out because the object is gone after the block, and this handle is then the only
        // way to give its reference back.
        handle = lib.handle;
    }
    EXPECT_TRUE(isMapped(W6_FIXTURE_HINTS));
    dlclose(handle);
    EXPECT_FALSE(isMapped(W6_FIXTURE_HINTS));
}

// A failed load after a good one forgets the handle but not loaded; unload then closes
// nothing and the first library stays mapped.
TEST(Library, FailedReloadKeepsLoadedAndDropsHandle) {
    W6_Library lib;
    ASSERT_TRUE(lib.load(W6_FIXTURE_HINTS));
    void* first = lib.handle;
    EXPECT_FALSE(lib.load("/nonexistent/plugin.so"));
    EXPECT_TRUE(lib.loaded);
    EXPECT_EQ(lib.handle, nullptr);
    lib.unload();
    EXPECT_TRUE(lib.loaded);
    EXPECT_TRUE(isMapped(W6_FIXTURE_HINTS));
    // The object has lost this handle, so the copy taken before the failed load is what ends the
    // mapping. Without it the fixture would stay mapped and break tests that expect it gone.
    dlclose(first);
}

namespace fs = std::filesystem;

constexpr const char* kHexter = "/usr/lib/dssi/hexter.so";

std::vector<char> readAll(const std::string& path) {
    // Stream buffer iterators take the bytes as they are, without skipping whitespace. A file that
    // cannot be opened gives an empty vector, which the caller's size check catches.
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Writes only the first size bytes, which is how the cut copies are made; size must not exceed
// bytes.size().
void writeAll(const fs::path& path, const std::vector<char>& bytes, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(size));
}

// Where the last loadable segment of an ELF image ends in its file, read by hand.
size_t endOfSegments(const std::vector<char>& image) {
    ElfW(Ehdr) header;
    // Copied out rather than cast, as a char buffer promises no alignment for the header. The
    // image must hold at least a whole header.
    memcpy(&header, image.data(), sizeof header);
    size_t end = 0;
    for (unsigned k = 0; k < header.e_phnum; ++k) {
        ElfW(Phdr) segment;
        memcpy(&segment, image.data() + header.e_phoff + k * sizeof segment, sizeof segment);
        // Counts p_filesz, not p_memsz, since zero-filled memory takes no room in the file. A
        // segment at offset 0x2000 with 0x300 bytes in the file ends at 0x2300.
        if (segment.p_type == PT_LOAD) end = std::max<size_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

// Gives each test a new directory of its own and removes it with all its files afterwards.
class LibraryFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the real
        // name is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "w6-library-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Files that are not what their name says: each fails at once with its reason, and nothing
// reaches the loader that could hang it (FIFO) or kill the process (a copy cut short
// maps pages past the end of the file: SIGBUS).
TEST_F(LibraryFiles, WhatThePathNames) {
    W6_NEED_INSTALLED(kHexter);
    const std::vector<char> hexter = readAll(kHexter);
    ASSERT_GT(hexter.size(), 4096u) << kHexter;
    const size_t end = endOfSegments(hexter);
    // Makes the 4096-byte cut fall short of the last segment; the next check makes sure the cut at
    // end has enough bytes to write.
    ASSERT_GT(end, 4096u);
    ASSERT_LE(end, hexter.size());
    struct Cut {
        const char* what;
        size_t size;
        W6_LoadFailure failure;
    };
    // The rows around end pin the exact limit: one byte less is damaged, while end itself loads,
    // because the loader maps segments and does not need the section headers behind them.
    const Cut cuts[] = {
        {"empty", 0, W6_LoadFailure::damaged},
        {"half the magic", 2, W6_LoadFailure::damaged},
        {"header cut", sizeof(ElfW(Ehdr)) - 1, W6_LoadFailure::damaged},
        {"header only", sizeof(ElfW(Ehdr)), W6_LoadFailure::damaged},
        {"first page", 4096, W6_LoadFailure::damaged},
        {"half", hexter.size() / 2, W6_LoadFailure::damaged},
        {"one byte short of the last segment", end - 1, W6_LoadFailure::damaged},
        {"every segment, no section headers", end, W6_LoadFailure::none},
        {"whole", hexter.size(), W6_LoadFailure::none},
    };
    // Owns its strings, unlike Cut, because the labels are joined at run time and the paths come
    // from temporaries.
    struct Named {
        std::string what;
        std::string path;
        W6_LoadFailure failure;
    };
    std::vector<Named> cases;
    for (const auto& c : cuts) {
        fs::path copy = dir / ("hexter-" + std::to_string(c.size) + ".so");
        writeAll(copy, hexter, c.size);
        cases.push_back({std::string("hexter: ") + c.what, copy.string(), c.failure});
    }
    // Header fields that do not fit this process, each on a whole copy.
    struct Patch {
        const char* what;
        size_t offset;
        unsigned char byte;
    };
    // Each row changes one byte of a little-endian header. In the last, the fourth byte of e_phoff
    // turns an offset of 64 into 0x7f000040, about 2 GB and far past the end.
    const Patch patches[] = {
        {"32-bit class", EI_CLASS, ELFCLASS32},
        {"big-endian", EI_DATA, ELFDATA2MSB},
        {"an executable, not a shared object", offsetof(ElfW(Ehdr), e_type), ET_EXEC},
        {"another machine", offsetof(ElfW(Ehdr), e_machine), EM_ARM},
        {"no program headers", offsetof(ElfW(Ehdr), e_phnum), 0},
        {"program headers past the end", offsetof(ElfW(Ehdr), e_phoff) + 3, 0x7f},
    };
    for (const auto& p : patches) {
        std::vector<char> patched = hexter;
        patched[p.offset] = static_cast<char>(p.byte);
        // e_phnum has two bytes, and both must be zero for the count to be zero.
        if (p.offset == offsetof(ElfW(Ehdr), e_phnum)) patched[p.offset + 1] = 0;
        fs::path copy = dir / ("patched-" + std::to_string(&p - patches) + ".so");
        writeAll(copy, patched, patched.size());
        cases.push_back({std::string("hexter: ") + p.what, copy.string(), W6_LoadFailure::damaged});
    }
    // The program headers moved to the end of the file, past what the first read takes.
    {
        std::vector<char> moved = hexter;
        ElfW(Ehdr) header;
        std::memcpy(&header, moved.data(), sizeof header);
        const size_t table = size_t{header.e_phnum} * sizeof(ElfW(Phdr));
        // Rounds up to a multiple of 8 to keep the table aligned: 1001 becomes 1008, and 1008
        // stays. The resize fills the gap with zeros.
        const ElfW(Off) at = (moved.size() + 7) & ~size_t{7};
        moved.resize(at);
        moved.insert(moved.end(), hexter.begin() + static_cast<std::ptrdiff_t>(header.e_phoff),
                     hexter.begin() + static_cast<std::ptrdiff_t>(header.e_phoff + table));
        header.e_phoff = at;
        std::memcpy(moved.data(), &header, sizeof header);
        fs::path copy = dir / "moved-headers.so";
        writeAll(copy, moved, moved.size());
        cases.push_back({"hexter: program headers at the end", copy.string(), W6_LoadFailure::none});
        // replace_filename changes copy itself, so the row below names the cut file. The missing
        // byte belongs to the moved table; the segments are still whole, so only a check of the
        // table's own end can catch it.
        writeAll(copy.replace_filename("moved-headers-cut.so"), moved, moved.size() - 1);
        cases.push_back({"hexter: program headers at the end, cut", copy.string(), W6_LoadFailure::damaged});
    }
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
    const fs::path fifo = dir / "fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path text = dir / "text.so";
    writeAll(text, std::vector<char>{'h', 'i', '\n'}, 3);
    cases.push_back({"FIFO", fifo.string(), W6_LoadFailure::notAFile});
    cases.push_back({"directory", dir.string(), W6_LoadFailure::notAFile});
    cases.push_back({"/dev/zero", "/dev/zero", W6_LoadFailure::notAFile});
    cases.push_back({"text file", text.string(), W6_LoadFailure::damaged});
    cases.push_back({"nothing there", (dir / "none.so").string(), W6_LoadFailure::missing});
    cases.push_back({"empty path", "", W6_LoadFailure::noPath});
    cases.push_back({"unresolved symbol", W6_FIXTURE_UNRESOLVED, W6_LoadFailure::refused});

    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto dssi = std::make_unique<W6_Dssi>();
        const bool loads = c.failure == W6_LoadFailure::none;
        EXPECT_EQ(dssi->load(c.path.c_str()), loads) << c.what;
        // Checked for the good files too, where it must be none.
        EXPECT_EQ(dssi->failure, c.failure) << c.what;
        EXPECT_EQ(dssi->loaded, loads) << c.what;
        if (loads) {
            EXPECT_NE(dssi->dssiDescriptorFunc, nullptr) << c.what;
            dssi->unload();
        }
        // Covers the unload as well. It is reached only once load returns, so it catches a slow
        // refusal, while a real hang stops the test program here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.what;
    }
}

// Every Debian DSSI library passes the file check and loads with every symbol bound.
TEST(Library, EveryDebianDssiLibraryLoadsBoundNow) {
    int found = 0;
    for (const char* folder : {"/usr/lib/dssi", "/usr/lib/x86_64-linux-gnu/dssi"}) {
        // With an error code, a folder that does not exist gives an empty loop instead of an
        // exception; the count at the end then shows that libraries are lacking.
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(folder, missing)) {
            if (entry.path().extension() != ".so") continue;
            ++found;
            const std::string path = entry.path().string();
            // Kept mapped, so that a leak a library makes at load is named by its path.
            dlopen(path.c_str(), RTLD_LAZY | RTLD_NODELETE);
            // Called apart from load, so that a failure tells whether the file check or the loader
            // turned the library down.
            EXPECT_EQ(W6_CheckLibraryFile(path.c_str()), W6_LoadFailure::none) << path;
            auto dssi = std::make_unique<W6_Dssi>();
            EXPECT_TRUE(dssi->load(path.c_str())) << path << ": " << dlerror();
            EXPECT_NE(dssi->dssiDescriptorFunc, nullptr) << path;
            dssi->unload();
        }
    }
    // Without a minimum the test would pass on a machine with no plug-ins, having checked nothing.
    EXPECT_GE(found, 10) << "run scripts/bootstrap.sh";
}

}   // namespace
