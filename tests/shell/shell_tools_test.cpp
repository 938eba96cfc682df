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

#include <nlohmann/json.hpp>

#include "tests/shell/shell_test_support.h"
#include "tests/test_packages.h"

namespace {

struct ToolRun {
    int code = -1;
    std::string out;   // stdout and stderr
};

// out holds stdout, and stderr too unless errors is false.
ToolRun run(const std::string& arguments, const char* tool = W6_TEST_W6HOST, bool errors = true) {
    ToolRun r;
    const std::string command = std::string(tool) + " " + arguments + (errors ? " 2>&1" : " 2>/dev/null");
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

// w6host info on a shell of ours says what its walk left out of the list and why, in the
// walk's order, in text and JSON: each reason a folder of fixtures can show, once.
TEST(ShellTools, InfoSaysWhatTheShellLeftOutAndWhy) {
    namespace fs = std::filesystem;
    const w6test::TempFolder temp("w6-shell-left-out");
    ASSERT_FALSE(temp.path.empty());
    const fs::path path = temp.path / "path";
    fs::create_directories(path);
    const std::string module = (temp.path / "w6dssi-synths.so").string();
    fs::copy_file(W6_TEST_MODULE, module);
    std::ofstream(temp.path / "w6dssi-synths.cfg") << "shell\nexclude b.so:2\nfolder relative/synths\n";
    fs::copy_file(W6_CATALOG_FIXTURE, path / "a.so");
    fs::copy_file(W6_CATALOG_FIXTURE, path / "b.so");   // the same synths again
    fs::copy_file(W6_TEST_SHELL_PATH, path / "c.so");   // a library without dssi_descriptor
    std::ofstream(path / "d.so") << "not a library\n";
    fs::copy_file(W6_CATALOG_FIXTURE, path / "e.so");
    fs::permissions(path / "e.so", fs::perms::others_write, fs::perm_options::add);

    const std::string tool = "DSSI_PATH=" + path.string() + " " + W6_TEST_W6HOST;
    const ToolRun json = run("info --json " + module, tool.c_str(), false);
    ASSERT_EQ(json.code, 0) << json.out;
    const nlohmann::json info = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(info.is_object()) << json.out;
    // The fixture's synths 0 and 2 are listed from a.so; b.so's synth 0 is left out for the id
    // a.so's has.
    ASSERT_EQ(info["shellPlugins"].size(), 2u) << json.out;
    const int32_t first = info["shellPlugins"][0]["id"];
    const struct {
        std::string path;
        int index;   // -1: none in the record
        const char* reason;
    } expected[] = {
        {"relative/synths", -1, "relativeFolder"},
        {path / "a.so", 1, "unplayable"},
        {path / "b.so", 0, "sameId"},
        {path / "b.so", 1, "unplayable"},
        {path / "b.so", 2, "excluded"},
        {path / "c.so", -1, "notDssi"},
        {path / "d.so", -1, "damaged"},
        {path / "e.so", -1, "untrusted"},
    };
    const nlohmann::json& leftOut = info["leftOut"];
    ASSERT_EQ(leftOut.size(), std::size(expected)) << leftOut.dump(1);
    for (size_t k = 0; k < std::size(expected); ++k) {
        const auto& e = expected[k];
        const nlohmann::json& got = leftOut[k];
        EXPECT_EQ(got["path"], e.path) << k;
        EXPECT_EQ(got["reason"], e.reason) << k;
        EXPECT_EQ(got.contains("index") ? got["index"].get<int>() : -1, e.index) << k;
        EXPECT_FALSE(got["text"].get<std::string>().empty()) << k;
        EXPECT_EQ(got.contains("id"), e.reason == std::string("sameId")) << k;
    }
    EXPECT_EQ(leftOut[2]["id"], first);

    const ToolRun text = run("info " + module, tool.c_str());
    ASSERT_EQ(text.code, 0) << text.out;
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%08x", static_cast<uint32_t>(first));
    EXPECT_NE(text.out.find("left out of the list (8)\n"
                            "  relative/synths  not an absolute folder\n"
                            "  " +
                            (path / "a.so").string() + ":1  cannot be played"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  " + (path / "b.so").string() + ":0  an earlier synth on the path has its id (" + idText),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  " + (path / "e.so").string() + "  writable by every user"), std::string::npos)
        << text.out;
    // A shell of another vendor's (no .cfg of ours) has no such list.
    EXPECT_EQ(run("info " + shell).out.find("left out"), std::string::npos);
    EXPECT_FALSE(nlohmann::json::parse(run("info --json " + shell, W6_TEST_W6HOST, false).out, nullptr, false)
                     .contains("leftOut"));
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
