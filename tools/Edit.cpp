/*
 * Hosts a module's editor in a window the tool creates and keeps the module processing meanwhile.
 * A missing display, module or editor is found before the module is started, so those exits have
 * little to undo. After that one thread does everything in turn: it drains the X events, lets the
 * editor idle, processes a few blocks and sleeps. Closing the window, a signal or the time limit
 * ends that loop; the editor is then closed before the module is stopped, and the window goes
 * last.
 */
#include "tools/Edit.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tools/ModuleLoader.h"

namespace w6tools {

namespace {

constexpr int kEditBlock = 256;
constexpr auto kEditTick = std::chrono::milliseconds(20);

// Of this type because a signal handler writes it while the loop reads it.
volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

}   // namespace

int runEdit(const EditOptions& options) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) {
        std::fprintf(stderr, "w6host: edit needs an X display (DISPLAY is not set)\n");
        return kExitFailed;
    }
    CrashGuard guard("w6host", "loading it");
    OpenedModule opened = openModule(options.module);
    if (opened.effect == nullptr) {
        std::fprintf(stderr, "w6host: %s\n", opened.message.c_str());
        return opened.code;
    }
    vsthost::Host& host = *opened.host;
    if ((opened.effect->flags & effFlagsHasEditor) == 0) {
        std::fprintf(stderr, "w6host: %s has no editor\n", options.module.c_str());
        host.close();
        return kExitFailed;
    }
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        std::fprintf(stderr, "w6host: cannot open the display %s\n", display);
        host.close();
        return kExitFailed;
    }
    CrashGuard::step("starting it");
    host.setSampleRate(static_cast<float>(options.rate));
    host.setBlockSize(kEditBlock);
    host.open();
    host.resume();
    host.startProcess();

    ERect* rect = nullptr;
    host.dispatch(effEditGetRect, 0, 0, &rect);
    // An editor that reports no rectangle, or an empty one, gets a 400 by 100 window.
    int width = rect != nullptr && rect->right > rect->left ? rect->right - rect->left : 400;
    int height = rect != nullptr && rect->bottom > rect->top ? rect->bottom - rect->top : 100;
    int screen = DefaultScreen(x);
    Window window = XCreateSimpleWindow(x, RootWindow(x, screen), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, BlackPixel(x, screen), WhitePixel(x, screen));
    std::string title = "w6host edit: " + host.effectName();
    XStoreName(x, window, title.c_str());
    Atom deleteWindow = XInternAtom(x, "WM_DELETE_WINDOW", False);
    // Asks the window manager for a message when the window is closed; without this it may cut the
    // X connection and end the tool before the module is shut down.
    XSetWMProtocols(x, window, &deleteWindow, 1);
    XSelectInput(x, window, StructureNotifyMask);
    XMapWindow(x, window);
    // Waits until the server has the window, since the editor may use its id over a connection of
    // its own.
    XSync(x, False);

    CrashGuard::step("opening its editor");
    int code = kExitOk;
    if (host.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(window)) == 0) {
        std::fprintf(stderr, "w6host: the module's editor did not open\n");
        code = kExitFailed;
    } else {
        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        auto start = std::chrono::steady_clock::now();
        bool closed = false;
        // One more than the whole blocks in a 20 ms tick, so the audio does not fall short: at
        // 48000 Hz 960 frames are due, 960 / 256 gives 3, and 4 blocks (1024 frames) are run.
        int blocksPerTick = options.rate / 50 / kEditBlock + 1;
        while (!closed && interrupted == 0) {
            while (XPending(x) > 0) {
                XEvent event;
                XNextEvent(x, &event);
                if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow)
                    closed = true;
            }
            CrashGuard::step("in its editor");
            host.dispatch(effEditIdle);
            for (int i = 0; i < blocksPerTick; ++i) host.process(kEditBlock);
            if (options.seconds > 0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= options.seconds)
                break;
            std::this_thread::sleep_for(kEditTick);
        }
        // From here a second Ctrl-C ends the tool at once, even if the editor hangs while closing.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        CrashGuard::step("closing its editor");
        host.dispatch(effEditClose);
    }
    CrashGuard::step("closing it");
    // Also reached when the editor did not open, as the module is already running by then.
    host.stopProcess();
    host.suspend();
    host.close();
    XDestroyWindow(x, window);
    XCloseDisplay(x);
    return code;
}

}   // namespace w6tools
