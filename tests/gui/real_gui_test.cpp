// The Debian synths' own GUIs opened through the built module, under a private Xvfb: each
// opens from effEditOpen as a new top-level window, follows a change the host makes,
// hides at effEditClose and is gone, process and all, after effClose. A screenshot of
// each is kept in the build tree (gui-<synth>.png, and -changed.png after the change).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "gui_test_support.h"

extern char** environ;

namespace w6test {
namespace {

// Output of a command line (no shell is involved in what it runs: a fixed text).
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// An Xvfb of this test on a display number it picks itself (-displayfd), ended with it.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::string fd = std::to_string(fds[1]);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, fds[1], fds[1] + 100);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        std::string target = std::to_string(fds[1] + 100);
        const char* argv[] = {"Xvfb",         "-displayfd", target.c_str(), "-screen", "0",
                              "1280x1024x24", "-nolisten",  "tcp",          nullptr};
        if (posix_spawnp(&server, "Xvfb", &files, nullptr, const_cast<char**>(argv), environ) != 0) server = 0;
        posix_spawn_file_actions_destroy(&files);
        close(fds[1]);
        char number[16] = {};
        pollfd wait{fds[0], POLLIN, 0};
        if (server != 0 && poll(&wait, 1, 10000) > 0) {
            ssize_t got = read(fds[0], number, sizeof number - 1);
            if (got > 0) display = ":" + std::string(number, number + strcspn(number, "\n"));
        }
        close(fds[0]);
        if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    }
    ~PrivateDisplay() {
        if (server == 0) return;
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    pid_t server = 0;
    std::string display;
};

bool xvfbInstalled() {
    return capture("command -v Xvfb").find("Xvfb") != std::string::npos;
}

// A host's editor window: a plain top-level window the panel goes into.
struct HostWindow {
    xcb_connection_t* c = nullptr;
    xcb_window_t id = 0;
    HostWindow() {
        // A server that has just named its display may not take connections yet.
        for (int attempt = 0; attempt < 50; ++attempt) {
            c = xcb_connect(nullptr, nullptr);
            if (!xcb_connection_has_error(c)) break;
            xcb_disconnect(c);
            c = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (c == nullptr) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 700, 0, 420, 96, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        xcb_map_window(c, id);
        xcb_flush(c);
    }
    void moveTo(int x) {
        uint32_t where[2] = {static_cast<uint32_t>(x), 0};
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
        xcb_flush(c);
    }
    ~HostWindow() {
        if (c != nullptr) xcb_disconnect(c);
    }
};

// Top-level windows of a program's class that are big enough to be its main window:
// "0x600023 "title": ("hexter_gtk" "Hexter_gtk")  304x508+0+0  +0+0".
std::string mainWindow(const std::string& windowClass) {
    std::istringstream tree(capture("xwininfo -root -children"));
    for (std::string line; std::getline(tree, line);) {
        if (line.find("(\"" + windowClass + "\"") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string id;
        fields >> id;
        size_t size = line.rfind(")  ");
        int width = size != std::string::npos ? std::atoi(line.c_str() + size + 3) : 0;
        if (width > 100) return id;
    }
    return "";
}

int geometry(const std::string& id, const char* field) {
    std::string info = capture("xwininfo -id " + id);
    size_t at = info.find(field);
    return at != std::string::npos ? std::atoi(info.c_str() + at + std::strlen(field)) : 0;
}

bool viewable(const std::string& id) {
    return capture("xwininfo -id " + id).find("IsViewable") != std::string::npos;
}

struct RealGui {
    const char* name;
    const char* library;
    const char* windowClass;
    int32_t program;   // selected by the host while the GUI is open
};

void PrintTo(const RealGui& gui, std::ostream* out) {
    *out << gui.name;
}

class RealGuiTest : public ::testing::TestWithParam<RealGui> {};

TEST_P(RealGuiTest, OpensFollowsTheHostAndCloses) {
    const RealGui& gui = GetParam();
    if (!xvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    if (!fs::exists(gui.library)) GTEST_SKIP() << gui.library << " is not installed";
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
        Wrapped wrapped(config(gui.library));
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
                                           RealGui{"whysynth", "/usr/lib/dssi/whysynth.so", "WhySynth_gtk", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}   // namespace
}   // namespace w6test
