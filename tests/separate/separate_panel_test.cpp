// The editor's panel of a copy whose synth plays in a helper process, under a private Xvfb:
// when the helper failed again soon after its restart and stays down, the panel says so, and
// a click on it starts a new helper; and hexter's own GUI talks to such a copy both ways.
// Screenshots are kept in the build tree (separate-panel-*.png, separate-gui-*.png).
#include <gtest/gtest.h>

#include "gui_test_support.h"
#include "tests/fixtures/separate/w6fx_faults.h"
#include "tests/separate/helper_children.h"
#include "tests/test_packages.h"

namespace w6test {
namespace {

TEST(SeparatePanel, SaysTheSynthCrashedAndAClickRestartsIt) {
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    PrivateDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    HostWindow window;
    ASSERT_NE(window.id, 0u);
    // The fault library with a GUI beside it (the fixture GUI, told to stay up).
    TempDir dir;
    const fs::path library = dir.path / "lib" / "w6fx_faults.so";
    fs::create_directories(library.parent_path() / "w6fx_faults");
    fs::copy_file(W6_TEST_FAULTS, library);
    const fs::path program = library.parent_path() / "w6fx_faults" / "segv_run_gtk";
    fs::copy_file(W6_TEST_GUI, program);
    chmod(program.c_str(), 0755);
    setenv("W6_GUI_LOG", (dir.path / "gui.log").c_str(), 1);
    setenv("W6_GUI_SCRIPT", (dir.path / "gui.script").c_str(), 1);
    std::ofstream(dir.path / "gui.script") << "update\n";
    Wrapped wrapped(config(library.string(), w6fx::SEGV_RUN) + "process separate\nhelper \"" W6_TEST_HELPER "\"\n");
    ASSERT_NE(wrapped.effect, nullptr);
    ASSERT_NE(wrapped.effect->flags & effFlagsHasEditor, 0);
    wrapped.start();
    vsthost::Host& host = *wrapped.host;
    host.setParameter(w6fx::AFTER, 0.0f);   // the invalid write at the first call
    ASSERT_EQ(host.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(window.id))), 1);
    auto idle = [&] {
        host.dispatch(effEditIdle);
        host.process(256);
    };
    // Fails, is restarted once, fails again at once: down.
    ASSERT_TRUE(waitUntil([] { return helperChildren().size() == 0; }, idle));
    waitUntil([] { return false; }, idle, 0.5);
    EXPECT_EQ(helperChildren().size(), 0u);
    const fs::path shots = fs::path(W6_TEST_ARTEFACTS);
    fs::create_directories(shots);
    const std::string crop = " -crop 420x96+700+0 ";
    capture("import -window root" + crop + (shots / "separate-panel-down.png").string());
    // A click is the user asking for the restart: a new helper, which fails at its first call.
    const std::string id = std::to_string(window.id);
    capture("xdotool mousemove --window " + id + " 40 40 click 1");
    host.dispatch(effEditIdle);
    EXPECT_TRUE(waitUntil([] { return helperChildren().size() == 1; }, [&] { host.dispatch(effEditIdle); }))
        << "a click started no helper";
    capture("import -window root" + crop + (shots / "separate-panel-restarting.png").string());
    host.dispatch(effEditClose);
}

// hexter's own GUI beside a copy in a helper process: the OSC channel stays in the module,
// and the conversation goes both ways as for a shared copy. A program the host chooses
// reaches the GUI; the GUI's volume reaches the host (audioMasterAutomate) and the synth in
// the helper (the note plays softer). Screenshots are kept (separate-gui-*.png).
TEST(SeparateGui, HextersOwnGuiTalksBothWays) {
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    const char* library = "/usr/lib/dssi/hexter.so";
    W6_NEED_INSTALLED(library, "/usr/lib/dssi/hexter/hexter_gtk");
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    PrivateDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    HostWindow window;
    ASSERT_NE(window.id, 0u);
    Wrapped wrapped(config(library) + "process separate\nhelper \"" W6_TEST_HELPER "\"\n");
    ASSERT_NE(wrapped.effect, nullptr);
    ASSERT_NE(wrapped.effect->flags & effFlagsHasEditor, 0);
    wrapped.start(44100.0f, 256);
    vsthost::Host& host = *wrapped.host;
    auto idle = [&] {
        host.dispatch(effEditIdle);
        host.process(256);
    };
    ASSERT_EQ(host.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(window.id))), 1);
    std::string id;
    ASSERT_TRUE(waitUntil([&] { return !(id = mainWindow("hexter_gtk")).empty() && viewable(id); }, idle, 20))
        << "hexter_gtk showed no window";
    EXPECT_EQ(helperChildren().size(), 1u);
    const fs::path shots = fs::path(W6_TEST_ARTEFACTS);
    fs::create_directories(shots);
    auto shot = [&](const char* name) {
        waitUntil([] { return false; }, idle, 1.0);
        fs::path file = shots / (std::string("separate-gui-") + name + ".png");
        capture("import -window " + id + " " + file.string());
        return file;
    };
    fs::path before = shot("open");
    host.setProgram(5);
    fs::path after = shot("program");
    std::string differs =
        capture("compare -metric AE " + before.string() + " " + after.string() + " null: 2>&1; echo \" exit $?\"");
    EXPECT_NE(differs.find("exit 1"), std::string::npos) << "the GUI did not follow the program: " << differs;
    // The GUI's volume: typed into its spin button on the Configuration tab.
    auto note = [&] {
        double energy = 0;
        host.sendMidi({{0, 0x90, 60, 100}});
        for (int block = 0; block < 16; ++block) {
            host.process(256);
            for (int i = 0; i < 256; ++i) energy += host.output(0)[i] * host.output(0)[i];
        }
        host.sendMidi({{0, 0x80, 60, 0}});
        for (int block = 0; block < 64; ++block) host.process(256);
        return energy;
    };
    const double loud = note();
    ASSERT_GT(loud, 0.0) << "hexter plays nothing";
    host.clearCalls();
    capture("xdotool mousemove --window " + id + " 118 41 click 1");
    shot("configuration");
    capture("xdotool mousemove --window " + id + " 210 122 click --repeat 3 1 key ctrl+a type -- -20");
    capture("xdotool key Return");
    const float volume = 50.0f / 90.0f;   // -20 dB of hexter's -70..20
    auto told = [&] {
        for (const vsthost::HostCall& call : host.calls(audioMasterAutomate))
            if (call.index == 1 && std::abs(call.opt - volume) < 0.01f) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(told, idle)) << "the host was not told the GUI's volume";
    EXPECT_NEAR(host.getParameter(1), volume, 0.01f);
    shot("volume");
    // 20 dB down is a hundredth of the energy; the synth in the helper must have heard it.
    const double soft = note();
    EXPECT_LT(soft, loud / 50) << "the helper's synth did not take the GUI's volume: " << loud << " then " << soft;
    EXPECT_GT(soft, loud / 200) << loud << " then " << soft;
    host.dispatch(effEditClose);
    host.close();
    std::vector<pid_t> left = children();
    std::erase(left, x.server);
    EXPECT_TRUE(left.empty()) << "the GUI or the helper is left behind";
}

}   // namespace
}   // namespace w6test
