// Helpers of the editor tests: a wrapped synth whose library has a GUI folder beside it,
// the fixture GUI's script and record, the children of this process, a private X server
// and a host's editor window.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosting/W6_DssiGui.h"
#include "wrapper_test_support.h"

extern char** environ;

namespace w6test {

// Processes whose parent is this one, zombies included ("no child left" means neither).
inline std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != 0) continue;
        // A process may end between the listing and the read (the read then fails: ESRCH).
        std::string text;
        int fd = open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[512];
        ssize_t got = read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got <= 0) continue;
        text.assign(buffer, static_cast<size_t>(got));
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == getpid()) found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

inline std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines that begin with prefix (the whole line when exact).
inline int countLines(const std::vector<std::string>& lines, const std::string& prefix, bool exact = false) {
    int count = 0;
    for (const std::string& line : lines) count += exact ? line == prefix : line.compare(0, prefix.size(), prefix) == 0;
    return count;
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Calls step every 10 ms until done answers true or seconds pass.
template <typename Done, typename Step>
bool waitUntil(Done done, Step step, double seconds = 10.0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The fixture synth copied to dir/lib, and with a GUI its program as lib/w6gui_synth/<gui>.
struct GuiSynth {
    TempDir dir;
    fs::path library;
    fs::path log;
    fs::path script;
    std::unique_ptr<Wrapped> wrapped;
    using Synth = const char* (*)(const char*);
    Synth configured = nullptr;
    int (*noteOns)() = nullptr;
    void* handle = nullptr;

    explicit GuiSynth(const char* gui = "w6gui_synth_gtk") {
        library = dir.path / "lib" / "w6gui_synth.so";
        fs::create_directories(library.parent_path());
        fs::copy_file(W6_TEST_GUI_SYNTH, library);
        if (gui != nullptr) {
            fs::path program = dir.path / "lib" / "w6gui_synth" / gui;
            fs::create_directories(program.parent_path());
            fs::copy_file(W6_TEST_GUI, program);
            chmod(program.c_str(), 0755);
        }
        log = dir.path / "gui.log";
        script = dir.path / "gui.script";
        setenv("W6_GUI_LOG", log.c_str(), 1);
        setenv("W6_GUI_SCRIPT", script.c_str(), 1);
        // The fixture GUI needs no X server; the module only asks that one is named.
        setenv("DISPLAY", ":w6-no-server", 1);
        handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        configured = reinterpret_cast<Synth>(dlsym(handle, "w6gui_configured"));
        noteOns = reinterpret_cast<int (*)()>(dlsym(handle, "w6gui_note_ons"));
        wrapped = std::make_unique<Wrapped>(config(library.string()));
    }
    ~GuiSynth() {
        wrapped.reset();
        if (handle != nullptr) dlclose(handle);
    }
    vsthost::Host& host() { return *wrapped->host; }
    void writeScript(const std::string& text) { std::ofstream(script) << text; }
    std::vector<std::string> lines() const { return readLines(log); }
    bool waitFor(const std::string& prefix, double seconds = 10.0) {
        return waitUntil([&] { return hasLine(lines(), prefix); }, [&] { idle(); }, seconds);
    }
    void idle() {
        host().dispatch(effEditIdle);
        host().process(64);
    }
    bool open() { return host().dispatch(effEditOpen) == 1; }
};

// An instance for the channel that has nothing to show: no controls, no programs.
struct QuietClient : W6_DssiGuiClient {
    uint32_t guiControlCount() override { return 0; }
    uint32_t guiControlPort(uint32_t) override { return 0; }
    float guiControlStored(uint32_t) override { return 0; }
    float guiControlPortValue(uint32_t, float stored) override { return stored; }
    int32_t guiSetControl(uint32_t, float, float*) override { return -1; }
    bool guiCurrentProgram(uint32_t*, uint32_t*) override { return false; }
    uint32_t guiProgramSerial() override { return 0; }
    float guiProgramValue(uint32_t) override { return 0; }
    uint32_t guiSampleRate() override { return 44100; }
};

// Output of a command line (no shell is involved in what it runs: a fixed text).
inline std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// An Xvfb of this test on a display number nobody holds, ended with it. Tests started side
// by side may pick the same number: the one that loses sees its server leave and tries
// the next.
class PrivateDisplay {
public:
    PrivateDisplay() {
        for (int attempt = 0; attempt < 20 && display.empty(); ++attempt) {
            int number = 200 + (static_cast<int>(getpid()) * 7 + attempt * 13) % 600;
            if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
            std::string name = ":" + std::to_string(number);
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
            const char* argv[] = {"Xvfb",     name.c_str(), "-screen", "0",    "1280x1024x24",
                                  "-noreset", "-nolisten",  "tcp",     nullptr};
            if (posix_spawnp(&server, "Xvfb", &files, nullptr, const_cast<char**>(argv), environ) != 0) server = 0;
            posix_spawn_file_actions_destroy(&files);
            if (server == 0) return;
            for (int wait = 0; wait < 200; ++wait) {
                if (waitpid(server, nullptr, WNOHANG) == server) {
                    server = 0;
                    break;
                }
                xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
                bool up = !xcb_connection_has_error(c);
                xcb_disconnect(c);
                if (up) {
                    display = name;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (display.empty() && server != 0) {
                kill(server, SIGKILL);
                waitpid(server, nullptr, 0);
                server = 0;
            }
        }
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

inline bool xvfbInstalled() {
    return capture("command -v Xvfb").find("Xvfb") != std::string::npos;
}

// Top-level windows of a program's class that are big enough to be its main window:
// "0x600023 "title": ("hexter_gtk" "Hexter_gtk")  304x508+0+0  +0+0".
inline std::string mainWindow(const std::string& windowClass) {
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

inline int geometry(const std::string& id, const char* field) {
    std::string info = capture("xwininfo -id " + id);
    size_t at = info.find(field);
    return at != std::string::npos ? std::atoi(info.c_str() + at + std::strlen(field)) : 0;
}

inline bool viewable(const std::string& id) {
    return capture("xwininfo -id " + id).find("IsViewable") != std::string::npos;
}

// A host's editor window: a plain top-level window the panel goes into.
struct HostWindow {
    xcb_connection_t* c = nullptr;
    xcb_window_t id = 0;
    HostWindow() {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        id = xcb_generate_id(c);
        // A background of its own: what it shows where nothing of ours is (a screenshot
        // would show stale pixels without one).
        uint32_t background = 0x5A5A5A;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 700, 0, 420, 96, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL, &background);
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

}   // namespace w6test
