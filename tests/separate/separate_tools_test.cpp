// The tools and the separate mode: w6wrap make --separate writes it into the .cfg with the
// helper beside the master copy, and w6host info tells which process a wrapper's synth runs in.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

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
