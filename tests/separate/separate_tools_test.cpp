// The tools and the separate mode: w6wrap make --separate writes it into the .cfg with the
// helper beside the master copy, w6host info tells which process a wrapper's synth runs in
// and names a helper that crashed while the copy loaded its synth, and render and check fail
// a copy whose helper crashed, exited or hung (the module itself plays on, silent) instead of
// writing its silence or passing it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/separate/w6fx_faults.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
    std::string out;
    int code;
};

Ran runCode(const std::string& command) {
    Ran ran{"", -1};
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.out.append(buffer, n);
        const int status = pclose(pipe);
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return ran;
}

std::string run(const std::string& command) {
    return runCode(command).out;
}

// A folder with a copy of the module whose .cfg plays the synth separate.
struct SeparateCopy {
    SeparateCopy(const std::string& library, uint32_t index) {
        char pattern[] = "/tmp/w6-separate-fault-XXXXXX";
        folder = mkdtemp(pattern);
        module = folder + "/copy.so";
        fs::copy_file(W6_TEST_MODULE, module);
        std::ofstream(folder + "/copy.cfg") << "filename \"" << library << "\"\nindex " << index
                                            << "\nprocess separate\nhelper \"" W6_TEST_HELPER "\"\n";
    }
    ~SeparateCopy() { fs::remove_all(folder); }
    std::string folder, module;
};

TEST(SeparateTools, WrapMakesASeparateCopyAndInfoShowsIt) {
    char pattern[] = "/tmp/w6-separate-tools-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string module = "/usr/lib/dssi/hexter.so";
    run(std::string("'") + W6_TEST_WRAP + "' make " + module + " --separate --name separate --into '" + folder + "'");
    run(std::string("'") + W6_TEST_WRAP + "' make " + module + " --name shared --into '" + folder + "'");
    std::stringstream cfg;
    cfg << std::ifstream(folder + "/separate.cfg").rdbuf();
    const std::string helper = std::filesystem::path(W6_TEST_MODULE).parent_path() / "w6dssi-helper";
    EXPECT_NE(cfg.str().find("process separate\nhelper " + helper + "\n"), std::string::npos) << cfg.str();
    std::stringstream plain;
    plain << std::ifstream(folder + "/shared.cfg").rdbuf();
    EXPECT_EQ(plain.str().find("process"), std::string::npos) << plain.str();
    const std::string info = std::string("'") + W6_TEST_HOST + "' info '" + folder;
    EXPECT_NE(run(info + "/separate.so'").find("process        separate"), std::string::npos);
    EXPECT_NE(run(info + "/shared.so'").find("process        shared"), std::string::npos);
    std::filesystem::remove_all(folder);
}

// A copy whose helper crashed while it loaded the synth is told as that crash, not as a copy
// that wraps nothing.
TEST(SeparateTools, InfoNamesAHelperThatCrashedWhileLoading) {
    const struct {
        uint32_t index;
        int code;
        const char* told;   // null: no word of a helper
    } cases[] = {
        {w6fx::HEALTHY, 0, nullptr},
        {w6fx::SEGV_INSTANTIATE, 1, "the synth's helper crashed (SIGSEGV) while loading it"},
        {w6fx::SEGV_PROGRAMS, 1, "the synth's helper crashed (SIGSEGV) while loading it"},
    };
    for (const auto& c : cases) {
        SeparateCopy copy(W6_TEST_FAULTS, c.index);
        const Ran ran = runCode(std::string("'") + W6_TEST_HOST + "' info '" + copy.module + "'");
        SCOPED_TRACE(std::to_string(c.index) + ": " + ran.out);
        EXPECT_EQ(ran.code, c.code);
        EXPECT_EQ(ran.out.find("wraps nothing"), std::string::npos);
        if (c.told == nullptr) {
            EXPECT_EQ(ran.out.find("helper crashed"), std::string::npos);
            continue;
        }
        EXPECT_NE(ran.out.find("w6host: " + copy.module + ": " + c.told), std::string::npos);
        const Ran json = runCode(std::string("'") + W6_TEST_HOST + "' info --json '" + copy.module + "'");
        EXPECT_NE(json.out.find("\"helperFault\": \"the synth's helper crashed (SIGSEGV)\""), std::string::npos)
            << json.out;
    }
}

struct RenderCase {
    const char* library;   // null: the fault fixture
    uint32_t index;
    const char* setting;
    const char* told;   // null: renders
};

TEST(SeparateTools, RenderFailsACopyWhoseHelperFailed) {
    const RenderCase cases[] = {
        {nullptr, w6fx::HEALTHY, "After=3", nullptr},
        {nullptr, w6fx::SEGV_RUN, "After=3", "the synth's helper crashed (SIGSEGV) while rendering"},
        {nullptr, w6fx::ABORT_RUN, "After=3", "the synth's helper crashed (SIGABRT) while rendering"},
        {nullptr, w6fx::EXIT_RUN, "After=3", "the synth's helper exited (status 7) while rendering"},
        {nullptr, w6fx::KILL_RUN, "After=3", "the synth's helper crashed (SIGKILL) while rendering"},
        {nullptr, w6fx::HANG_RUN, "After=3", "the synth's helper hung (no answer in 1 s) while rendering"},
        {nullptr, w6fx::SEGV_INSTANTIATE, "After=3", "the synth's helper crashed (SIGSEGV) while loading it"},
        // Debian's wsynth writes past a table with its first oscillator's coarse tune at 0.
        {"/usr/lib/dssi/wsynth-dssi.so", 0, "OSC1 Coarse=0n", "the synth's helper crashed (SIGSEGV) while rendering"},
    };
    for (const RenderCase& c : cases) {
        if (c.library != nullptr && !fs::exists(c.library)) {
            std::printf("SKIP %s: not installed\n", c.library);
            continue;
        }
        SeparateCopy copy(c.library != nullptr ? c.library : W6_TEST_FAULTS, c.index);
        const std::string output = copy.folder + "/out.wav";
        const Ran ran = runCode(std::string("'") + W6_TEST_HOST + "' render '" + copy.module +
                                "' --notes C4:0:0.5 --tail 0.5 --set '" + c.setting + "' -o '" + output + "'");
        SCOPED_TRACE(std::to_string(c.index) + " " + c.setting + ": " + ran.out);
        if (c.told == nullptr) {
            EXPECT_EQ(ran.code, 0);
            EXPECT_TRUE(fs::exists(output));
            continue;
        }
        EXPECT_EQ(ran.code, 1);
        EXPECT_NE(ran.out.find(copy.module + ": " + c.told), std::string::npos);
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST(SeparateTools, CheckFailsTheChecksInWhichTheHelperFailed) {
    // The fixture's run_synth crashes after 100 calls: in the checks that play that long.
    SeparateCopy crashing(W6_TEST_FAULTS, w6fx::SEGV_RUN);
    const Ran ran = runCode(std::string("'") + W6_TEST_HOST + "' check '" + crashing.module + "'");
    EXPECT_EQ(ran.code, 1) << ran.out;
    EXPECT_NE(ran.out.find(": the synth's helper crashed (SIGSEGV) while processing a block of"), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("PASS  open and close"), std::string::npos) << ran.out;
    SeparateCopy healthy(W6_TEST_FAULTS, w6fx::HEALTHY);
    const Ran clean = runCode(std::string("'") + W6_TEST_HOST + "' check '" + healthy.module + "'");
    EXPECT_EQ(clean.code, 0) << clean.out;
}

// An offline render hears every block: the separate copy's file is the shared copy's, byte for
// byte (a block left to its real-time deadline on a busy machine would be silence instead).
TEST(SeparateTools, RenderOfASeparateCopyIsTheSharedCopys) {
    const std::string hexter = "/usr/lib/dssi/hexter.so";
    if (!fs::exists(hexter)) GTEST_SKIP() << hexter << " is not installed";
    SeparateCopy separate(hexter, 0);
    const std::string shared = separate.folder + "/shared.so";
    fs::copy_file(W6_TEST_MODULE, shared);
    std::ofstream(separate.folder + "/shared.cfg") << "filename \"" << hexter << "\"\nindex 0\n";
    std::string files[2];
    int k = 0;
    for (const std::string& module : {separate.module, shared}) {
        files[k] = separate.folder + "/out" + std::to_string(k) + ".wav";
        const Ran ran = runCode(std::string("'") + W6_TEST_HOST + "' render '" + module +
                                "' --notes C4:0:1,E4:0.25:1,G4:0.5:1 --block 64 -o '" + files[k] + "'");
        EXPECT_EQ(ran.code, 0) << ran.out;
        ++k;
    }
    std::stringstream one, two;
    one << std::ifstream(files[0], std::ios::binary).rdbuf();
    two << std::ifstream(files[1], std::ios::binary).rdbuf();
    EXPECT_GT(one.str().size(), 44u);
    EXPECT_TRUE(one.str() == two.str());
}

// A shell made with --separate runs every synth of it so (it once took the flag and wrote a
// shell that plays in the host's process).
TEST(SeparateTools, WrapMakesASeparateShell) {
    char pattern[] = "/tmp/w6-separate-tools-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    run(std::string("'") + W6_TEST_WRAP + "' make --shell --separate --into '" + folder + "'");
    std::stringstream cfg;
    cfg << std::ifstream(folder + "/w6dssi-synths.cfg").rdbuf();
    const std::string helper = std::filesystem::path(W6_TEST_MODULE).parent_path() / "w6dssi-helper";
    EXPECT_EQ(cfg.str(), "shell\nprocess separate\nhelper " + helper + "\n");
    std::filesystem::remove_all(folder);
}

}   // namespace
