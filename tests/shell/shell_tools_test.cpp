// w6host on a shell: info lists its plug-ins with their ids, and --id makes info, render and
// check drive one of them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/shell/shell_test_support.h"
#include "tests/test_packages.h"

namespace {

struct ToolRun {
    int code = -1;
    std::string out;   // stdout and stderr
};

ToolRun run(const std::string& arguments, const char* tool = W6_TEST_W6HOST) {
    ToolRun r;
    const std::string command = std::string(tool) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    std::array<char, 4096> buffer{};
    size_t got = 0;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), got);
    const int status = pclose(pipe);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

const std::string shell = W6_TEST_SHELL_PATH;

TEST(ShellTools, InfoListsThePluginsWithTheirIds) {
    const ToolRun info = run("info " + shell);
    ASSERT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find("category       shell\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("shell plug-ins (3; w6host ... --id ID drives one)\n"
                            "  0x57367341 'W6sA'  Alpha\n"
                            "  0x57367342 'W6sB'  Beta, whose name is longer than the sixty-four bytes a host giv\n"
                            "  0x57367343 'W6sC'  Gamma\n"),
              std::string::npos)
        << info.out;
    const ToolRun json = run("info --json " + shell);
    ASSERT_EQ(json.code, 0) << json.out;
    EXPECT_NE(json.out.find("\"idText\": \"W6sC\""), std::string::npos) << json.out;
}

TEST(ShellTools, IdChoosesThePluginInEveryForm) {
    for (const char* id : {"0x57367343", "0X57367343", "1463186243", "W6sC", "\"'W6sC'\""}) {
        const ToolRun info = run(std::string("info ") + shell + " --id " + id);
        EXPECT_EQ(info.code, 0) << id << "\n" << info.out;
        EXPECT_NE(info.out.find("name           Gamma\n"), std::string::npos) << id << "\n" << info.out;
        EXPECT_EQ(info.out.find("shell plug-ins"), std::string::npos) << id;
    }
    for (const char* id : {"0", "0x", "0x123456789", "4294967296", "W6s", "W6sAB", "-5", "12ab"}) {
        const ToolRun info = run(std::string("info ") + shell + " --id " + id);
        EXPECT_EQ(info.code, 2) << id << "\n" << info.out;
        EXPECT_NE(info.out.find("--id"), std::string::npos) << id;
    }
}

// --synth: a whole name in any case, or a part of one that only one name holds.
TEST(ShellTools, SynthChoosesThePluginByItsName) {
    const struct {
        const char* synth;
        int code;
        const char* shown;   // in the output
    } cases[] = {
        {"gamma", 0, "name           Gamma\n"},
        {"ALPHA", 0, "name           Alpha\n"},
        {"sixty-four", 0, "name           Beta, whose name is longer than \n"},
        {"a", 2, "several synths fit \"a\""},
        {"zeta", 2, "no synth named \"zeta\""},
    };
    for (const auto& c : cases) {
        const ToolRun info = run("info " + shell + " --synth " + c.synth);
        EXPECT_EQ(info.code, c.code) << c.synth << "\n" << info.out;
        EXPECT_NE(info.out.find(c.shown), std::string::npos) << c.synth << "\n" << info.out;
    }
    EXPECT_EQ(run("info " + shell + " --synth gamma --id W6sA").code, 2);
    EXPECT_NE(run(std::string("info ") + W6_TEST_MODULE + " --synth gamma").out.find("not a shell"), std::string::npos);
}

TEST(ShellTools, RenderAndCheckDriveThePluginOfTheId) {
    const std::string wav = ::testing::TempDir() + "w6-shell-render.wav";
    const ToolRun render = run("render " + shell + " --id W6sA --notes 60:0:0.05 --tail 0.05 -o " + wav);
    ASSERT_EQ(render.code, 0) << render.out;
    EXPECT_NE(render.out.find("channel 1: peak 0.2500"), std::string::npos) << render.out;
    std::remove(wav.c_str());
    // Every instance of the check is that plug-in too: its level is the peak it reports.
    const ToolRun check = run("check " + shell + " --id W6sC --timeout 30");
    EXPECT_NE(check.out.find("PASS  sample rate 48000 Hz (peak 0.5)"), std::string::npos) << check.out;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// w6wrap make --shell: the module with a .cfg that says shell, never over a file that is
// not the same without --force, never through a link.
TEST(ShellTools, WrapMakesAShell) {
    W6_NEED_INSTALLED("/usr/lib/dssi/hexter.so");
    const w6test::TempFolder temp("w6-shell-make");
    const std::string dir = temp.path.string();
    ASSERT_FALSE(dir.empty());
    const std::string make = "make --shell --module " + std::string(W6_TEST_MODULE) + " --into " + dir;
    const ToolRun dry = run(make + " --dry-run", W6_TEST_W6WRAP);
    EXPECT_EQ(dry.code, 0) << dry.out;
    EXPECT_FALSE(std::filesystem::exists(dir + "/w6dssi-synths.so"));
    for (int k = 0; k < 2; ++k) {   // the second time finds its own files
        const ToolRun made = run(make, W6_TEST_W6WRAP);
        ASSERT_EQ(made.code, 0) << made.out;
    }
    EXPECT_EQ(readText(dir + "/w6dssi-synths.cfg"), "shell\n");
    EXPECT_EQ(readText(dir + "/w6dssi-synths.so"), readText(W6_TEST_MODULE));
    // A path of hexter alone: some Debian synths leak when unloaded, which the sanitizer
    // build's leak check would blame on the tool.
    std::filesystem::create_directories(dir + "/path");
    std::filesystem::create_symlink("/usr/lib/dssi/hexter.so", dir + "/path/hexter.so");
    const std::string tool = "DSSI_PATH=" + dir + "/path " + W6_TEST_W6HOST;
    const ToolRun info = run("info " + dir + "/w6dssi-synths.so", tool.c_str());
    EXPECT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find("category       shell\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("'  hexter DX7 emulation"), std::string::npos) << info.out;

    std::ofstream(dir + "/w6dssi-synths.cfg", std::ios::app) << "exclude hexter\n";
    const ToolRun changed = run(make, W6_TEST_W6WRAP);
    EXPECT_EQ(changed.code, 1) << changed.out;
    EXPECT_EQ(readText(dir + "/w6dssi-synths.cfg"), "shell\nexclude hexter\n");
    EXPECT_EQ(run(make + " --force", W6_TEST_W6WRAP).code, 0);
    EXPECT_EQ(readText(dir + "/w6dssi-synths.cfg"), "shell\n");

    std::filesystem::remove(dir + "/w6dssi-synths.cfg");
    std::filesystem::create_symlink("/etc/hostname", dir + "/w6dssi-synths.cfg");
    EXPECT_EQ(run(make + " --force", W6_TEST_W6WRAP).code, 1);
    EXPECT_EQ(std::filesystem::read_symlink(dir + "/w6dssi-synths.cfg"), "/etc/hostname");
    EXPECT_EQ(run(make + " /usr/lib/dssi/hexter.so", W6_TEST_W6WRAP).code, 2);
}

}   // namespace
