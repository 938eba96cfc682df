// What the host's editor window shows while a DSSI GUI runs in its own top-level window:
// a small panel that says so and brings that window to the front when clicked.
//
// Why not embed the GUI's window: DSSI GUIs (GTK 2 for the most part) make their own
// top-level window and know nothing of the host's; taking it over with XReparentWindow
// races the GUI's window manager hints and breaks its focus and its dialogs (file
// choosers, patch editors), and XEmbed needs the GUI's cooperation, which none of them
// offer. A panel in the host's window costs nothing of that and cannot hang the host.
//
// XCB is loaded at run time (no link dependency of the module) and used rather than Xlib:
// an X error on our window (the host destroyed its window first) comes back as an event
// we drop, where Xlib would call a process-wide handler the host owns, or exit.
// Every call is [host], on the host's editor thread.
#pragma once

#include <cstdint>

struct xcb_connection_t;

constexpr int32_t W6_PANEL_WIDTH = 420;
constexpr int32_t W6_PANEL_HEIGHT = 96;
constexpr uint32_t W6_PANEL_TEXT_BYTES = 128;

class W6_DssiGuiPanel {
public:
    W6_DssiGuiPanel();
    ~W6_DssiGuiPanel();
    W6_DssiGuiPanel(const W6_DssiGuiPanel&) = delete;
    W6_DssiGuiPanel& operator=(const W6_DssiGuiPanel&) = delete;

    // A child window of parent (an X window id) of the panel's size. False without a
    // display, libxcb or a parent; nothing is left open then.
    bool open(uintptr_t parent);
    // Events of the panel; true when it was clicked since the last call.
    bool idle();
    // Whether the host's window shows the panel: it and every window it lies in are mapped.
    // Hosts hide their editor window without effEditClose (Ardour's title-bar X only hides
    // it), and the synth's window should go with it. Learnt at idle() from the map and
    // reparent events of the panel and its ancestors; taken as shown until an event says not,
    // since hosts map their window after effEditOpen.
    bool shown() const { return hostShows; }
    // True once after each change of shown().
    bool takeShownChange();
    // The two lines it shows; redrawn when they change.
    void setText(const char* title, const char* status);
    void close();
    bool isOpen() const { return connection != nullptr; }
    uint32_t window() const { return windowId; }

private:
    void draw();
    void watchAncestors();
    bool askShown();

    xcb_connection_t* connection;
    uint32_t windowId;
    uint32_t gc;
    uint32_t background;
    uint32_t foreground;
    uint32_t accent;
    bool hostShows;
    bool shownChanged;
    char title[W6_PANEL_TEXT_BYTES];
    char status[W6_PANEL_TEXT_BYTES];
};
