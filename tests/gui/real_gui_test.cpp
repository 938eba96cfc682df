// The Debian synths' own GUIs opened through the built module, under a private Xvfb: each
// opens from effEditOpen as a new top-level window, follows a change the host makes,
// hides at effEditClose and is gone, process and all, after effClose. A screenshot of
// each is kept in the build tree (gui-<synth>.png, and -changed.png after the change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "gui_test_support.h"
#include "hosting/W6_DssiGuiPanel.h"
#include "tests/test_packages.h"

namespace w6test {
namespace {

struct RealGui {
    const char* name;
    const char* library;
    const char* windowClass;
    int32_t program;               // selected by the host while the GUI is open
    const char* cfg = "";          // more of the .cfg: what the synth needs to play
    const char* needs = nullptr;   // a file that .cfg names
};

void PrintTo(const RealGui& gui, std::ostream* out) {
    *out << gui.name;
}

class RealGuiTest : public ::testing::TestWithParam<RealGui> {};

TEST_P(RealGuiTest, OpensFollowsTheHostAndCloses) {
    const RealGui& gui = GetParam();
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    W6_NEED_INSTALLED(gui.library);
    if (gui.needs != nullptr) W6_NEED_INSTALLED(gui.needs);
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
    fs::create_directories(home.path / ".local" / "share");
    fs::create_directories(home.path / "data");
    PrivateDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    auto guis = [&] {
        std::vector<pid_t> all = children();
        std::erase(all, x.server);
        return all;
    };
    HostWindow window;
    ASSERT_NE(window.id, 0u);
    fs::path shots = fs::path(W6_TEST_ARTEFACTS);
    fs::create_directories(shots);
    fs::path before = shots / (std::string("gui-") + gui.name + ".png");
    fs::path after = shots / (std::string("gui-") + gui.name + "-changed.png");
    fs::path screen = shots / (std::string("gui-") + gui.name + "-screen.png");
    {
        // Mapped to the end, so that a leak report names the library it came from.
        keepLoaded(gui.library);
        Wrapped wrapped(config(gui.library) + gui.cfg);
        keepLoaded((wrapped.dir.path / "wrapper.so").c_str());
        ASSERT_NE(wrapped.effect->flags & effFlagsHasEditor, 0);
        wrapped.start();
        vsthost::Host& host = *wrapped.host;
        auto idle = [&] {
            host.dispatch(effEditIdle);
            host.process(256);
        };
        ERect* rect = nullptr;
        ASSERT_EQ(host.dispatch(effEditGetRect, 0, 0, &rect), 1);
        ASSERT_EQ(host.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(window.id))), 1);
        std::string id;
        ASSERT_TRUE(waitUntil([&] { return !(id = mainWindow(gui.windowClass)).empty() && viewable(id); }, idle, 20))
            << gui.windowClass << " showed no window";
        // Let it draw what /update told it, then keep a picture.
        waitUntil([] { return false; }, idle, 1.5);
        capture("import -window " + id + " " + before.string());
        ASSERT_TRUE(fs::exists(before));
        // The host's window with our panel beside the GUI's own, as a user sees them.
        int width = geometry(id, "Width: ");
        int height = geometry(id, "Height: ");
        window.moveTo(width + 16);
        waitUntil([] { return false; }, idle, 0.3);
        capture("import -window root -crop " + std::to_string(width + 16 + 420) + "x" +
                std::to_string(std::max(height, 96)) + "+0+0 " + screen.string());

        host.setProgram(gui.program);
        host.setParameter(0, host.getParameter(0) < 0.5f ? 0.9f : 0.1f);
        waitUntil([] { return false; }, idle, 1.5);
        capture("import -window " + id + " " + after.string());
        // compare answers 1 when the pictures differ.
        std::string differs =
            capture("compare -metric AE " + before.string() + " " + after.string() + " null: 2>&1; echo \" exit $?\"");
        EXPECT_NE(differs.find("exit 1"), std::string::npos) << gui.name << ": the GUI did not change: " << differs;

        host.dispatch(effEditClose);
        EXPECT_TRUE(waitUntil([&] { return !viewable(id); }, idle, 10)) << gui.name << " stayed on screen";
        EXPECT_EQ(guis().size(), 1u) << "the GUI runs on, hidden";
        host.close();
    }
    EXPECT_TRUE(guis().empty()) << gui.name << " left a process behind";
}

INSTANTIATE_TEST_SUITE_P(Debian, RealGuiTest,
                         ::testing::Values(RealGui{"hexter", "/usr/lib/dssi/hexter.so", "hexter_gtk", 5},
                                           RealGui{"amsynth", "/usr/lib/dssi/amsynth_dssi.so", "amsynth_dssi_gtk", 3},
                                           RealGui{"whysynth", "/usr/lib/dssi/whysynth.so", "WhySynth_gtk", 4},
                                           RealGui{"xsynth", "/usr/lib/dssi/xsynth-dssi.so", "Xsynth_gtk", 2},
                                           RealGui{"nekobi", "/usr/lib/dssi/Nekobi-dssi.so", "DISTRHO-Nekobi", 0},
                                           // Its presets come from the soundfont that the
                                           // configure pair names: the program's highlight
                                           // moves only when /update brought it the pair.
                                           RealGui{"fluidsynth", "/usr/lib/dssi/fluidsynth-dssi.so",
                                                   "FluidSynth-DSSI_gtk", 5,
                                                   "configure load \"/usr/share/sounds/sf2/TimGM6mb.sf2\"\n",
                                                   "/usr/share/sounds/sf2/TimGM6mb.sf2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The panel in the host's window: a click starts a GUI that the user closed again.
TEST(GuiPanel, AClickReopensAClosedGui) {
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    PrivateDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    HostWindow window;
    ASSERT_NE(window.id, 0u);
    GuiSynth synth;
    setenv("DISPLAY", x.display.c_str(), 1);
    auto guis = [&] {
        std::vector<pid_t> all = children();
        std::erase(all, x.server);
        return all;
    };
    auto shows = [&] { return countLines(synth.lines(), "/show", true); };
    std::string host = std::to_string(window.id);
    synth.writeScript("update\nwait /show\nexiting\n");
    synth.wrapped->start();
    ASSERT_EQ(synth.host().dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(window.id))), 1);
    EXPECT_NE(capture("xwininfo -children -id " + host).find("1 child"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return shows() == 1 && guis().empty(); }, [&] { synth.idle(); }));
    synth.writeScript("update\n");
    capture("xdotool mousemove --window " + host + " 40 40 click 1");
    ASSERT_TRUE(waitUntil([&] { return shows() == 2; }, [&] { synth.idle(); })) << "a click started nothing";
    EXPECT_EQ(guis().size(), 1u);
    synth.host().dispatch(effEditClose);
    EXPECT_NE(capture("xwininfo -children -id " + host).find("0 children"), std::string::npos);
}

// The host hides the window that holds our panel without effEditClose (Ardour's title-bar
// X): the synth's own window goes with it, and comes back when the host shows ours again.
// The panel lies in a container of the host's top-level, as GTK hosts nest it; hexter's GUI
// is driven through the channel as the editor drives it at each effEditIdle. Screenshots of
// the screen shown, hidden and shown again are kept (gui-follow-*.png).
TEST(GuiPanel, TheSynthsWindowFollowsTheHosts) {
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    char program[W6_GUI_PATH_SIZE];
    const char* library = "/usr/lib/dssi/hexter.so";
    if (!W6_FindDssiGui(library, "hexter", program, sizeof program)) GTEST_SKIP() << "hexter's GUI is not installed";
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    PrivateDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    HostWindow window;
    ASSERT_NE(window.id, 0u);
    window.moveTo(400);
    xcb_window_t container = xcb_generate_id(window.c);
    xcb_create_window(window.c, XCB_COPY_FROM_PARENT, container, window.id, 0, 0, 420, 96, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(window.c, container);
    xcb_flush(window.c);
    QuietClient client;
    W6_DssiGui gui;
    W6_DssiGuiPanel panel;
    ASSERT_TRUE(panel.open(container));
    panel.setText("hexter", "Its own window is open.");
    auto show = [&] { gui.show(&client, program, library, "hexter", "hexter"); };
    auto idle = [&] {
        panel.idle();
        if (!panel.takeShownChange()) return;
        if (panel.shown())
            show();
        else
            gui.hide();
    };
    show();
    std::string id;
    ASSERT_TRUE(waitUntil([&] { return !(id = mainWindow("hexter_gtk")).empty() && viewable(id); }, idle, 20));
    fs::path shots = fs::path(W6_TEST_ARTEFACTS);
    fs::create_directories(shots);
    auto screenshot = [&](const std::string& name) {
        waitUntil([] { return false; }, idle, 0.3);
        capture("import -window root -crop 840x520+0+0 " + (shots / ("gui-follow-" + name + ".png")).string());
    };
    screenshot("shown");
    struct Case {
        const char* what;
        xcb_window_t hidden;
    } cases[] = {{"parent", container}, {"top-level", window.id}};
    for (const Case& c : cases) {
        xcb_unmap_window(window.c, c.hidden);
        xcb_flush(window.c);
        EXPECT_TRUE(waitUntil([&] { return !viewable(id); }, idle)) << c.what << ": the synth's window stayed";
        EXPECT_FALSE(panel.shown()) << c.what;
        screenshot(std::string("hidden-") + c.what);
        xcb_map_window(window.c, c.hidden);
        xcb_flush(window.c);
        EXPECT_TRUE(waitUntil([&] { return viewable(id); }, idle))
            << c.what << ": the synth's window did not come back";
        EXPECT_TRUE(panel.shown()) << c.what;
    }
    screenshot("shown-again");
    EXPECT_TRUE(gui.running());
    panel.close();
    gui.close();
    EXPECT_FALSE(gui.running());
}

// The editor through the module: the host hides the window that holds the panel, the GUI is
// told /hide; shown again, /show.
TEST(GuiPanel, TheEditorFollowsTheHostsWindow) {
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    PrivateDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    HostWindow window;
    ASSERT_NE(window.id, 0u);
    xcb_window_t container = xcb_generate_id(window.c);
    xcb_create_window(window.c, XCB_COPY_FROM_PARENT, container, window.id, 0, 0, 420, 96, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(window.c, container);
    xcb_flush(window.c);
    GuiSynth synth;
    setenv("DISPLAY", x.display.c_str(), 1);
    synth.writeScript("update\n");
    synth.wrapped->start();
    ASSERT_EQ(synth.host().dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(container))), 1);
    ASSERT_TRUE(synth.waitFor("/show"));
    xcb_unmap_window(window.c, window.id);
    xcb_flush(window.c);
    EXPECT_TRUE(synth.waitFor("/hide"));
    xcb_map_window(window.c, window.id);
    xcb_flush(window.c);
    EXPECT_TRUE(waitUntil([&] { return countLines(synth.lines(), "/show", true) == 2; }, [&] { synth.idle(); }));
    synth.host().dispatch(effEditClose);
}

#ifdef W6_TEST_W6HOST
// Processes running the program at path (the fixture GUI's copy), anywhere on the machine.
int running(const fs::path& program) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        count += !error && exe == program;
    }
    return count;
}

// w6host edit: the editor in a window of its own, the GUI started and ended with it.
TEST(EditTool, OpensTheEditorAndLeavesNothingBehind) {
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    PrivateDisplay x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    GuiSynth plain(nullptr);
    GuiSynth synth;   // made last: its script and record are the ones the environment names
    fs::path gui = synth.library.parent_path() / "w6gui_synth" / "w6gui_synth_gtk";
    synth.writeScript("update\n");
    fs::path module = synth.wrapped->dir.path / "wrapper.so";
    fs::path without = plain.wrapped->dir.path / "wrapper.so";
    struct Case {
        std::string display;
        fs::path module;
        int code;
        const char* what;
    } cases[] = {
        {x.display, module, 0, "an editor"},
        {x.display, without, 1, "no editor"},
        {"", module, 1, "no display"},
    };
    for (const Case& c : cases) {
        std::remove(synth.log.c_str());
        std::string command = (c.display.empty() ? std::string("env -u DISPLAY ") : "DISPLAY=" + c.display + " ") +
                              W6_TEST_W6HOST + " edit " + c.module.string() + " --seconds 2 2>&1; echo $?";
        std::string out = capture(command);
        size_t last = out.find_last_not_of("\n");
        size_t line = last != std::string::npos ? out.rfind('\n', last) : std::string::npos;
        EXPECT_EQ(std::atoi(out.c_str() + (line == std::string::npos ? 0 : line + 1)), c.code) << c.what << ": " << out;
        EXPECT_EQ(hasLine(synth.lines(), "/show"), c.code == 0) << c.what;
        EXPECT_EQ(running(gui), 0) << c.what;
    }
}
#endif

}   // namespace
}   // namespace w6test
