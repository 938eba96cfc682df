// Which synth an instance of a shell is, for each id a host may ask for, and what the shell's
// own instance lists; the DSSI path is a folder of fixture synths of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/W6_DescriptorId.h"
#include "plugin/W6_Shell.h"
#include "tests/shell/shell_test_support.h"

namespace {

namespace fs = std::filesystem;

const int32_t kLong = W6_DescriptorVstId("w6cat_long", 9301);
const int32_t kPlain = W6_DescriptorVstId("w6cat_plain", 9303);

class ShellPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.empty());
        fs::create_directories(root / "path");
        fs::create_directories(root / "more");
        library = (root / "path" / "synths.so").string();
        fs::copy_file(W6_CATALOG_FIXTURE, library);
        setenv("DSSI_PATH", (root / "path").c_str(), 1);
    }
    struct Listed {
        int32_t id;
        std::string name;
    };
    static std::vector<Listed> listAll(W6_Shell& shell) {
        std::vector<Listed> listed;
        char name[64];
        for (int k = 0; k < 16; ++k) {
            std::memset(name, 'x', sizeof name);
            const int32_t id = shell.nextPlugin(name, sizeof name);
            if (id == 0) {
                EXPECT_STREQ(name, "");
                break;
            }
            listed.push_back({id, name});
        }
        return listed;
    }
    w6test::TempFolder temp{"w6-shell"};
    const fs::path root = temp.path;
    w6test::SavedEnvironment environment{"DSSI_PATH"};
    std::string library;
};

TEST_F(ShellPath, AskedWithNoIdItListsEverySynthThenZeroAndAgain) {
    W6_ShellConfig config;
    config.shell = true;
    W6_Shell shell;
    ASSERT_EQ(shell.choose(config, 0), W6_ShellRole::listing);
    EXPECT_STREQ(shell.name, "w6dssi: shell, use w6wrap make");
    EXPECT_LT(std::strlen(shell.name), W6_SHELL_EFFECT_NAME_SIZE);
    EXPECT_STREQ(shell.product, "w6dssi: synth shell \xe2\x80\x94 use w6wrap make");
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<Listed> listed = listAll(shell);
        ASSERT_EQ(listed.size(), 2u) << pass;
        EXPECT_EQ(listed[0].id, kLong);
        EXPECT_EQ(listed[0].name, std::string(62, 'N'));
        EXPECT_EQ(listed[1].id, kPlain);
        EXPECT_EQ(listed[1].name, "w6cat_plain");
    }
    // A small buffer gets a cut name, and no buffer nothing.
    char small[4];
    EXPECT_EQ(shell.nextPlugin(small, sizeof small), kLong);
    EXPECT_STREQ(small, "NNN");
    EXPECT_EQ(shell.nextPlugin(nullptr, 64), 0);
    EXPECT_EQ(shell.nextPlugin(small, 0), 0);
}

TEST_F(ShellPath, FoldersWidenAndExclusionsNarrowTheList) {
    fs::copy_file(W6_CATALOG_FIXTURE, root / "more" / "again.so");
    const struct {
        std::vector<std::string> folders;
        std::vector<const char*> exclusions;
        std::vector<int32_t> ids;
    } cases[] = {
        {{}, {}, {kLong, kPlain}},
        {{}, {"synths.so"}, {}},
        {{}, {"synths:2"}, {kLong}},
        // The DSSI path's copy keeps the ids; with it excluded, the extra folder's shows.
        {{(root / "more").string()}, {}, {kLong, kPlain}},
        {{(root / "more").string()}, {"synths"}, {kLong, kPlain}},
        {{(root / "more").string()}, {"synths", "again.so:0"}, {kPlain}},
    };
    for (const auto& c : cases) {
        W6_ShellConfig config;
        config.shell = true;
        config.folders = c.folders;
        for (const char* text : c.exclusions) {
            W6_CatalogExclusion exclusion;
            ASSERT_TRUE(W6_ParseCatalogExclusion(text, &exclusion)) << text;
            config.exclusions.push_back(exclusion);
        }
        W6_Shell shell;
        ASSERT_EQ(shell.choose(config, 0), W6_ShellRole::listing);
        std::vector<int32_t> ids;
        for (const Listed& l : listAll(shell)) ids.push_back(l.id);
        EXPECT_EQ(ids, c.ids) << c.exclusions.size() << " exclusions, " << c.folders.size() << " folders";
    }
}

TEST_F(ShellPath, AskedWithAListedIdItIsThatSynthWithItsOwnConfigure) {
    W6_ShellConfig config;
    config.shell = true;
    W6_CatalogExclusion synths{"synths.so", -1}, plainOnly{"synths", 2}, other{"other.so", -1};
    config.configure = {
        {synths, "bank", "one"}, {plainOnly, "sample", "a.wav"}, {other, "never", "x"}, {synths, "bank", "two"}};
    const struct {
        int32_t id;
        uint32_t index;
        std::vector<std::pair<std::string, std::string>> configure;
    } cases[] = {
        {kLong, 0, {{"bank", "one"}, {"bank", "two"}}},
        {kPlain, 2, {{"bank", "one"}, {"sample", "a.wav"}, {"bank", "two"}}},
    };
    for (const auto& c : cases) {
        W6_Shell shell;
        ASSERT_EQ(shell.choose(config, c.id), W6_ShellRole::synth);
        EXPECT_EQ(shell.synth.library, library);
        EXPECT_EQ(shell.synth.index, c.index);
        EXPECT_EQ(shell.synth.id, c.id);
        EXPECT_EQ(shell.configure, c.configure) << c.index;
        // Not the listing: nothing to list.
        char name[64] = "kept";
        EXPECT_EQ(shell.nextPlugin(name, sizeof name), 0);
        EXPECT_STREQ(name, "kept");
    }
}

TEST_F(ShellPath, AnIdNotOnThePathNamesItself) {
    W6_ShellConfig config;
    config.shell = true;
    const int32_t effect = W6_DescriptorVstId("w6cat_effect", 9302);   // there, but cannot play
    for (int32_t id : {effect, static_cast<int32_t>(0x12AB34CD), -1}) {
        W6_Shell shell;
        ASSERT_EQ(shell.choose(config, id), W6_ShellRole::unknown) << id;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(id));
        EXPECT_EQ(std::string(shell.name), std::string("w6dssi: no synth ") + hex);
        EXPECT_LT(std::strlen(shell.name), W6_SHELL_EFFECT_NAME_SIZE);
        EXPECT_EQ(std::string(shell.product), std::string("w6dssi: no synth with id ") + hex + " on the DSSI path");
    }
    // Removed since the scan: the same.
    W6_Shell shell;
    ASSERT_EQ(shell.choose(config, kPlain), W6_ShellRole::synth);
    fs::remove(library);
    EXPECT_EQ(shell.choose(config, kPlain), W6_ShellRole::unknown);
    // Excluded since: the same.
    fs::copy_file(W6_CATALOG_FIXTURE, library);
    config.exclusions.push_back({"synths.so", 2});
    EXPECT_EQ(shell.choose(config, kPlain), W6_ShellRole::unknown);
    EXPECT_EQ(shell.choose(config, kLong), W6_ShellRole::synth);
}

struct ConfigCase {
    const char* text;
    bool shell;
    std::vector<std::string> folders;
    std::vector<W6_CatalogExclusion> exclusions;
    std::vector<std::string> configure;   // "LIBRARY:INDEX KEY=VALUE"
};

TEST(ShellConfig, TheShellsLinesAmongTheOthers) {
    const ConfigCase cases[] = {
        {"", false, {}, {}, {}},
        {"shell\n", true, {}, {}, {}},
        {"channel 3\nshell\nexclude hexter.so\nexclude trivial_sampler.so:1\n",
         true,
         {},
         {{"hexter.so", -1}, {"trivial_sampler.so", 1}},
         {}},
        {"shell\nfolder /opt/dssi\nfolder \"/home/u/my synths\"\n", true, {"/opt/dssi", "/home/u/my synths"}, {}, {}},
        {"shell\nconfigure-for fluidsynth-dssi load /usr/share/sounds/sf2/TimGM6mb.sf2\n"
         "configure-for trivial_sampler.so:0 load \"/home/u/a kick.wav\"\n",
         true,
         {},
         {},
         {"fluidsynth-dssi:-1 load=/usr/share/sounds/sf2/TimGM6mb.sf2",
          "trivial_sampler.so:0 load=/home/u/a kick.wav"}},
        // Values are not keys: a configure pair, a filename named "shell".
        {"configure mode shell\nfilename shell\nconfigure exclude x\n", false, {}, {}, {}},
        // A LIBRARY[:INDEX] that cannot be read leaves its line out; a key cut short ends the reading.
        {"shell\nexclude a.so:\nexclude :2\nconfigure-for b.so: k v\nexclude c.so\nconfigure-for d.so k",
         true,
         {},
         {{"c.so", -1}},
         {}},
    };
    for (const ConfigCase& c : cases) {
        W6_Tokenizer tokens;
        tokens.tokenize(c.text);
        W6_ShellConfig config;
        config.folders.push_back("left over");
        W6_ScanShellConfig(tokens, &config);
        EXPECT_EQ(config.shell, c.shell) << c.text;
        EXPECT_EQ(config.folders, c.folders) << c.text;
        EXPECT_EQ(config.exclusions, c.exclusions) << c.text;
        std::vector<std::string> configure;
        for (const W6_ShellConfigure& p : config.configure)
            configure.push_back(p.synth.library + ":" + std::to_string(p.synth.index) + " " + p.key + "=" + p.value);
        EXPECT_EQ(configure, c.configure) << c.text;
    }
    W6_Tokenizer tokens;
    W6_ScanShellConfig(tokens, nullptr);
}

// What the tools tell of a shell's own lines: each problem with the key's token and the
// value's, over the test's DSSI path (synths.so) and folder ("more").
TEST_F(ShellPath, TheShellsLinesThatDoNothingAreExplained) {
    fs::copy_file(W6_CATALOG_FIXTURE, root / "more" / "again.so");
    const std::string more = (root / "more").string();
    using K = W6_ConfigItemKind;
    const struct {
        std::string text;
        std::vector<std::string> notes;   // "KIND KEY VALUE" of each item but the entries
    } cases[] = {
        // Every line as meant: nothing to say.
        {"shell\nexclude synths.so\nexclude synths:2\nexclude " + library + "\nfolder " + more +
             "\nconfigure-for synths:0 k v\n",
         {}},
        // A library the extra folder holds counts; the names that no walk finds do not.
        {"shell\nfolder " + more + "\nexclude other.so\nexclude again\nexclude /usr/lib/dssi/synths.so\n",
         {"noLibrary exclude other.so", "noLibrary exclude /usr/lib/dssi/synths.so"}},
        {"shell\nexclude synths.so:\nexclude :2\nconfigure-for synths.so: k v\nconfigure-for nowhere.so k v\n",
         {"badSynth exclude synths.so:", "badSynth exclude :2",
          "badSynth configure-for synths.so:", "noLibrary configure-for nowhere.so"}},
        {"shell\nfolder relative/dir\nfolder /nonexistent/w6\nfolder " + library + "\nfolder " + more + "\n",
         {"badFolder folder relative/dir", "badFolder folder /nonexistent/w6", "badFolder folder " + library}},
        // A copy that says shell: told once; its shell lines are nobody's.
        {"exclude nowhere.so\nshell\nfilename /x/hexter.so\nfolder nowhere\nshell\n", {"shellCopy shell filename"}},
        // Not a shell at all: the lines are left alone.
        {"exclude nowhere.so\nfolder nowhere\n", {}},
        // configure-for cut short at the end: no value, as for any key.
        {"shell\nconfigure-for synths.so k", {"noValue configure-for configure-for"}},
    };
    const char* names[] = {"entry",    "notAKey",   "noValue",  "badIndex",  "badChannel",
                           "replaced", "shellCopy", "badSynth", "noLibrary", "badFolder"};
    for (const auto& c : cases) {
        W6_Tokenizer tokens;
        tokens.tokenize(c.text.c_str());
        std::vector<W6_ConfigItem> items(W6_ExplainConfig(tokens, nullptr, 0));
        ASSERT_EQ(W6_ExplainConfig(tokens, items.data(), static_cast<uint32_t>(items.size())), items.size());
        std::vector<std::string> notes;
        for (const W6_ConfigItem& item : items)
            if (item.kind != K::entry)
                notes.push_back(std::string(names[static_cast<int>(item.kind)]) + " " + tokens.getToken(item.token) +
                                " " + tokens.getToken(item.other));
        EXPECT_EQ(notes, c.notes) << c.text;
    }
    // Each key's values, as the tools check that they come from the key's own line.
    const std::pair<const char*, uint32_t> values[] = {{"shell", 0},     {"exclude", 1},       {"folder", 1},
                                                       {"configure", 2}, {"configure-for", 3}, {"filename", 1},
                                                       {"no key", 0},    {nullptr, 0}};
    for (const auto& [key, count] : values) EXPECT_EQ(W6_ConfigKeyValues(key), count) << (key ? key : "null");
}

// The copy's own keys read as before beside a shell's.
TEST(ShellConfig, ACopysKeysReadAsBefore) {
    W6_Tokenizer tokens;
    tokens.tokenize("shell\nexclude filename\nfilename /x/hexter.so\nindex 2\nconfigure-for a k v\nconfigure K V\n");
    W6_Config config;
    W6_ScanConfig(tokens, &config);
    EXPECT_STREQ(config.libraryPath, "/x/hexter.so");
    EXPECT_EQ(config.descriptorIndex, 2);
    ASSERT_EQ(config.numConfigure, 1u);
    EXPECT_STREQ(config.configure[0].key, "K");
    EXPECT_STREQ(config.configure[0].value, "V");
}

}   // namespace
