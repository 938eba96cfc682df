// The editor's panel of a copy whose synth plays in a helper process, under a private Xvfb:
// when the helper failed again soon after its restart and stays down, the panel says so, and
// a click on it starts a new helper. Screenshots of the panel down and restarting are kept in
// the build tree (separate-panel-*.png).
#include <gtest/gtest.h>

#include "gui_test_support.h"
#include "tests/fixtures/separate/w6fx_faults.h"

namespace w6test {
namespace {

// The helpers this process started and has not reaped.
size_t helpers() {
    size_t found = 0;
    for (pid_t pid : children()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        found += name == "w6dssi-helper";
    }
    return found;
}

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
    ASSERT_TRUE(waitUntil([] { return helpers() == 0; }, idle));
    waitUntil([] { return false; }, idle, 0.5);
    EXPECT_EQ(helpers(), 0u);
    const fs::path shots = fs::path(W6_TEST_ARTEFACTS);
    fs::create_directories(shots);
    const std::string crop = " -crop 420x96+700+0 ";
    capture("import -window root" + crop + (shots / "separate-panel-down.png").string());
    // A click is the user asking for the restart: a new helper, which fails at its first call.
    const std::string id = std::to_string(window.id);
    capture("xdotool mousemove --window " + id + " 40 40 click 1");
    host.dispatch(effEditIdle);
    EXPECT_TRUE(waitUntil([] { return helpers() == 1; }, [&] { host.dispatch(effEditIdle); }))
        << "a click started no helper";
    capture("import -window root" + crop + (shots / "separate-panel-restarting.png").string());
    host.dispatch(effEditClose);
}

}   // namespace
}   // namespace w6test
