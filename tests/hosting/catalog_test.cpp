// The list of playable synths a shell presents: the Debian synths as `w6wrap list` shows
// them, the same list at every walk, and every kind of broken or unwanted file on the path
// left out without changing what else is listed.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hosting/W6_DssiCatalog.h"
#include "plugin/W6_DescriptorId.h"
#include "tests/shell/shell_test_support.h"
#include "tests/test_packages.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDebianFolders[] = {"/usr/lib/dssi", "/usr/lib/x86_64-linux-gnu/dssi"};

W6_CatalogRequest debianRequest() {
    W6_CatalogRequest request;
    request.folders.assign(std::begin(kDebianFolders), std::end(kDebianFolders));
    request.idRule = W6_DescriptorVstId;
    return request;
}

struct Listed {
    const char* library;
    uint32_t index;
    const char* label;
    uint64_t uniqueId;
    const char* name;
};

// Copied from `w6wrap list --json` (each library read in a child of its own), playable rows.
const Listed debianSynths[] = {
    {"/usr/lib/dssi/Kars-dssi.so", 0, "Kars", 1145795187, "Kars"},
    {"/usr/lib/dssi/Nekobi-dssi.so", 0, "Nekobi", 1145988459, "Nekobi"},
    {"/usr/lib/dssi/amsynth_dssi.so", 0, "amsynth", 23, "amsynth DSSI plugin"},
    {"/usr/lib/dssi/fluidsynth-dssi.so", 0, "FluidSynth-DSSI", 2182, "FluidSynth DSSI plugin"},
    {"/usr/lib/dssi/hexter.so", 0, "hexter", 2183, "hexter DX7 emulation (v1.1.1)"},
    {"/usr/lib/dssi/whysynth.so", 0, "WhySynth", 2187, "WhySynth 20170701 DSSI plugin"},
    {"/usr/lib/dssi/wsynth-dssi.so", 0, "Wsynth", 2941, "Wsynth DSSI plugin"},
    {"/usr/lib/dssi/xsynth-dssi.so", 0, "Xsynth", 2181, "Xsynth DSSI plugin"},
    {"/usr/lib/x86_64-linux-gnu/dssi/karplong.so", 0, "karplong", 0, "Simple Karplus-Strong Plucked String Synth"},
    {"/usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so", 0, "LTS", 24, "Less Trivial synth"},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 0, "stereo_sampler", 2, "Simple Stereo Sampler"},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 1, "mono_sampler", 1, "Simple Mono Sampler"},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_synth.so", 0, "TS", 23, "Trivial synth"},
};

// True while the library at path is mapped into the process.
bool isMapped(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::vector<char> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, const char* bytes, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes, static_cast<std::streamsize>(size));
}

// A folder of its own for each test, gone afterwards.
class CatalogFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root.empty()); }
    fs::path folder(const std::string& name) {
        fs::create_directories(root / name);
        return root / name;
    }
    // A copy of a library under a name of our own (the loader keys images by path).
    std::string copy(const std::string& from, const fs::path& to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to.string();
    }
    W6_CatalogRequest request(std::vector<std::string> folders) {
        W6_CatalogRequest r;
        r.folders = std::move(folders);
        r.idRule = W6_DescriptorVstId;
        return r;
    }
    w6test::TempFolder temp{"w6-catalog"};
    const fs::path root = temp.path;
};

std::optional<W6_CatalogSkip> skipOf(const W6_DssiCatalog& catalog, const std::string& library, int32_t index) {
    for (const W6_CatalogSkipped& s : catalog.skipped)
        if (s.library == library && s.index == index) return s.why;
    return std::nullopt;
}

// Every row of the table is listed (a synth installed besides them may be too), in the
// order of library path, then index.
TEST(DssiCatalog, ListsThePlayableDebianSynthsAsTheToolsDo) {
    W6_NEED_DEBIAN_SYNTHS();
    W6_NEED_INSTALLED("/usr/lib/dssi/MVerb-dssi.so");
    W6_DssiCatalog catalog;
    catalog.walk(debianRequest());
    for (const Listed& expected : debianSynths) {
        const W6_CatalogEntry* entry = nullptr;
        for (const W6_CatalogEntry& e : catalog.entries)
            if (e.library == expected.library && e.index == expected.index) entry = &e;
        ASSERT_NE(entry, nullptr) << expected.library << " " << expected.index;
        EXPECT_EQ(entry->label, expected.label);
        EXPECT_STREQ(entry->name, expected.name) << expected.label;
        EXPECT_EQ(entry->id, W6_DescriptorVstId(expected.label, expected.uniqueId)) << expected.label;
        EXPECT_EQ(catalog.find(entry->id), entry) << expected.label;
    }
    for (size_t k = 1; k < catalog.entries.size(); ++k) {
        const W6_CatalogEntry &a = catalog.entries[k - 1], &b = catalog.entries[k];
        EXPECT_TRUE(a.library < b.library || (a.library == b.library && a.index < b.index)) << b.library;
    }
    // The effects of the path are there and left out, each for its reason.
    EXPECT_EQ(skipOf(catalog, "/usr/lib/dssi/MVerb-dssi.so", 0), W6_CatalogSkip::unplayable);
    EXPECT_EQ(catalog.find(0), nullptr);
}

TEST(DssiCatalog, TheSameListAtEveryWalk) {
    W6_NEED_DEBIAN_SYNTHS();
    W6_DssiCatalog first, second;
    first.walk(debianRequest());
    second.walk(debianRequest());
    second.walk(debianRequest());   // a walk replaces what the last one found
    ASSERT_EQ(first.entries.size(), second.entries.size());
    for (size_t k = 0; k < first.entries.size(); ++k) {
        EXPECT_EQ(first.entries[k].library, second.entries[k].library);
        EXPECT_EQ(first.entries[k].index, second.entries[k].index);
        EXPECT_EQ(first.entries[k].id, second.entries[k].id);
        EXPECT_STREQ(first.entries[k].name, second.entries[k].name);
    }
    EXPECT_EQ(first.skipped.size(), second.skipped.size());
}

// Nothing left open: the walk only reads descriptors; asked to, it keeps what it lists (not
// what it could not list) until released.
TEST_F(CatalogFolder, WalkLeavesNoLibraryOpenUnlessAsked) {
    const fs::path dir = folder("dssi");
    const std::string synths = copy(W6_CATALOG_FIXTURE, dir / "synths.so");
    const std::string ladspaOnly = copy(W6_FIXTURE_HINTS, dir / "ladspa.so");
    W6_CatalogRequest r = request({dir.string()});
    {
        W6_DssiCatalog catalog;
        catalog.walk(r);
        ASSERT_EQ(catalog.entries.size(), 2u);
        EXPECT_FALSE(isMapped(synths));
    }
    r.keepOpen = true;
    W6_DssiCatalog catalog;
    catalog.walk(r);
    EXPECT_TRUE(isMapped(synths));
    EXPECT_FALSE(isMapped(ladspaOnly));
    catalog.walk(r);   // a walk again keeps one reference, not two
    catalog.release();
    EXPECT_FALSE(isMapped(synths));
}

TEST_F(CatalogFolder, TheCatalogsEndReleasesWhatItKept) {
    const fs::path dir = folder("dssi");
    const std::string synths = copy(W6_CATALOG_FIXTURE, dir / "synths.so");
    W6_CatalogRequest r = request({dir.string()});
    r.keepOpen = true;
    {
        W6_DssiCatalog catalog;
        catalog.walk(r);
        EXPECT_TRUE(isMapped(synths));
    }
    EXPECT_FALSE(isMapped(synths));
}

TEST_F(CatalogFolder, BrokenFilesAreSkippedAndTheRestListed) {
    W6_NEED_INSTALLED("/usr/lib/dssi/hexter.so");
    const fs::path dir = folder("dssi");
    const std::string good = copy(W6_CATALOG_FIXTURE, dir / "m_good.so");
    const std::vector<char> hexter = readAll("/usr/lib/dssi/hexter.so");
    ASSERT_GT(hexter.size(), 4096u);
    writeBytes(dir / "a_cut.so", hexter.data(), hexter.size() / 2);   // an interrupted copy
    writeBytes(dir / "b_text.so", "not a library\n", 14);
    ASSERT_EQ(mkfifo((dir / "c_fifo.so").c_str(), 0644), 0);   // opening it must not wait
    fs::create_directories(dir / "d_folder.so");
    const std::string unresolved = copy(W6_FIXTURE_UNRESOLVED, dir / "e_unresolved.so");
    const std::string ladspaOnly = copy(W6_FIXTURE_HINTS, dir / "f_ladspa.so");
    const std::string everyone = copy(W6_CATALOG_FIXTURE, dir / "g_everyone.so");
    ASSERT_EQ(chmod(everyone.c_str(), 0666), 0);
    writeBytes(dir / "h_not_a_library.txt", "x", 1);

    W6_DssiCatalog catalog;
    catalog.walk(request({dir.string()}));
    ASSERT_EQ(catalog.entries.size(), 2u);
    EXPECT_EQ(catalog.entries[0].library, good);
    EXPECT_EQ(catalog.entries[0].label, "w6cat_long");
    EXPECT_EQ(catalog.entries[1].label, "w6cat_plain");

    const struct {
        const char* file;
        int32_t index;
        W6_CatalogSkip why;
    } skips[] = {
        {"a_cut.so", -1, W6_CatalogSkip::damaged},        {"b_text.so", -1, W6_CatalogSkip::damaged},
        {"e_unresolved.so", -1, W6_CatalogSkip::refused}, {"f_ladspa.so", -1, W6_CatalogSkip::notDssi},
        {"g_everyone.so", -1, W6_CatalogSkip::untrusted}, {"m_good.so", 1, W6_CatalogSkip::unplayable},
    };
    for (const auto& s : skips) EXPECT_EQ(skipOf(catalog, (dir / s.file).string(), s.index), s.why) << s.file;
    // What is not a regular "*.so" file is no library of the path: not even a reason.
    for (const char* other : {"c_fifo.so", "d_folder.so", "h_not_a_library.txt"})
        EXPECT_EQ(skipOf(catalog, (dir / other).string(), -1), std::nullopt) << other;
    EXPECT_EQ(catalog.skipped.size(), std::size(skips));
}

TEST_F(CatalogFolder, ALibraryOfAnotherUserIsNotLoaded) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIP: giving a file to another user needs root";
    const fs::path dir = folder("dssi");
    const std::string theirs = copy(W6_CATALOG_FIXTURE, dir / "theirs.so");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    W6_DssiCatalog catalog;
    catalog.walk(request({dir.string()}));
    EXPECT_TRUE(catalog.entries.empty());
    EXPECT_EQ(skipOf(catalog, theirs, -1), W6_CatalogSkip::untrusted);
    EXPECT_FALSE(isMapped(theirs));
}

// The same synth in two folders, a link to it and a folder named twice: listed once, from
// the first folder of the path, the later one told as having its id.
TEST_F(CatalogFolder, TheFirstFolderOfThePathKeepsAnId) {
    const fs::path first = folder("first"), second = folder("second");
    const std::string early = copy(W6_CATALOG_FIXTURE, second / "a.so");
    const std::string late = copy(W6_CATALOG_FIXTURE, first / "z.so");
    fs::create_symlink(late, first / "z_link.so");   // after z.so: met second
    W6_DssiCatalog catalog;
    catalog.walk(request({first.string(), second.string(), first.string()}));
    ASSERT_EQ(catalog.entries.size(), 2u);
    for (const W6_CatalogEntry& entry : catalog.entries) EXPECT_EQ(entry.library, late) << entry.label;
    EXPECT_EQ(skipOf(catalog, early, 0), W6_CatalogSkip::sameId);
    EXPECT_EQ(skipOf(catalog, early, 2), W6_CatalogSkip::sameId);
    EXPECT_EQ(skipOf(catalog, (first / "z_link.so").string(), -1), std::nullopt);
}

TEST_F(CatalogFolder, NamesAsACopyShowsThemWithinTheBuffer) {
    const fs::path dir = folder("dssi");
    copy(W6_CATALOG_FIXTURE, dir / "names.so");
    W6_DssiCatalog catalog;
    catalog.walk(request({dir.string()}));
    ASSERT_EQ(catalog.entries.size(), 2u);
    // 62 bytes, then a character of two that would not fit before the terminator.
    EXPECT_EQ(std::string(catalog.entries[0].name), std::string(62, 'N'));
    // No name: the label.
    EXPECT_STREQ(catalog.entries[1].name, "w6cat_plain");
    EXPECT_EQ(catalog.entries[1].id, W6_DescriptorVstId("w6cat_plain", 9303));
}

TEST_F(CatalogFolder, ALibraryThatNeverEndsItsListIsCut) {
    const fs::path dir = folder("dssi");
    const std::string endless = copy(W6_CATALOG_ENDLESS_FIXTURE, dir / "endless.so");
    W6_DssiCatalog catalog;
    catalog.walk(request({dir.string()}));
    ASSERT_EQ(catalog.entries.size(), 1u);
    EXPECT_EQ(skipOf(catalog, endless, static_cast<int32_t>(W6_CATALOG_MAX_DESCRIPTORS)), W6_CatalogSkip::tooMany);
    EXPECT_EQ(catalog.skipped.size(), W6_CATALOG_MAX_DESCRIPTORS);   // 1023 of the same id, then the cut
}

// A library with nothing to play is loaded once while its file stays the same, whatever the
// walk asks for; replaced, it is loaded again.
TEST_F(CatalogFolder, ALibraryWithNothingToPlayIsLoadedOnce) {
    const fs::path dir = folder("dssi");
    const std::string effects = copy(W6_CATALOG_EFFECTS_FIXTURE, dir / "effects.so");
    copy(W6_CATALOG_FIXTURE, dir / "synths.so");
    const std::string log = (root / "loads").string();
    setenv("W6_CATALOG_LOAD_LOG", log.c_str(), 1);
    auto loads = [&log] { return readAll(log).size(); };
    W6_CatalogRequest r = request({dir.string()});
    W6_CatalogRequest other = r;
    other.exclusions.push_back({"synths.so", 2});
    const struct {
        const W6_CatalogRequest& request;
        size_t entries;
        size_t loads;
    } walks[] = {{r, 2, 1}, {r, 2, 1}, {other, 1, 1}};
    for (const auto& w : walks) {
        W6_DssiCatalog catalog;
        catalog.walk(w.request);
        EXPECT_EQ(catalog.entries.size(), w.entries);
        EXPECT_EQ(skipOf(catalog, effects, 0), W6_CatalogSkip::unplayable);
        EXPECT_EQ(loads(), w.loads);
    }
    copy(W6_CATALOG_EFFECTS_FIXTURE, root / "new.so");
    fs::rename(root / "new.so", effects);   // another file at the same path
    W6_DssiCatalog catalog;
    catalog.walk(r);
    EXPECT_EQ(skipOf(catalog, effects, 0), W6_CatalogSkip::unplayable);
    EXPECT_EQ(loads(), 2u);
    unsetenv("W6_CATALOG_LOAD_LOG");
}

TEST_F(CatalogFolder, RelativeFoldersAndAMissingRuleListNothing) {
    const fs::path dir = folder("dssi");
    copy(W6_CATALOG_FIXTURE, dir / "names.so");
    ASSERT_EQ(chdir(root.c_str()), 0);
    W6_DssiCatalog catalog;
    catalog.walk(request({"dssi", "./dssi", ""}));
    EXPECT_TRUE(catalog.entries.empty());
    EXPECT_EQ(catalog.skipped.size(), 3u);
    for (const W6_CatalogSkipped& s : catalog.skipped) EXPECT_EQ(s.why, W6_CatalogSkip::relativeFolder) << s.library;
    W6_CatalogRequest noRule = request({dir.string()});
    noRule.idRule = nullptr;
    catalog.walk(noRule);
    EXPECT_TRUE(catalog.entries.empty());
    ASSERT_EQ(chdir("/"), 0);
}

TEST(DssiCatalog, ExclusionsParse) {
    const struct {
        const char* text;
        bool ok;
        const char* library;
        int32_t index;
    } cases[] = {
        {"hexter.so", true, "hexter.so", -1},
        {"hexter", true, "hexter", -1},
        {"trivial_sampler.so:1", true, "trivial_sampler.so", 1},
        {"/usr/lib/dssi/hexter.so:0", true, "/usr/lib/dssi/hexter.so", 0},
        {"odd:name.so", true, "odd:name.so", -1},   // only digits after the last ':' make an index
        {"odd:name.so:2", true, "odd:name.so", 2},
        {"a.so:-1", true, "a.so:-1", -1},
        {"a.so:", false, "", 0},
        {":3", false, "", 0},
        {"", false, "", 0},
        {"a.so:1234567890", false, "", 0},
    };
    for (const auto& c : cases) {
        W6_CatalogExclusion exclusion{"before", 7};
        EXPECT_EQ(W6_ParseCatalogExclusion(c.text, &exclusion), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(exclusion.library, c.library) << c.text;
            EXPECT_EQ(exclusion.index, c.index) << c.text;
        } else {
            EXPECT_EQ(exclusion, (W6_CatalogExclusion{"before", 7})) << c.text;   // unchanged
        }
    }
    EXPECT_FALSE(W6_ParseCatalogExclusion(nullptr, nullptr));
}

TEST(DssiCatalog, ExclusionsLeaveOutWhatTheyName) {
    const struct {
        const char* exclusion;
        std::vector<std::string> gone;   // labels no longer listed
    } cases[] = {
        {"hexter.so", {"hexter"}},
        {"hexter", {"hexter"}},
        {"/usr/lib/dssi/hexter.so", {"hexter"}},
        {"trivial_sampler.so:1", {"mono_sampler"}},
        {"trivial_sampler", {"stereo_sampler", "mono_sampler"}},
        {"hexter.so:1", {}},            // no such descriptor
        {"/elsewhere/hexter.so", {}},   // another path
        {"hex", {}},                    // names are whole
    };
    W6_NEED_DEBIAN_SYNTHS();
    W6_DssiCatalog all;
    all.walk(debianRequest());
    for (const auto& c : cases) {
        W6_CatalogRequest request = debianRequest();
        W6_CatalogExclusion exclusion;
        ASSERT_TRUE(W6_ParseCatalogExclusion(c.exclusion, &exclusion)) << c.exclusion;
        request.exclusions.push_back(exclusion);
        W6_DssiCatalog catalog;
        catalog.walk(request);
        EXPECT_EQ(catalog.entries.size(), all.entries.size() - c.gone.size()) << c.exclusion;
        for (const W6_CatalogEntry& entry : catalog.entries)
            for (const std::string& label : c.gone) EXPECT_NE(entry.label, label) << c.exclusion;
    }
}

TEST_F(CatalogFolder, FindByIdFollowsThePathAsItIs) {
    const fs::path dir = folder("dssi");
    const std::string library = copy(W6_CATALOG_FIXTURE, dir / "synths.so");
    const W6_CatalogRequest r = request({dir.string()});
    const int32_t plain = W6_DescriptorVstId("w6cat_plain", 9303);
    W6_CatalogEntry entry;
    // Nothing walked yet for this path: the lookup walks.
    ASSERT_TRUE(W6_FindCatalogEntry(r, plain, &entry));
    EXPECT_EQ(entry.library, library);
    EXPECT_EQ(entry.index, 2u);
    EXPECT_STREQ(entry.name, "w6cat_plain");
    // Remembered now; an id the path does not have is not.
    ASSERT_TRUE(W6_FindCatalogEntry(r, plain, &entry));
    EXPECT_FALSE(W6_FindCatalogEntry(r, W6_DescriptorVstId("w6cat_effect", 9302), &entry));
    EXPECT_FALSE(W6_FindCatalogEntry(r, 0, &entry));
    // The library replaced by another: the remembered answer is not trusted.
    fs::remove(library);
    copy(W6_FIXTURE_HINTS, dir / "synths.so");
    EXPECT_FALSE(W6_FindCatalogEntry(r, plain, &entry));
    // Back under another name: found there.
    fs::remove(library);
    const std::string moved = copy(W6_CATALOG_FIXTURE, dir / "moved.so");
    ASSERT_TRUE(W6_FindCatalogEntry(r, plain, &entry));
    EXPECT_EQ(entry.library, moved);
    // Gone.
    fs::remove(moved);
    EXPECT_FALSE(W6_FindCatalogEntry(r, plain, &entry));
    EXPECT_FALSE(W6_FindCatalogEntry(r, plain, nullptr));
}

TEST(DssiCatalog, SearchPathFromTheEnvironment) {
    const char* savedPath = std::getenv("DSSI_PATH");
    const char* savedHome = std::getenv("HOME");
    const std::optional<std::string> path = savedPath ? std::optional<std::string>(savedPath) : std::nullopt;
    const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
    const std::vector<std::string> defaults = {"/usr/local/lib/dssi", "/usr/lib/dssi",
                                               "/usr/lib/x86_64-linux-gnu/dssi"};
    const struct {
        std::optional<std::string> dssiPath;
        std::optional<std::string> home;
        std::vector<std::string> folders;
    } cases[] = {
        {"/a:/b", "/home/u", {"/a", "/b"}},
        {"::/a::", std::nullopt, {"/a"}},
        {"", "/home/u", {}},   // set but empty: no folder, as the variable says
        {std::nullopt, std::nullopt, defaults},
        {std::nullopt, "", defaults},
    };
    for (const auto& c : cases) {
        c.dssiPath ? setenv("DSSI_PATH", c.dssiPath->c_str(), 1) : unsetenv("DSSI_PATH");
        c.home ? setenv("HOME", c.home->c_str(), 1) : unsetenv("HOME");
        EXPECT_EQ(W6_DssiSearchPath(), c.folders) << c.dssiPath.value_or("(unset)");
    }
    unsetenv("DSSI_PATH");
    setenv("HOME", "/home/u", 1);
    std::vector<std::string> withHome = {"/home/u/.dssi"};
    withHome.insert(withHome.end(), defaults.begin(), defaults.end());
    EXPECT_EQ(W6_DssiSearchPath(), withHome);
    path ? setenv("DSSI_PATH", path->c_str(), 1) : unsetenv("DSSI_PATH");
    home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
}

// Some Debian synths allocate for good when they are loaded; pinned, their frames can be
// named in the leak report's suppressions.
class PinDebianSynths : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* folder : kDebianFolders) {
            std::error_code ignored;
            for (const fs::directory_entry& e : fs::directory_iterator(folder, ignored))
                if (e.path().extension() == ".so") dlopen(e.path().c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        }
    }
};
const ::testing::Environment* const pinned = ::testing::AddGlobalTestEnvironment(new PinDebianSynths);

}   // namespace
