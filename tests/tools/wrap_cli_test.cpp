// w6wrap run as a user runs it: list and make against hexter, the example synth and
// fixture libraries, the copies loaded by w6host, and status and clean touching only
// what make wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>

#include "tool_test_support.h"
#include "tools/WrapNames.h"

using namespace w6tooltest;
using nlohmann::json;

namespace {

// Runs w6wrap as a separate process. A given env takes the place of the default list as a whole
// and is not added to it, so a test that sets only HOME must repeat DSSI_PATH= itself, as
// DefaultFolderIsDotVstInHome does.
ToolRun wrap(const std::vector<std::string>& args, const std::vector<std::string>& env = {"DSSI_PATH="}) {
    return runTool(wrapTool(), args, env);
}

// Every file under dir (names relative to it), the manifest included.
std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> names;
    // With an error code the iterator's constructor does not throw: a folder that does not exist
    // yields an empty set. PairsTheSynthRefusesAreNotWritten needs this, since make may fail there
    // before it has created anything.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
        // Folders are entries too, so a file sub/deep.cfg adds both "sub" and "sub/deep.cfg".
        // Tests that compare sizes or whole sets therefore also notice a folder that appears or
        // vanishes.
        names.insert(fs::relative(entry.path(), dir).string());
    }
    return names;
}

// Asks w6host to load the module and returns the synth name it reports. Parsing runs without
// exceptions: output that is no JSON gives a value that is no object, and the caller gets the
// tool's stderr in place of a name, so the failed comparison shows the cause.
std::string moduleName(const std::string& module) {
    const ToolRun run = runTool(hostTool(), {"info", module, "--json"});
    const json info = json::parse(run.out, nullptr, false);
    return info.is_object() ? info.value("name", "") : "(info failed: " + run.err + ")";
}

// Checks the result of make from three sides: the copy as a file on disk, the text of its .cfg,
// and the synth that answers when w6host loads the copy.
TEST(WrapMake, RealCopiesNamedSafelyThatLoadTheirSynth) {
    TempDir dir;
    const fs::path into = dir.path / "vst";
    // Three libraries give seven wrappers: one each for hexter and the example synth, and five for
    // the fixture, because a library given without an index stands for all its descriptors.
    const ToolRun run =
        wrap({"make", kHexter, exampleSynth(), W6_TFX_DSSI, "--into", into.string(), "--module", builtModule()});
    ASSERT_EQ(run.code, 0) << run.err;

    // One expected wrapper: the file name without extension, the library and descriptor index its
    // .cfg must hold, and the name the loaded copy must report.
    struct Made {
        const char* stem;
        std::string library;
        int index;
        const char* name;
    };
    // The order of the libraries decides who keeps a plain name. The example synth comes before
    // the fixture and takes "w6synth", so the fixture's descriptor 2 with the same label gets the
    // library's name appended. Descriptor 4 clashes in the same way with descriptor 0 of its own
    // library. In "../../evil name/x" the leading dots and slashes go, and the blank and the inner
    // slash become underscores.
    const Made made[] = {
        {"hexter", kHexter, 0, "hexter DX7 emulation (v1.1.1)"},
        {"w6synth", exampleSynth(), 0, "w6 Subtractive Polysynth"},
        {"w6tfx_gate", W6_TFX_DSSI, 0, "w6tools gate synth"},
        {"evil_name_x", W6_TFX_DSSI, 1, "w6tools odd label"},           // "../../evil name/x"
        {"w6synth-w6tfx_dssi", W6_TFX_DSSI, 2, "w6tools label twin"},   // the example synth has "w6synth"
        {"w6tfx_dssi", W6_TFX_DSSI, 3, "w6tools empty label"},          // "": the library's name
        {"w6tfx_gate-w6tfx_dssi", W6_TFX_DSSI, 4, "w6tools gate synth again"},
    };
    // Starts with the manifest and grows by a .so and a .cfg for each row, so it ends at 15 names
    // for seven wrappers.
    std::set<std::string> expected = {".w6wrap-manifest.json"};
    struct stat source {};
    ASSERT_EQ(stat(builtModule(), &source), 0);
    const std::string moduleBytes = readText(builtModule());
    for (const Made& m : made) {
        const fs::path copy = into / (std::string(m.stem) + ".so");
        expected.insert(copy.filename().string());
        expected.insert(std::string(m.stem) + ".cfg");
        struct stat info {};
        // lstat looks at the entry itself. stat would follow a symbolic link to the module, and
        // the regular file check below would then pass for a link as well.
        ASSERT_EQ(lstat(copy.c_str(), &info), 0) << copy;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << copy << " must be a real copy, not a link";
        // A hard link is a regular file with the right bytes too. Only the link count and the
        // inode number tell it from a copy of its own.
        EXPECT_EQ(info.st_nlink, 1u) << copy;
        EXPECT_NE(info.st_ino, source.st_ino) << copy;
        EXPECT_TRUE(info.st_mode & S_IXUSR) << copy;
        EXPECT_EQ(readText(copy), moduleBytes) << copy;
        EXPECT_EQ(readText(into / (std::string(m.stem) + ".cfg")), w6tools::configText(m.library, m.index)) << m.stem;
        EXPECT_NE(run.out.find("made " + copy.string() + " for " + m.library + " index " + std::to_string(m.index)),
                  std::string::npos)
            << run.out;
        // The copies hold identical bytes, so a different name for each can only come from what
        // lies at the copy's own path. The check thus covers the whole chain from the file stem
        // through the .cfg to the right descriptor of the library.
        EXPECT_EQ(moduleName(copy.string()), m.name) << copy;
    }
    // Comparing whole sets catches both a wrapper that is missing and a temporary file that was
    // left behind.
    EXPECT_EQ(filesIn(into), expected) << "nothing written anywhere else";

    // Made again: the same names, its own files replaced, nothing refused.
    const ToolRun again =
        wrap({"make", kHexter, exampleSynth(), W6_TFX_DSSI, "--into", into.string(), "--module", builtModule()});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(filesIn(into), expected);
}

// Blanks and letters beyond ASCII in the synth's path (a home folder such as /home/jürgen)
// reach the module whole.
TEST(WrapMake, IndexNamesOneDescriptorAndUnusualPathsSurvive) {
    // A folder and file name to copy the fixture to, and whether the .cfg must put double quotes
    // around the resulting path.
    struct Case {
        const char* folder;
        const char* file;
        bool quoted;
    };
    // Blanks decide about the quotes, not bytes beyond ASCII: the second path has such bytes but
    // no blank and stays bare, the first has blanks only, and the third has both. The third folder
    // is also two levels deep, which is why create_directories is used below.
    const Case cases[] = {{"my synths", "fixture lib.so", true},
                          {"j\xC3\xBCrgen", "\xCE\xA9synth.so", false},
                          {"J\xC3\xBCrgen M\xC3\xBCller/\xE9\x9F\xB3", "fixture.so", true}};
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path libraries = dir.path / c.folder;
        fs::create_directories(libraries);
        const fs::path library = libraries / c.file;
        fs::copy_file(W6_TFX_DSSI, library);
        const fs::path into = dir.path / "vst";
        // The suffix :1 picks descriptor 1 alone. Its label gives the stem evil_name_x, so one
        // pair and the manifest are expected where the whole library would give five pairs.
        const ToolRun run = wrap({"make", library.string() + ":1", "--into", into.string(), "--module", builtModule()});
        ASSERT_EQ(run.code, 0) << c.folder << "\n" << run.err;
        EXPECT_EQ(filesIn(into), (std::set<std::string>{".w6wrap-manifest.json", "evil_name_x.so", "evil_name_x.cfg"}));
        const std::string path = c.quoted ? "\"" + library.string() + "\"" : library.string();
        // The expected text is spelled out here instead of taken from w6tools::configText, which
        // pins the file format itself. For the first case it is filename, the path in double
        // quotes, a line break, then index 1 and a line break.
        EXPECT_EQ(readText(into / "evil_name_x.cfg"), "filename " + path + "\nindex 1\n") << c.folder;
        EXPECT_EQ(moduleName((into / "evil_name_x.so").string()), "w6tools odd label") << c.folder;
        // status reads the unusual path back and must still find the library there. A path damaged
        // on its way into or out of the record would show up as an exit code other than 0.
        const ToolRun status = wrap({"status", "--into", into.string(), "--module", builtModule()});
        EXPECT_EQ(status.code, 0) << c.folder << "\n" << status.out;
    }
}

// Separates two outcomes of --all. A wrapper that should have been made but could not be counts as
// skipped and turns the exit code to 1. A library or synth that is no candidate is only mentioned
// and leaves the code alone.
TEST(WrapMake, AllWrapsWhatCanPlayOnTheDssiPath) {
    TempDir dir;
    const fs::path libraries = dir.path / "dssi";
    fs::create_directories(libraries);
    fs::copy_file(exampleSynth(), libraries / "w6synth.so");
    fs::copy_file(W6_TFX_CRASH, libraries / "crash.so");
    fs::copy_file("/usr/lib/ladspa/amp.so", libraries / "amp.so");
    fs::copy_file(W6_TFX_DSSI, libraries / "say\"cheese\".so");   // a name the .cfg cannot carry
    fs::copy_file(W6_TFX_WIDE, libraries / "wide.so");
    const fs::path into = dir.path / "vst";
    const ToolRun run = wrap({"make", "--all", "--into", into.string(), "--module", builtModule()},
                             {"DSSI_PATH=" + libraries.string()});
    EXPECT_EQ(run.code, 1) << "one library skipped";
    EXPECT_EQ(filesIn(into), (std::set<std::string>{".w6wrap-manifest.json", "w6synth.so", "w6synth.cfg"}));
    EXPECT_NE(run.err.find("cheese\".so index 0 (w6tfx_gate): its path cannot be written into the .cfg: it holds a "
                           "double quote"),
              std::string::npos)
        << run.err;
    // The five skips are the five descriptors of the one library with quotes in its name, each
    // counted by itself. amp.so, crash.so and wide.so are reported as left out and do not enter
    // the sum.
    EXPECT_NE(run.err.find("make: made 1, skipped 5"), std::string::npos) << run.err;
    // What --all leaves out by design (no DSSI library, a synth the module cannot play) is
    // named, and is no skip: the exit code says whether a wrapper it meant to make is missing.
    EXPECT_NE(run.err.find("left out " + (libraries / "amp.so").string() + ": no dssi_descriptor"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(w6tfx_crash): no run_synth, it would stay silent"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(w6tfx_wide): its 600 ports do not fit the module's port table"), std::string::npos)
        << run.err;

    // One more run of make --all on the same folder after changing its contents: what to delete
    // first, what to add, and the exit code and message to expect.
    struct Case {
        const char* what;
        std::vector<std::string> remove;   // from the folder above
        const char* plant;                 // a file that is no library, or nullptr
        int code;
        std::string message;   // "" for none
    };
    // The rows build on each other, because the folder is not set up anew. The first removes the
    // library with the quotes, and the second names it again so that the row also holds alone;
    // fs::remove on a missing file just returns false. The planted file cannot be loaded and so
    // counts as one skip, unlike amp.so, which loads but offers no DSSI synth.
    const Case cases[] = {
        {"only what is left out by design", {"say\"cheese\".so"}, nullptr, 0, ""},
        {"a library that cannot be loaded", {"say\"cheese\".so"}, "junk.so", 1, "make: made 1, skipped 1"},
    };
    for (const Case& c : cases) {
        for (const std::string& name : c.remove) fs::remove(libraries / name);
        if (c.plant != nullptr) writeText(libraries / c.plant, "not a library");
        const ToolRun again = wrap({"make", "--all", "--into", into.string(), "--module", builtModule()},
                                   {"DSSI_PATH=" + libraries.string()});
        EXPECT_EQ(again.code, c.code) << c.what << "\n" << again.err;
        // Compares two truth values, so it fails both when a skip goes unreported and when a run
        // with exit code 0 mentions one.
        EXPECT_EQ(again.err.find("skipped") != std::string::npos, c.code != 0) << c.what << "\n" << again.err;
        if (!c.message.empty()) {
            EXPECT_NE(again.err.find(c.message), std::string::npos) << c.what << "\n" << again.err;
        }
    }
}

// make takes what list and status show: the library's file name, a label or a synth's
// name, in any case where only one synth fits; a name that fits none gets the closest.
TEST(WrapMake, TakesTheNamesListShows) {
    W6_NEED_INSTALLED("/usr/lib/dssi/amsynth_dssi.so", "/usr/lib/dssi/Kars-dssi.so", "/usr/lib/dssi/fluidsynth-dssi.so",
                      "/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", kHexter);
    // A name as a user would type it and where it must lead. An empty library means that make must
    // refuse the name, and only then is message looked at; otherwise library and index are
    // compared with the output.
    struct Case {
        const char* name;
        std::string library;   // "" for a refusal
        int index;
        int code;
        std::string message;
    };
    const std::string sampler = "/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so";
    // A match on a label or a synth's name picks a descriptor and not just a library: mono_sampler
    // leads to index 1 and "simple stereo sampler" to index 0 of the same file. "sampler" is
    // merely part of several names, which is no match, so it gets suggestions. "qqqqqqqq" is close
    // to nothing and gets a pointer to w6wrap list instead.
    const Case cases[] = {
        {"amsynth", "/usr/lib/dssi/amsynth_dssi.so", 0, 0, ""},
        {"Kars", "/usr/lib/dssi/Kars-dssi.so", 0, 0, ""},
        {"kars", "/usr/lib/dssi/Kars-dssi.so", 0, 0, ""},
        {"FluidSynth-DSSI", "/usr/lib/dssi/fluidsynth-dssi.so", 0, 0, ""},
        {"amsynth_DSSI", "/usr/lib/dssi/amsynth_dssi.so", 0, 0, ""},
        {"mono_sampler", sampler, 1, 0, ""},
        {"simple stereo sampler", sampler, 0, 0, ""},
        {"HEXTER", kHexter, 0, 0, ""},
        {"hextr", "", 0, 3, "hextr: not found on the DSSI path (give a path, or set DSSI_PATH); closest: hexter\n"},
        {"sampler", "", 0, 3, "closest: trivial_sampler, stereo_sampler, Simple Stereo Sampler\n"},
        {"qqqqqqqq", "", 0, 3,
         "qqqqqqqq: not found on the DSSI path (give a path, or set DSSI_PATH); w6wrap list "
         "shows the synths there\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // A dry run resolves the name and reports the wrapper without writing it. The cases can
        // therefore share one folder, although several of them lead to the same synth.
        const ToolRun run = wrap({"make", c.name, "--into", dir.path.string(), "--module", builtModule(), "--dry-run"});
        EXPECT_EQ(run.code, c.code) << c.name << "\n" << run.err;
        if (c.library.empty()) {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
            continue;
        }
        // The blank and bracket after the index end the number, so an expected index 1 cannot be
        // satisfied by an index 10.
        EXPECT_NE(run.out.find(" for " + c.library + " index " + std::to_string(c.index) + " ("), std::string::npos)
            << c.name << "\n"
            << run.out << run.err;
    }
    // A name two libraries share is refused, naming both.
    const fs::path first = dir.path / "a";
    const fs::path second = dir.path / "b";
    fs::create_directories(first);
    fs::create_directories(second);
    // The same library under two different file names. The file names do not clash, so the tie
    // arises from the label w6synth alone, which the upper-case W6SYNTH fits in both copies.
    fs::copy_file(exampleSynth(), first / "one.so");
    fs::copy_file(exampleSynth(), second / "two.so");
    const ToolRun twins = wrap({"make", "W6SYNTH", "--into", dir.path.string(), "--module", builtModule()},
                               {"DSSI_PATH=" + first.string() + ":" + second.string()});
    // An ambiguous name is an error in the command line, hence 2, while a name that fits nothing
    // gives 3. The message lists the candidates as path:index, a form that make accepts as an
    // argument.
    EXPECT_EQ(twins.code, 2) << twins.err;
    EXPECT_NE(twins.err.find("W6SYNTH: names more than one synth: " + (first / "one.so").string() + ":0 (w6synth), " +
                             (second / "two.so").string() + ":0 (w6synth); give one of these"),
              std::string::npos)
        << twins.err;
}

// A synth that is silent without a file is made with the next step said, status shows it
// until configure gives one, and one synth can get its file while --all makes the rest.
TEST(WrapMake, SynthsThatNeedAFileAreNamed) {
    W6_NEED_INSTALLED("/usr/lib/dssi/fluidsynth-dssi.so", "/usr/share/sounds/sf2/TimGM6mb.sf2");
    TempDir dir;
    const fs::path into = dir.path / "vst";
    const std::string fluid = "/usr/lib/dssi/fluidsynth-dssi.so";
    const std::string soundfont = "load=/usr/share/sounds/sf2/TimGM6mb.sf2";
    const ToolRun made = wrap({"make", "fluidsynth-dssi", "--into", into.string(), "--module", builtModule()});
    EXPECT_EQ(made.code, 0) << made.err;
    // The whole of stderr is compared: the note must be the only output there. Since the exit code
    // is 0, the missing soundfont is advice at this point and no failure.
    EXPECT_EQ(made.err, "w6wrap: note: FluidSynth-DSSI.so needs a soundfont: w6wrap make fluidsynth-dssi --into " +
                            into.string() + " --configure load=FILE\n");
    const ToolRun listed = wrap({"list"});
    EXPECT_NE(listed.out.find("\n" + fluid + "\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("     needs a soundfont: w6wrap make fluidsynth-dssi --configure load=FILE\n"),
              std::string::npos)
        << listed.out;
    // Unlike make, status does treat the missing soundfont as a state that needs attention and
    // exits with 1. Its suggested command names the synth by path and index instead of by the
    // short name typed above.
    const ToolRun status = wrap({"status", "--into", into.string(), "--module", builtModule()});
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(status.out.find("needs configure: silent without a soundfont (w6wrap make " + fluid + ":0 --into " +
                              into.string() + " --configure load=FILE)"),
              std::string::npos)
        << status.out;
    // The same wrapper again, now with the pair. Its .cfg is still as w6wrap wrote it, so it is
    // replaced without --force, and the note disappears from stderr.
    const ToolRun configured =
        wrap({"make", "fluidsynth-dssi", "--into", into.string(), "--module", builtModule(), "--configure", soundfont});
    EXPECT_EQ(configured.code, 0) << configured.err;
    EXPECT_EQ(configured.err, "");
    EXPECT_EQ(wrap({"status", "--into", into.string(), "--module", builtModule()}).code, 0);

    // --all with a named synth: its --configure goes to it alone.
    const fs::path libraries = dir.path / "dssi";
    fs::create_directories(libraries);
    // Copies in a folder of their own limit --all to exactly these two synths, whatever else is
    // installed. The short name must then resolve to the copy as well, which the path expected in
    // FluidSynth-DSSI.cfg confirms.
    fs::copy_file(fluid, libraries / "fluidsynth-dssi.so");
    fs::copy_file(exampleSynth(), libraries / "w6synth.so");
    const fs::path all = dir.path / "all";
    const ToolRun both = wrap({"make", "--all", "fluidsynth-dssi", "--configure", soundfont, "--into", all.string(),
                               "--module", builtModule()},
                              {"DSSI_PATH=" + libraries.string()});
    EXPECT_EQ(both.code, 0) << both.err;
    EXPECT_EQ(readText(all / "FluidSynth-DSSI.cfg"),
              w6tools::configText((libraries / "fluidsynth-dssi.so").string(), 0,
                                  {{"load", "/usr/share/sounds/sf2/TimGM6mb.sf2"}}));
    // No pairs are passed to configText here: the example synth was reached through --all only and
    // must not receive the soundfont meant for the named one.
    EXPECT_EQ(readText(all / "w6synth.cfg"), w6tools::configText((libraries / "w6synth.so").string(), 0));
    EXPECT_EQ(both.err, "");
}

// Gives no --into and points HOME at a temporary folder, so the default is exercised without
// touching the real home folder of whoever runs the tests. The .vst folder is not created
// beforehand; make has to do it.
TEST(WrapMake, DefaultFolderIsDotVstInHome) {
    TempDir home;
    const ToolRun run =
        wrap({"make", kHexter, "--module", builtModule()}, {"DSSI_PATH=", "HOME=" + home.path.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(home.path / ".vst" / "hexter.so"));
    EXPECT_TRUE(fs::is_regular_file(home.path / ".vst" / "hexter.cfg"));
}

// Whatever is in the way of one wrapper skips that one, with its reason and the next step,
// and every other wrapper is still made.
TEST(WrapMake, SkipsEachClashAndMakesTheRest) {
    // ASSERT_EQ needs a function that returns void, and when it fails it leaves only this lambda.
    // The test goes on, with the failure recorded.
    auto makeHexter = [](const fs::path& dir) {
        ASSERT_EQ(wrap({"make", kHexter, "--into", dir.string(), "--module", builtModule()}).code, 0);
    };
    // Makes a genuine wrapper first, so that the .cfg is on record, and then overwrites it.
    // Without the first step the file would count as the user's own and lead to a different
    // message.
    auto editConfig = [&makeHexter](const fs::path& dir) {
        makeHexter(dir);
        writeText(dir / "hexter.cfg", "filename /usr/lib/dssi/xsynth-dssi.so\n");
    };
    // One obstacle for the hexter wrapper. plant sets it up, message is the reason expected after
    // the path, and forcedCode is the exit code once --force is given. The message starts with the
    // extension, so it also says which half of the pair is in the way.
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir, const fs::path& outside)> plant;
        std::string message;   // after "<dir>/hexter."
        int forcedCode;        // with --force
    };
    // Only the link still fails with --force; the other obstacles are then replaced and the run
    // ends with 0. In the last row clean leaves the edited pair in place and on record, so make
    // must give the same reason as for a pair that was never cleaned.
    const Case cases[] = {
        {"a file of the user's", [](const fs::path& dir, const fs::path&) { writeText(dir / "hexter.so", "mine"); },
         "so exists and w6wrap did not make it; choose another folder with --into, or another name with --name", 0},
        {"a link to a file outside",
         [](const fs::path& dir, const fs::path& outside) { fs::create_symlink(outside, dir / "hexter.cfg"); },
         "cfg is a link (w6wrap never replaces one, even with --force)", 1},
        {"a .cfg of w6wrap's, edited", [&editConfig](const fs::path& dir, const fs::path&) { editConfig(dir); },
         "cfg changed since w6wrap made it; move it away, or give --force to replace it", 0},
        {"a .cfg that clean left behind",
         [&editConfig](const fs::path& dir, const fs::path&) {
             editConfig(dir);
             ASSERT_EQ(wrap({"clean", "--into", dir.string()}).code, 0);
         },
         "cfg changed since w6wrap made it", 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path outside = dir.path / "outside.txt";
        writeText(outside, "outside");
        const fs::path into = dir.path / "vst";
        fs::create_directories(into);
        c.plant(into, outside);
        // Both halves are remembered together. An obstacle at one of them must keep the other from
        // being written too, or a module would end up beside a .cfg that does not belong to it.
        const std::string planted = readText(into / "hexter.so") + "|" + readText(into / "hexter.cfg");
        // The example synth has no obstacle and serves as the control: the run must skip hexter,
        // make w6synth and report both with exit code 1.
        const ToolRun run = wrap({"make", kHexter, exampleSynth(), "--into", into.string(), "--module", builtModule()});
        EXPECT_EQ(run.code, 1) << c.what;
        EXPECT_NE(run.err.find("w6wrap: skipped " + std::string(kHexter) +
                               " index 0 (hexter): " + (into / "hexter.").string() + c.message),
                  std::string::npos)
            << c.what << "\n"
            << run.err;
        // Picks out the row with the user's own file. Its forcedCode of 0 shows that --force does
        // replace such a file, but the message must offer only another folder or another name.
        if (c.message.find("did not make") != std::string::npos) {
            EXPECT_EQ(run.err.find("--force"), std::string::npos) << c.what << ": never suggested for a foreign file";
        }
        EXPECT_NE(run.err.find("make: made 1, skipped 1"), std::string::npos) << c.what << "\n" << run.err;
        EXPECT_EQ(readText(into / "w6synth.so"), readText(builtModule())) << c.what << ": the other one is made";
        EXPECT_EQ(readText(into / "hexter.so") + "|" + readText(into / "hexter.cfg"), planted) << c.what;
        EXPECT_EQ(readText(outside), "outside") << c.what;

        // Only hexter is named this time, so the exit code speaks for the obstacle alone. The file
        // outside is checked once more, because writing through the link would change it even
        // where the folder itself looks right.
        const ToolRun forced = wrap({"make", kHexter, "--into", into.string(), "--module", builtModule(), "--force"});
        EXPECT_EQ(forced.code, c.forcedCode) << c.what << "\n" << forced.err;
        EXPECT_EQ(readText(outside), "outside") << c.what;
        if (c.forcedCode == 0) {
            EXPECT_EQ(readText(into / "hexter.so"), readText(builtModule())) << c.what;
            EXPECT_EQ(readText(into / "hexter.cfg"), w6tools::configText(kHexter, 0)) << c.what;
        }
    }
}

// Links planted where w6wrap writes are never followed: the file they point to stays as it
// is, and what w6wrap makes is a plain file of its own.
TEST(WrapMake, NeverWritesThroughAPlantedLink) {
    // The hidden names beside the final ones where temporary files for the module, the .cfg and
    // the manifest could go. Each gets its own run with a fresh folder.
    const char* const names[] = {".hexter.so.w6wrap-tmp", ".hexter.cfg.w6wrap-tmp", ".w6wrap-manifest.json.tmp"};
    for (const char* name : names) {
        TempDir dir;
        const fs::path outside = dir.path / "victim";
        writeText(outside, "precious");
        // The target starts without the execute bit. The module copy must be executable, so
        // setting its permissions through the planted link would leave that bit on the target even
        // if its text stayed the same.
        fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path into = dir.path / "vst";
        fs::create_directories(into);
        fs::create_symlink(outside, into / name);
        const ToolRun run = wrap({"make", kHexter, "--into", into.string(), "--module", builtModule()});
        EXPECT_EQ(run.code, 0) << name << "\n" << run.err;
        EXPECT_EQ(readText(outside), "precious") << name;
        EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_exec, fs::perms::none) << name;
        // symlink_status does not follow links. A result that was itself a link to a regular file
        // would fail here, where fs::is_regular_file on the plain path would accept it.
        for (const char* made : {"hexter.so", "hexter.cfg", ".w6wrap-manifest.json"}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(into / made))) << name << ": " << made;
        }
        // The link is neither followed nor deleted, and make still exits with 0, so the temporary
        // file must have gone somewhere other than this name.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(into / name))) << name << ": left as it was";
    }
    // A record that is a link is not read, and nothing is written.
    TempDir dir;
    const fs::path elsewhere = dir.path / "elsewhere.json";
    // The target is a well-formed, empty record. Nothing in its contents could cause a refusal,
    // which leaves the link as the only reason.
    writeText(elsewhere, R"({"version":1,"entries":[]})");
    fs::create_symlink(elsewhere, dir.path / ".w6wrap-manifest.json");
    const ToolRun run = wrap({"make", kHexter, "--into", dir.path.string(), "--module", builtModule()});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("cannot be read as w6wrap's record"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.path / "hexter.so"));
}

TEST(WrapMake, ConfigureValuesAndANameOfOnesOwn) {
    TempDir dir;
    // Options before the library take one value each; hexter takes both pairs.
    const ToolRun run = wrap({"make", "--configure", "DSSI:PROJECT_DIRECTORY=/my banks", "--configure", "polyphony=8",
                              kHexter, "--into", dir.path.string(), "--module", builtModule(), "--name", "my-hexter"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readText(dir.path / "my-hexter.cfg"), "filename " + std::string(kHexter) +
                                                        "\nindex 0\nconfigure DSSI:PROJECT_DIRECTORY \"/my banks\"\n"
                                                        "configure polyphony 8\n");
    EXPECT_EQ(moduleName((dir.path / "my-hexter.so").string()), "hexter DX7 emulation (v1.1.1)");
}

// A --configure pair the synth refuses is not written: that wrapper is skipped with the
// synth's message (on one line), the others are made, and make fails with 11; a dry run
// tries the pairs too.
TEST(WrapMake, PairsTheSynthRefusesAreNotWritten) {
    TempDir dir;
    const std::string lib = W6_TFX_CONFIGURE;
    // Builds the complete line including its line break. A synth's message that ran over several
    // lines, or had text added after it, would not match.
    auto skipped = [&lib](int index, const std::string& label, const std::string& why) {
        return "w6wrap: skipped " + lib + " index " + std::to_string(index) + " (" + label + "): " + why + "\n";
    };
    const std::string failRefused = "--configure fail=1: configure fail refused by the synth: refused as asked";
    // A set of make arguments with the exit code, the lines that stderr must contain, and the
    // stems of the modules that must exist afterwards.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> err;   // lines stderr holds
        std::set<std::string> made;     // module stems
    };
    // A library without an index covers both of its descriptors, so in the third row one refused
    // pair gives two skips. That row also shows how the message is cleaned: the escape characters
    // appear as question marks and the line break as a blank, which keeps terminal codes and extra
    // lines out of the report.
    const Case cases[] = {
        {{lib + ":1", "--configure", "fail=1"}, 11, {skipped(1, "w6tfx_conf_plain", failRefused)}, {}},
        {{lib + ":0", "--configure", "fail=1", "--dry-run"}, 11, {skipped(0, "w6tfx_conf_programs", failRefused)}, {}},
        {{lib, "--configure", "good=2", "--configure", "noisy=3"},
         11,
         {skipped(0, "w6tfx_conf_programs",
                  "--configure noisy=3: configure noisy refused by the synth: first line ?[31msecond?[0m line"),
          "w6wrap: make: made 0, skipped 2\n"},
         {}},
        // A synth without configure takes any pair; the other is made.
        {{lib + ":1", W6_TFX_DSSI + std::string(":0"), "--configure", "fail=1"},
         11,
         {skipped(1, "w6tfx_conf_plain", failRefused), "w6wrap: make: made 1, skipped 1\n"},
         {"w6tfx_gate"}},
        {{lib, "--configure", "good=2"}, 0, {}, {"w6tfx_conf_programs", "w6tfx_conf_plain"}},
    };
    for (const Case& c : cases) {
        const fs::path into = dir.path / "vst";
        std::vector<std::string> args = {"make", "--into", into.string(), "--module", builtModule()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = wrap(args);
        const std::string what = c.args[0] + " " + c.args.back();
        EXPECT_EQ(run.code, c.code) << what << "\n" << run.err;
        for (const std::string& line : c.err) EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
        std::set<std::string> made;
        // Only modules count here. The .cfg files and the manifest are passed over, and where make
        // never created the folder the loop has nothing to visit and the set stays empty.
        for (const std::string& file : filesIn(into))
            if (fs::path(file).extension() == ".so") made.insert(fs::path(file).stem().string());
        EXPECT_EQ(made, c.made) << what;
        if (c.code == 0) {
            // The run named the library without an index, so the pair must reach descriptor 1 as
            // well. The line breaks on both sides make sure it stands as a line of its own.
            EXPECT_NE(readText(into / "w6tfx_conf_plain.cfg").find("\nconfigure good 2\n"), std::string::npos);
        }
        std::error_code ignored;
        // The cases share one folder name. Without the removal, modules from one case would be
        // counted as made by the next.
        fs::remove_all(into, ignored);
    }
}

// The target folder does not exist beforehand and must not exist afterwards: a dry run may not
// even create the folder, let alone the manifest.
TEST(WrapMake, DryRunWritesNothing) {
    TempDir dir;
    const fs::path into = dir.path / "not-yet";
    const ToolRun run = wrap({"make", kHexter, "--into", into.string(), "--module", builtModule(), "--dry-run"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(
        run.out.find("would make " + (into / "hexter.so").string() + " and hexter.cfg for " + kHexter + " index 0"),
        std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(into));
}

TEST(WrapClean, RemovesExactlyWhatMakeWrote) {
    TempDir dir;
    writeText(dir.path / "mine.txt", "keep me");
    writeText(dir.path / "other.so", "someone else's module");
    writeText(dir.path / "sub" / "deep.cfg", "filename /x.so");
    // Taken before make runs, with files that look like w6wrap's own: a .so, and a .cfg in a
    // subfolder. clean must go by its record and not by extension, and this set is what has to
    // remain.
    const std::set<std::string> before = filesIn(dir.path);
    ASSERT_EQ(wrap({"make", kHexter, exampleSynth(), "--into", dir.path.string(), "--module", builtModule()}).code, 0);
    // The five new files are two modules, two .cfg files and the manifest.
    EXPECT_EQ(filesIn(dir.path).size(), before.size() + 5);

    const ToolRun dry = wrap({"clean", "--into", dir.path.string(), "--dry-run"});
    EXPECT_EQ(dry.code, 0);
    EXPECT_NE(dry.out.find("would remove " + (dir.path / "hexter.so").string()), std::string::npos) << dry.out;
    EXPECT_EQ(filesIn(dir.path).size(), before.size() + 5) << "a dry run removes nothing";

    const ToolRun clean = wrap({"clean", "--into", dir.path.string()});
    EXPECT_EQ(clean.code, 0) << clean.err;
    // Equality with the earlier set means that the manifest is gone too, once no wrapper is left
    // for it to record.
    EXPECT_EQ(filesIn(dir.path), before);
    EXPECT_EQ(readText(dir.path / "other.so"), "someone else's module");
    EXPECT_EQ(wrap({"clean", "--into", dir.path.string()}).out, "nothing to clean in " + dir.path.string() + "\n");
}

// The pair is the unit for clean. The module itself was not edited, but removing it alone would
// leave the user's .cfg without its module, so both stay. That is no failure, and the exit code is
// 0.
TEST(WrapClean, LeavesAnEditedPairWholeAndOnRecord) {
    TempDir dir;
    ASSERT_EQ(wrap({"make", kHexter, "--into", dir.path.string(), "--module", builtModule()}).code, 0);
    writeText(dir.path / "hexter.cfg", "filename /usr/lib/dssi/xsynth-dssi.so\n");   // edited by hand
    const ToolRun clean = wrap({"clean", "--into", dir.path.string()});
    EXPECT_EQ(clean.code, 0);
    EXPECT_NE(clean.out.find("left " + (dir.path / "hexter.so").string() +
                             " and hexter.cfg as they are: hexter.cfg changed since w6wrap made it"),
              std::string::npos)
        << clean.out;
    // The manifest has to survive along with the pair. Without it status could not report the
    // change below, and a later make would take the files for someone else's.
    EXPECT_EQ(filesIn(dir.path), (std::set<std::string>{"hexter.so", "hexter.cfg", ".w6wrap-manifest.json"}));
    EXPECT_NE(
        wrap({"status", "--into", dir.path.string()}).out.find("changed: hexter.cfg changed since w6wrap made it"),
        std::string::npos);
}

// Each state status tells apart, with the next step, in columns past the longest names.
TEST(WrapStatus, NamesTheStateOfEachPair) {
    TempDir dir;
    const fs::path libraries = dir.path / "lib";
    fs::create_directories(libraries);
    // A private copy of the example synth, because its library is deleted later on to produce the
    // state "is gone".
    fs::copy_file(exampleSynth(), libraries / "w6synth.so");
    const fs::path into = dir.path / "vst";
    const std::string synthLibrary = (libraries / "w6synth.so").string();
    ASSERT_EQ(
        wrap({"make", kHexter, synthLibrary, W6_TFX_DSSI, "--into", into.string(), "--module", builtModule()}).code, 0);
    const ToolRun fresh = wrap({"status", "--into", into.string(), "--module", builtModule()});
    EXPECT_EQ(fresh.code, 0) << fresh.out << fresh.err;
    // One line for each wrapper and no heading: hexter, the example synth and the fixture's five
    // descriptors make seven.
    EXPECT_EQ(fresh.outLines().size(), 7u);
    for (const std::string& line : fresh.outLines()) EXPECT_EQ(line.substr(line.size() - 4), "  ok") << line;

    const fs::path newer = dir.path / "w6dssi.so";
    // One byte more than the installed module, written after the copies were made. With it as
    // --module, every copy in the folder is out of date.
    writeText(newer, readText(builtModule()) + "x");
    // Four pairs now get one defect each, and hexter none. Since all copies also lag behind the
    // newer module, the lines for those four show that a missing library, a missing half or an
    // edited .cfg is reported ahead of an outdated copy.
    fs::remove(libraries / "w6synth.so");
    fs::remove(into / "w6tfx_gate.cfg");
    fs::remove(into / "evil_name_x.so");
    writeText(into / "w6tfx_dssi.cfg", "filename /elsewhere.so\n");
    const ToolRun run = wrap({"status", "--into", into.string(), "--module", newer.string()});
    EXPECT_EQ(run.code, 1);
    const std::string again = " --into " + into.string();
    const std::string fixture = W6_TFX_DSSI;
    // Each state comes with the command that deals with it. Only the edited .cfg needs --force,
    // and for the deleted library clean is suggested, since make would have nothing to wrap. For
    // evil_name_x.so only the start of the text is compared.
    const std::pair<std::string, std::string> expected[] = {
        {"hexter.so", "stale: the copy is older than " + newer.string() + " (w6wrap make " + kHexter + ":0" + again +
                          " updates it)"},
        {"w6synth.so",
         "stale: the library " + synthLibrary + " is gone (w6wrap clean" + again + " removes the wrapper)"},
        {"w6tfx_gate.so", "missing: w6tfx_gate.cfg is gone (w6wrap make " + fixture + ":0" + again +
                              " makes it again, w6wrap clean" + again + " forgets it)"},
        {"evil_name_x.so", "missing: evil_name_x.so is gone ("},
        {"w6tfx_dssi.so", "changed: w6tfx_dssi.cfg changed since w6wrap made it (left alone; w6wrap make " + fixture +
                              ":3" + again + " --force replaces it)"},
    };
    const std::vector<std::string> lines = run.outLines();
    size_t column = std::string::npos;
    for (const auto& [file, state] : expected) {
        // rfind with position 0 tests whether the line begins with the file name. The added blank
        // makes sure that the name ends there.
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&file](const std::string& l) { return l.rfind(file + " ", 0) == 0; });
        ASSERT_NE(line, lines.end()) << file << "\n" << run.out;
        const size_t at = line->find(state);
        EXPECT_NE(at, std::string::npos) << *line;
        // The first row sets the column and the others must start their state at the same place,
        // however long their file names are.
        if (column == std::string::npos) column = at;
        EXPECT_EQ(at, column) << *line;
    }
}

// Mixes usable libraries with one that fails when instantiated, one that is not DSSI, one file
// that is no library, a text file and a search folder that does not exist. list must get through
// them all, exit with 0 and describe each library in its own block.
TEST(WrapList, EveryDescriptorAndLibrariesThatMisbehave) {
    TempDir dir;
    const fs::path libraries = dir.path / "dssi";
    fs::create_directories(libraries);
    fs::copy_file(exampleSynth(), libraries / "w6synth.so");
    fs::copy_file(W6_TFX_DSSI, libraries / "fixture.so");
    fs::copy_file(W6_TFX_CRASH, libraries / "crash.so");
    fs::copy_file("/usr/lib/ladspa/amp.so", libraries / "amp.so");
    writeText(libraries / "junk.so", "not a library");
    writeText(libraries / "notes.txt", "not even named like one");
    const std::vector<std::string> env = {"DSSI_PATH=" + libraries.string() + ":/nonexistent"};

    const ToolRun run = wrap({"list"}, env);
    ASSERT_EQ(run.code, 0) << run.err;
    // True if text appears in the block of this library, meaning after the line with its path and
    // before the next blank line. The upper limit keeps a match in a later library's block from
    // counting. For a last block with no blank line after it, find returns npos, the largest
    // value, and the comparison still holds.
    auto after = [&run](const std::string& library, const std::string& text) {
        const size_t at = run.out.find("\n" + library + "\n");
        return at != std::string::npos && run.out.find(text, at) != std::string::npos &&
               run.out.find(text, at) < run.out.find("\n\n", at + 1);
    };
    EXPECT_EQ(run.outLines()[0], "DSSI path: " + libraries.string() + ":/nonexistent");
    EXPECT_TRUE(after((libraries / "amp.so").string(), "cannot be read: no dssi_descriptor")) << run.out;
    EXPECT_TRUE(after((libraries / "junk.so").string(), "cannot be read: ")) << run.out;
    EXPECT_TRUE(after((libraries / "crash.so").string(), "programs: unknown (instantiating it ")) << run.out;
    EXPECT_TRUE(after((libraries / "crash.so").string(), "no run_synth")) << run.out;
    EXPECT_TRUE(after((libraries / "fixture.so").string(), "  4  w6tfx_gate")) << run.out;
    EXPECT_TRUE(after((libraries / "w6synth.so").string(), "w6 Subtractive Polysynth  (w6 project)")) << run.out;
    EXPECT_TRUE(after((libraries / "w6synth.so").string(), "ports: 0 audio in, 2 audio out")) << run.out;
    EXPECT_EQ(run.out.find("notes.txt"), std::string::npos);

    const ToolRun listed = wrap({"list", "--json"}, env);
    ASSERT_EQ(listed.code, 0);
    const json all = json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(all.is_array()) << listed.out;
    std::map<std::string, json> byName;
    // Keyed by file name, because the folder is a temporary one. The five entries are the four
    // copied libraries and junk.so; notes.txt does not count, as it lacks the extension.
    for (const json& library : all) byName[fs::path(library["library"].get<std::string>()).filename()] = library;
    EXPECT_EQ(byName.size(), 5u);
    EXPECT_EQ(byName["fixture.so"]["descriptors"].size(), 5u);
    // JSON gives the label exactly as the library holds it. The cleaned form evil_name_x is used
    // only for file names.
    EXPECT_EQ(byName["fixture.so"]["descriptors"][1]["label"], "../../evil name/x");
    EXPECT_GT(byName["w6synth.so"]["descriptors"][0]["programs"].get<int>(), 0);
    EXPECT_EQ(byName["w6synth.so"]["descriptors"][0]["programNames"].size(),
              byName["w6synth.so"]["descriptors"][0]["programs"].get<size_t>());
    // A failure is reported at the level where it happened: crash.so still has its descriptor,
    // with an error for the programs, while for amp.so the error belongs to the library as a
    // whole.
    EXPECT_TRUE(byName["crash.so"]["descriptors"][0].contains("programsError"));
    EXPECT_TRUE(byName["amp.so"].contains("error"));
}

// What a library prints while list --verbose reads it is shown marked as the synth's.
TEST(WrapList, VerboseMarksWhatLibrariesPrint) {
    W6_NEED_INSTALLED("/usr/lib/dssi/fluidsynth-dssi.so");
    TempDir dir;
    fs::copy_file("/usr/lib/dssi/fluidsynth-dssi.so", dir.path / "fluidsynth-dssi.so");
    const ToolRun run = wrap({"list", "--verbose"}, {"DSSI_PATH=" + dir.path.string()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("  | fluidsynth: "), std::string::npos) << run.err;
    std::istringstream err(run.err);
    // Every line on stderr must carry the mark, including the later lines of a message that spans
    // several. stdout is checked separately and must hold none of the library's output.
    for (std::string line; std::getline(err, line);) EXPECT_EQ(line.rfind("  | ", 0), 0u) << line;
    EXPECT_EQ(run.out.find("fluidsynth: "), std::string::npos) << run.out;
}

// Each wrong call must end with its own exit code and a single line on stderr, which rules out a
// page of usage text after the message.
TEST(WrapErrors, OneClearLineAndItsExitCode) {
    TempDir dir;
    const fs::path quoted = dir.path / "say\"cheese\".so";
    fs::copy_file(exampleSynth(), quoted);
    const std::string into = (dir.path / "vst").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // The codes follow a pattern: 2 for a mistake in the command line, 3 for something that cannot
    // be found, 4 for something that exists but is of the wrong kind, and 9 for a folder that
    // cannot be created. For the last, --into leads through hexter.so, a regular file, so the
    // system answers that it is not a directory.
    const Case cases[] = {
        {{"make", "--into", into}, 2, "make: name libraries (LIBRARY[:INDEX]) or give --all"},
        {{"make", "/nonexistent/synth.so", "--into", into}, 3, "/nonexistent/synth.so: no such library"},
        {{"make", "nosuchsynth", "--into", into}, 3, "nosuchsynth: not found on the DSSI path"},
        {{"make", "hexter:7", "--into", into},
         2,
         "hexter:7: bad index: /usr/lib/dssi/hexter.so has 1 descriptor (0..0)"},
        {{"make", "hexter:abc", "--into", into}, 2, "hexter:abc: bad index \"abc\" (a descriptor number"},
        {{"make", "hexter:-1", "--into", into}, 2, "hexter:-1: bad index \"-1\""},
        {{"make", dir.path.string(), "--into", into}, 4, dir.path.string() + ": is a directory"},
        {{"make", "/usr/lib/dssi", "--into", into}, 4, "/usr/lib/dssi: is a directory"},
        {{"make", kHexter, "--into", into, "--module", kHexter}, 4, "has no VSTPluginMain: not a VST 2.4 module"},
        {{"make", kHexter, "--into", into, "--module", dir.path.string()}, 4, "is a directory, not a module"},
        {{"make", kHexter, "--into", into, "--configure", "load"}, 2, "--configure load: expected KEY=VALUE"},
        {{"make", kHexter, "--into", into, "--configure", "load=a\"b"}, 2, "the value must hold no double quotes"},
        {{"make", kHexter, "--into", into, "--configure", "my key=1"}, 2, "the key must be printable ASCII"},
        {{"make", kHexter, "--into", into, "--name", "../x"}, 2, "--name ../x: use letters, digits"},
        {{"make", W6_TFX_DSSI, "--into", into, "--name", "x"}, 2, "--name names one wrapper"},
        {{"make", "/usr/lib/ladspa/amp.so", "--into", into}, 4, "no dssi_descriptor: not a DSSI library"},
        {{"make", kHexter, "--into", into, "--module", "/nonexistent/w6dssi.so"},
         3,
         "/nonexistent/w6dssi.so: no such module"},
        {{"frobnicate"}, 2, "w6wrap: unknown subcommand frobnicate (list, make, status or clean"},
        {{"make", kHexter, "--frob"}, 2, "(see w6wrap make --help)"},
        {{"make", kHexter, "--into", (fs::path(kHexter) / "vst").string()},
         9,
         "/usr/lib/dssi/hexter.so/vst: cannot create the folder: Not a directory (choose another with --into)"},
        {{}, 2, "w6wrap: "},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        std::vector<std::string> args = c.args;
        // A make case that names no module of its own gets the built one, so it fails for the
        // reason under test and not over the module. The check for empty args must come first,
        // because the last case has no args[0] to read.
        if (!args.empty() && args[0] == "make" && std::find(args.begin(), args.end(), "--module") == args.end()) {
            args.insert(args.end(), {"--module", builtModule()});
        }
        const ToolRun run = wrap(args);
        EXPECT_EQ(run.code, c.code) << "w6wrap" << shown << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << "w6wrap" << shown << "\n" << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "w6wrap" << shown << "\n" << run.err;
    }
    // A path the .cfg cannot carry is skipped, and nothing is written for it.
    const ToolRun run = wrap({"make", quoted.string(), "--into", into, "--module", builtModule()});
    // The library itself is fine and only its path cannot be written, so this counts as a skipped
    // wrapper with exit code 1 and not as a wrong command line.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("holds a double quote"), std::string::npos) << run.err;
    // The table above used the same folder for all but one of its make calls that give --into. Its
    // absence here therefore also shows that none of those refusals created it.
    EXPECT_FALSE(fs::exists(into));
}

}   // namespace
