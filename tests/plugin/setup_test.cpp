// What a host sees of the wrapper once the entry point returns: configuration, parameters,
// programs, names, flags and ids, with fixture synths whose port sets no real synth has.
#include "wrapper_test_support.h"

#include <sys/wait.h>

#include <cstring>

#include "plugin/W6_DescriptorId.h"
#include "tests/hosting/hosting_test_support.h"
#include "w6_version.h"

namespace {

using namespace w6test;

std::string fixture(int index) {
    return config(fixturePath(), index);
}

struct ParamCase {
    int32_t index;
    const char* name;   // as the host reads it: at most 8 characters
    float normalisedDefault;
    const char* display;   // null: not checked
};

// Control inputs in port order, interleaved in the fixture with audio and control outputs.
const ParamCase mapCases[] = {
    {0, "Level", 0.5f, nullptr},      // 0..2, default 1
    {1, "Steps", 0.25f, "5"},         // integer 1..16, default 4.75 (LADSPA "low"): 16 steps
    {2, "Switch", 0.0f, "Off"},       // toggled, default 0
    {3, "Gain", 0.0f, nullptr},       // 0..1, default 0
    {4, "Toggle O", 1.0f, "On"},      // toggled, default 1
    {5, "Toggle H", 0.0f, "Off"},     // toggled, default 0.5 truncates to 0
    {6, "ToggleIn", 1.0f, "On"},      // toggled and integer: a text parameter
    {7, "Cutoff F", 0.0f, nullptr},   // logarithmic 20..20000 mapped linearly, default 20
    {8, "Wide", 0.5f, nullptr},       // -1..1, default 0
    {9, "Free", 440.0f, nullptr},     // unbounded, default 440 on the 0..1 of no hint
};

TEST(Setup, ParametersFollowControlInputsInPortOrder) {
    resetFixtureLog();
    Wrapped w(fixture(W6FX_MAP));
    ASSERT_NE(w.effect, nullptr) << w.host->error();
    ASSERT_EQ(w.effect->numParams, 10);
    for (const auto& c : mapCases) {
        EXPECT_EQ(w.host->parameterName(c.index), c.name) << c.index;
        EXPECT_FLOAT_EQ(w.host->getParameter(c.index), c.normalisedDefault) << c.name;
        if (c.display != nullptr) {
            EXPECT_EQ(w.host->parameterDisplay(c.index), c.display) << c.name;
        }
    }
    // The logarithmic port is linear: normalised 0.5 is the middle of 20..20000.
    w.host->setParameter(7, 0.5f);
    EXPECT_EQ(w.host->parameterDisplay(7), "10010");
    w.host->setParameter(1, 1.0f);
    EXPECT_EQ(w.host->parameterDisplay(1), "16");
}

TEST(Setup, DescriptionProgramsAndTheSetUpInstance) {
    resetFixtureLog();
    Wrapped w(fixture(W6FX_MAP));
    ASSERT_NE(w.effect, nullptr) << w.host->error();
    EXPECT_EQ(w.host->effectName(), "W6 Fixture Map");
    EXPECT_EQ(w.host->productString(), "W6 Fixture Map");
    EXPECT_EQ(w.host->vendorString(), "w6 tests");
    EXPECT_EQ(w.effect->flags, 0x330);
    EXPECT_EQ(w.effect->numInputs, 0);
    EXPECT_EQ(w.effect->numOutputs, 2);
    EXPECT_EQ(w.effect->uniqueID, W6_DescriptorVstId("w6fx_map", 9100));
    EXPECT_EQ(w.host->dispatch(effGetPlugCategory), 2);
    // The project's version, as the record and the opcode both report it.
    EXPECT_EQ(w.effect->version, W6_VERSION_NUMBER);
    EXPECT_EQ(w.host->dispatch(effGetVendorVersion), W6_VERSION_NUMBER);
    ASSERT_EQ(w.effect->numPrograms, 3);
    EXPECT_EQ(w.host->programNameIndexed(0), "Alpha");
    EXPECT_EQ(w.host->programNameIndexed(1), "Bravo");
    EXPECT_EQ(w.host->programNameIndexed(2), std::string("A name much longer than twenty-four").substr(0, 24));
    // Programs were read from an instance at 44100, kept untouched (nothing connected) for
    // a first resume at that rate; closing without one ends it.
    W6fx_Log* log = fixtureLog();
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(log->trail, "I");
    EXPECT_EQ(log->lastSampleRate, 44100u);
    EXPECT_EQ(log->liveInstances, 1u);
    EXPECT_EQ(log->connectCount, 0u);
    w.host->close();
    EXPECT_STREQ(log->trail, "IC");
    EXPECT_EQ(log->liveInstances, 0u);
    EXPECT_EQ(log->violations, 0u) << log->firstViolation;
}

// The set-up instance exists to list programs: a synth without get_program gets none (a
// host pays for it at every scan), one with it gets it once, at 44100, configured first,
// and plays it when the host's rate is 44100 too.
TEST(Setup, SetUpInstanceOnlyForPrograms) {
    const struct {
        int index;
        std::vector<int> calls;
        int32_t programs;
    } cases[] = {
        {0,
         {FIXTURE_INSTANTIATE, FIXTURE_CONFIGURE, FIXTURE_GET_PROGRAM, FIXTURE_GET_PROGRAM, FIXTURE_GET_PROGRAM,
          FIXTURE_GET_PROGRAM},
         3},
        {1, {}, 0},   // "recorder_bare": nothing but run_synth
    };
    for (const auto& c : cases) {
        RecordingLog rec;
        ASSERT_NE(rec.log, nullptr);
        Wrapped w(config(W6_FIXTURE_RECORDING, c.index) + "configure \"key\" \"value\"\n");
        ASSERT_NE(w.effect, nullptr) << w.host->error();
        std::vector<int> setUp = rec.kinds();
        setUp.erase(std::remove(setUp.begin(), setUp.end(), FIXTURE_GET_MIDI_CONTROLLER), setUp.end());
        EXPECT_EQ(setUp, c.calls) << c.index;
        EXPECT_EQ(w.effect->numPrograms, c.programs) << c.index;
        EXPECT_EQ(rec.log->liveInstances, c.programs > 0 ? 1u : 0u) << c.index;
        // The synth still plays: without programs its instance is made at the first resume.
        w.host->open();
        w.host->resume();
        EXPECT_EQ(rec.log->liveInstances, 1u) << c.index;
        w.host->suspend();
        w.host->close();
        EXPECT_EQ(rec.log->violations, 0u) << rec.violation();
    }
}

// The copies' shared library lock is looked up at the first call that needs it: a scan of a
// synth without programs calls nothing under it and pays nothing for it; the first resume
// meets it. Seen in a fork child, a process whose copies have not met yet: the copy that
// makes the process's meeting keeps itself loaded once its host lets it go, and nothing
// else keeps a copy loaded.
TEST(Setup, TheLibraryLockIsMetAtItsFirstUse) {
    for (int index : {1, 0}) {   // "recorder_bare" (no programs), "recorder" (programs)
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Found by the name it was loaded under, whether or not its file is still there.
            auto stillLoaded = [](const fs::path& module) {
                void* handle = dlopen(module.c_str(), RTLD_LAZY | RTLD_NOLOAD);
                if (handle != nullptr) dlclose(handle);
                return handle != nullptr;
            };
            int fault = 0;
            fs::path scanned, played;
            {
                Wrapped w(config(W6_FIXTURE_RECORDING, index), "scanned.so");
                if (w.effect == nullptr) fault = 9;
                scanned = w.dir.path / "scanned.so";
            }
            if (stillLoaded(scanned) != (index == 0)) fault = 1;
            if (index == 1) {
                Wrapped w(config(W6_FIXTURE_RECORDING, index), "played.so");
                w.start();
                played = w.dir.path / "played.so";
            }
            if (index == 1 && !stillLoaded(played)) fault = 2;
            _exit(fault);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << index << ": 1 met at the scan as it should not be (or not, with programs), 2 not met at the "
            << "first resume, 9 no effect";
    }
}

// Every program the synth lists can be chosen (amsynth lists thousands).
TEST(Setup, EveryProgramIsOffered) {
    W6fx_Log* log = fixtureLog();
    ASSERT_NE(log, nullptr);
    Wrapped w(fixture(W6FX_MANY));
    ASSERT_NE(w.effect, nullptr);
    EXPECT_EQ(w.effect->numPrograms, 1100);
    EXPECT_EQ(w.host->programNameIndexed(1099), "P1099");
    EXPECT_EQ(w.host->programNameIndexed(1100), "");
    w.host->open();
    w.host->resume();
    w.host->setProgram(1099);
    w.host->process(32);
    EXPECT_EQ(log->lastBank, 8u);
    EXPECT_EQ(log->lastProgram, 75u);
}

TEST(Setup, PortCountsOfTheFixtures) {
    struct PortCase {
        int index;
        int32_t params;
        int32_t programs;
        const char* name;
    };
    const PortCase cases[] = {
        {W6FX_MONO, 1, 0, "W6 Fixture Mono"},     {W6FX_SILENT, 1, 0, "W6 Fixture Silent"},
        {W6FX_SIX, 1, 0, "W6 Fixture Six"},       {W6FX_WIDE, 256, 0, "W6 Fixture Wide"},
        {W6FX_NAN, 0, 0, "W6 Fixture NaN"},       {W6FX_EFFECT, 1, 2, "W6 Fixture Effect"},
        {W6FX_BROKEN, 1, 0, "W6 Fixture Broken"}, {W6FX_HUGE, 256, 0, "W6 Fixture Huge"},
    };
    for (const auto& c : cases) {
        Wrapped w(fixture(c.index));
        ASSERT_NE(w.effect, nullptr) << c.name;
        EXPECT_EQ(w.host->effectName(), c.name);
        EXPECT_EQ(w.effect->numParams, c.params) << c.name;
        EXPECT_EQ(w.effect->numPrograms, c.programs) << c.name;
        EXPECT_EQ(w.effect->numOutputs, 2) << c.name;
        EXPECT_EQ(w.effect->numInputs, 0) << c.name;
    }
}

// Whatever goes wrong in the configuration, the host gets an instrument with no
// parameters that plays silence, and whose names say why, within the VST name limits.
TEST(Setup, NothingToWrap) {
    struct EmptyCase {
        const char* what;
        std::string cfg;
        bool writeCfg;
        const char* name;      // effect name, at most 31 characters
        const char* product;   // product string, at most 63
    };
    // A long name gives way: its start, "..", within 31 and 63 characters.
    const std::string longName = "/opt/" + std::string(70, 'x') + ".so";
    const std::string longShort = "w6dssi: " + std::string(11, 'x') + ".. not found";
    const std::string longFull = "w6dssi: no synth (" + std::string(32, 'x') + ".. not found)";
    const EmptyCase cases[] = {
        {"no configuration file", "", false, "w6dssi: no .cfg file", "w6dssi: no synth (no .cfg file)"},
        {"empty configuration", "", true, "w6dssi: no filename in .cfg", "w6dssi: no synth (no filename in .cfg)"},
        {"no filename key", "index 2\n", true, "w6dssi: no filename in .cfg", "w6dssi: no synth (no filename in .cfg)"},
        {"missing library", "filename /nonexistent/hexter.so\n", true, "w6dssi: hexter.so not found",
         "w6dssi: no synth (hexter.so not found)"},
        {"missing library without a folder", "filename hexter.so\n", true, "w6dssi: hexter.so not found",
         "w6dssi: no synth (hexter.so not found)"},
        {"index past the last descriptor", fixture(99), true, "w6dssi: no index 99 in w6fx_s..",
         "w6dssi: no synth (no index 99 in w6fx_synths.so)"},
        {"negative index", fixture(-1), true, "w6dssi: no index -1 in w6fx_s..",
         "w6dssi: no synth (no index -1 in w6fx_synths.so)"},
        {"a LADSPA library, not DSSI", "filename /usr/lib/ladspa/amp.so\n", true, "w6dssi: amp.so is not DSSI",
         "w6dssi: no synth (amp.so is not DSSI)"},
        {"a directory", "filename /usr/lib\n", true, "w6dssi: lib is not a file",
         "w6dssi: no synth (lib is not a file)"},
        {"a long library name", "filename " + longName + "\n", true, longShort.c_str(), longFull.c_str()},
    };
    for (const auto& c : cases) {
        Wrapped w(c.cfg, "wrapper.so", c.writeCfg);
        ASSERT_NE(w.effect, nullptr) << c.what;
        EXPECT_EQ(w.host->effectName(), c.name) << c.what;
        EXPECT_EQ(w.host->productString(), c.product) << c.what;
        EXPECT_EQ(w.host->vendorString(), "w6dssi") << c.what;
        EXPECT_LE(strlen(c.name), 31u) << c.what;
        EXPECT_LE(strlen(c.product), 63u) << c.what;
        EXPECT_EQ(w.host->effectName().rfind("w6dssi: ", 0), 0u) << c.what;
        EXPECT_EQ(w.effect->numParams, 0) << c.what;
        EXPECT_EQ(w.effect->numPrograms, 0) << c.what;
        EXPECT_EQ(w.effect->flags, 0x330) << c.what;
        EXPECT_EQ(w.effect->uniqueID, static_cast<int32_t>(W6_WRAPPER_ID_BASE)) << c.what;
        w.start();
        w.host->sendMidi({{0, 0x90, 60, 100}});
        w.host->fillOutputs(0.7f);
        w.host->process(256);
        EXPECT_EQ(w.host->output(0)[0], 0.0f) << c.what;
        EXPECT_EQ(w.host->output(1)[255], 0.0f) << c.what;
        w.host->setProgram(3);
        w.host->suspend();
    }
}

// The path is the module's own, cut at its last '.', with ".cfg"; the text is read as at
// most its first 4095 bytes.
TEST(Setup, ConfigurationFileBesideTheModule) {
    struct PathCase {
        const char* what;
        std::string module;
        std::string cfg;
        std::string text;
        const char* name;
    };
    const std::string lib = fixturePath();
    const std::string pad(4100, ' ');
    const PathCase cases[] = {
        {"plain", "synth.so", "synth.cfg", fixture(W6FX_SIX), "W6 Fixture Six"},
        {"two dots", "synth.1.so", "synth.1.cfg", fixture(W6FX_MONO), "W6 Fixture Mono"},
        {"dot only in a directory", "b.d/synth", "b.d/synth.cfg", fixture(W6FX_SILENT), "W6 Fixture Silent"},
        {"never the folder's name", "b.d/synth", "b.cfg", fixture(W6FX_SILENT), "w6dssi: no .cfg file"},
        {"not the other dot", "synth.1.so", "synth.cfg", fixture(W6FX_MONO), "w6dssi: no .cfg file"},
        {"one line, no quotes", "s.so", "s.cfg", "filename " + lib + " index 3", "W6 Fixture Six"},
        {"repeated keys", "s.so", "s.cfg", fixture(W6FX_SIX) + fixture(W6FX_MONO), "W6 Fixture Mono"},
        {"keys near the end of 4 kB read", "s.so", "s.cfg", pad.substr(0, 3900) + fixture(W6FX_MONO),
         "W6 Fixture Mono"},
        {"index past 4095 bytes ignored", "s.so", "s.cfg", fixture(W6FX_MONO) + pad + "index 3\n", "W6 Fixture Mono"},
        {"path cut at 4095 bytes", "s.so", "s.cfg", pad.substr(0, 4095 - 9 - lib.size() + 3) + "filename " + lib,
         "w6dssi: w6fx_synths not found"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path module = copyModule(dir.path / fs::path(c.module).parent_path(), fs::path(c.module).filename());
        writeFile(dir.path / c.cfg, c.text);
        vsthost::Host host;
        ASSERT_NE(host.create(module.string()), nullptr) << c.what << ": " << host.error();
        EXPECT_EQ(host.effectName(), c.name) << c.what;
        host.close();
    }
}

// A module path that does not fit the 256-byte path buffer reads no configuration, even
// when one lies beside it.
TEST(Setup, ModulePathTooLong) {
    TempDir dir;
    fs::path deep = dir.path;
    while (deep.string().size() < 260) deep /= std::string(60, 'd');
    fs::path module = copyModule(deep, "synth.so");
    writeFile(deep / "synth.cfg", fixture(W6FX_MONO));
    ASSERT_GT(module.string().size(), 255u);
    vsthost::Host host;
    ASSERT_NE(host.create(module.string()), nullptr) << host.error();
    EXPECT_EQ(host.effectName(), "w6dssi: no .cfg file");
    host.close();
}

// Each real copy of the module reads its own configuration in one process.
TEST(Setup, TwoCopiesTwoSynths) {
    TempDir dir;
    fs::path a = copyModule(dir.path, "a.so");
    fs::path b = copyModule(dir.path, "b.so");
    writeFile(dir.path / "a.cfg", fixture(W6FX_MAP));
    writeFile(dir.path / "b.cfg", fixture(W6FX_MONO));
    vsthost::Host first, second;
    ASSERT_NE(first.create(a.string()), nullptr);
    ASSERT_NE(second.create(b.string()), nullptr);
    EXPECT_EQ(first.effectName(), "W6 Fixture Map");
    EXPECT_EQ(second.effectName(), "W6 Fixture Mono");
    EXPECT_NE(first.effect()->uniqueID, second.effect()->uniqueID);
    first.close();
    second.close();
}

}   // namespace
