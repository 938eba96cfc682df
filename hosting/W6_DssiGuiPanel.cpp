/*
 * Puts a small two-line text panel inside a window that belongs to another X client, over an X
 * connection of its own. The libxcb functions are looked up once into a shared table, and opening
 * fails when the table is incomplete. Opening builds the window and starts watching the windows
 * around it. Drawing then follows from exposure events and text changes, while polling also turns
 * map changes into a shown state with a one-shot change flag. A null connection means the panel is
 * closed, and drawing, polling and closing return at once then.
 */
#include "hosting/W6_DssiGuiPanel.h"

#include <dlfcn.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "support/W6_Text.h"

namespace {

// The symbols come by name, without type checking, so each signature here must match the one
// libxcb exports. The pointers may be called only while ready is true.
struct W6_Xcb {
    bool ready;
    xcb_connection_t* (*connect)(const char*, int*);
    void (*disconnect)(xcb_connection_t*);
    int (*hasError)(xcb_connection_t*);
    const xcb_setup_t* (*getSetup)(xcb_connection_t*);
    xcb_screen_iterator_t (*roots)(const xcb_setup_t*);
    uint32_t (*generateId)(xcb_connection_t*);
    xcb_void_cookie_t (*createWindow)(xcb_connection_t*, uint8_t, xcb_window_t, xcb_window_t, int16_t, int16_t,
                                      uint16_t, uint16_t, uint16_t, uint16_t, xcb_visualid_t, uint32_t, const void*);
    xcb_void_cookie_t (*destroyWindow)(xcb_connection_t*, xcb_window_t);
    xcb_void_cookie_t (*mapWindow)(xcb_connection_t*, xcb_window_t);
    xcb_void_cookie_t (*createGc)(xcb_connection_t*, xcb_gcontext_t, xcb_drawable_t, uint32_t, const void*);
    xcb_void_cookie_t (*changeGc)(xcb_connection_t*, xcb_gcontext_t, uint32_t, const void*);
    xcb_void_cookie_t (*freeGc)(xcb_connection_t*, xcb_gcontext_t);
    xcb_void_cookie_t (*fillRectangles)(xcb_connection_t*, xcb_drawable_t, xcb_gcontext_t, uint32_t,
                                        const xcb_rectangle_t*);
    xcb_void_cookie_t (*rectangles)(xcb_connection_t*, xcb_drawable_t, xcb_gcontext_t, uint32_t,
                                    const xcb_rectangle_t*);
    xcb_void_cookie_t (*text8)(xcb_connection_t*, uint8_t, xcb_drawable_t, xcb_gcontext_t, int16_t, int16_t,
                               const char*);
    xcb_generic_event_t* (*pollEvent)(xcb_connection_t*);
    xcb_void_cookie_t (*changeAttributes)(xcb_connection_t*, xcb_window_t, uint32_t, const void*);
    xcb_query_tree_cookie_t (*queryTree)(xcb_connection_t*, xcb_window_t);
    xcb_query_tree_reply_t* (*queryTreeReply)(xcb_connection_t*, xcb_query_tree_cookie_t, xcb_generic_error_t**);
    xcb_get_window_attributes_cookie_t (*getAttributes)(xcb_connection_t*, xcb_window_t);
    xcb_get_window_attributes_reply_t* (*getAttributesReply)(xcb_connection_t*, xcb_get_window_attributes_cookie_t,
                                                             xcb_generic_error_t**);
    int (*flush)(xcb_connection_t*);
};

// T is deduced from the slot, so the address is cast to whatever type the field declares.
template <typename T>
bool bind(void* library, const char* name, T* slot) {
    *slot = reinterpret_cast<T>(dlsym(library, name));
    return *slot != nullptr;
}

const W6_Xcb& xcb() {
    // Filled on the first call and kept for the life of the process, so a failed load is not tried
    // again.
    static const W6_Xcb table = [] {
        W6_Xcb t{};
        // The library handle is never closed, and RTLD_NODELETE keeps the code mapped, so the
        // stored pointers stay valid.
        void* library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (library == nullptr) return t;
        // The chain stops at the first missing symbol, which leaves ready false and the later
        // pointers null.
        t.ready =
            bind(library, "xcb_connect", &t.connect) && bind(library, "xcb_disconnect", &t.disconnect) &&
            bind(library, "xcb_connection_has_error", &t.hasError) && bind(library, "xcb_get_setup", &t.getSetup) &&
            bind(library, "xcb_setup_roots_iterator", &t.roots) && bind(library, "xcb_generate_id", &t.generateId) &&
            bind(library, "xcb_create_window", &t.createWindow) &&
            bind(library, "xcb_destroy_window", &t.destroyWindow) && bind(library, "xcb_map_window", &t.mapWindow) &&
            bind(library, "xcb_create_gc", &t.createGc) && bind(library, "xcb_change_gc", &t.changeGc) &&
            bind(library, "xcb_free_gc", &t.freeGc) && bind(library, "xcb_poly_fill_rectangle", &t.fillRectangles) &&
            bind(library, "xcb_poly_rectangle", &t.rectangles) && bind(library, "xcb_image_text_8", &t.text8) &&
            bind(library, "xcb_poll_for_event", &t.pollEvent) && bind(library, "xcb_flush", &t.flush) &&
            bind(library, "xcb_change_window_attributes", &t.changeAttributes) &&
            bind(library, "xcb_query_tree", &t.queryTree) && bind(library, "xcb_query_tree_reply", &t.queryTreeReply) &&
            bind(library, "xcb_get_window_attributes", &t.getAttributes) &&
            bind(library, "xcb_get_window_attributes_reply", &t.getAttributesReply);
        return t;
    }();
    return table;
}

// In pixels: the frame is inset by half of it and the text starts at twice it.
constexpr int16_t W6_PANEL_MARGIN = 12;
// Windows above the panel that are watched: a host nests ours a few deep, a window manager
// adds a frame or two.
constexpr int W6_PANEL_ANCESTORS = 16;

}   // namespace

W6_DssiGuiPanel::W6_DssiGuiPanel()
    : connection(nullptr),
      windowId(0),
      gc(0),
      background(0),
      foreground(0),
      accent(0),
      hostShows(true),
      shownChanged(false),
      title{},
      status{} {}

W6_DssiGuiPanel::~W6_DssiGuiPanel() {
    close();
}

bool W6_DssiGuiPanel::open(uintptr_t parent) {
    // An earlier panel goes first, even if this attempt then fails. When none was open, close
    // returns early and text set beforehand survives for the first exposure.
    close();
    const W6_Xcb& x = xcb();
    if (!x.ready || parent == 0) return false;
    int screenNumber = 0;
    xcb_connection_t* c = x.connect(nullptr, &screenNumber);
    if (c == nullptr) return false;
    // xcb_connect reports failure through the connection object, which must be disconnected even
    // then.
    if (x.hasError(c)) {
        x.disconnect(c);
        return false;
    }
    xcb_screen_iterator_t screens = x.roots(x.getSetup(c));
    for (int i = 0; i < screenNumber && screens.rem > 1; ++i) {
        --screens.rem;
        ++screens.data;
    }
    const xcb_screen_t* screen = screens.data;
    if (screen == nullptr) {
        x.disconnect(c);
        return false;
    }
    // From depth 24 on the colours are written directly as 0xRRGGBB pixel values; below that, the
    // screen's own black and white pixels are used.
    bool trueColour = screen->root_depth >= 24;
    background = trueColour ? 0xEDEDEDu : screen->white_pixel;
    foreground = trueColour ? 0x202020u : screen->black_pixel;
    accent = trueColour ? 0x3465A4u : screen->black_pixel;
    windowId = x.generateId(c);
    // The server reads the values in ascending order of their mask bits, so the back pixel must
    // come before the event mask.
    uint32_t values[2] = {background,
                          XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    x.createWindow(c, XCB_COPY_FROM_PARENT, windowId, static_cast<xcb_window_t>(parent), 0, 0, W6_PANEL_WIDTH,
                   W6_PANEL_HEIGHT, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                   XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    gc = x.generateId(c);
    uint32_t gcValues[2] = {foreground, background};
    x.createGc(c, gc, windowId, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, gcValues);
    x.mapWindow(c, windowId);
    // Set only once nothing can fail any more, so each early return leaves the panel closed. It
    // must precede watchAncestors, which talks through this member.
    connection = c;
    hostShows = true;
    shownChanged = false;
    watchAncestors();
    x.flush(c);
    return true;
}

// The windows the panel lies in, up to the root, report their map changes and reparenting to
// this connection too. Selecting StructureNotify on another client's window changes nothing
// for that client. A window gone meanwhile answers an error, which ends the walk.
void W6_DssiGuiPanel::watchAncestors() {
    const W6_Xcb& x = xcb();
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Starts at the panel but selects on its parent first: a new mask replaces this client's old
    // one, and the panel's own must keep exposure and button events. With the panel in A, A in B
    // and B under the root, A and B are selected and the third pass stops.
    xcb_window_t at = windowId;
    for (int depth = 0; depth < W6_PANEL_ANCESTORS; ++depth) {
        xcb_query_tree_reply_t* tree = x.queryTreeReply(connection, x.queryTree(connection, at), nullptr);
        if (tree == nullptr) return;
        xcb_window_t parent = tree->parent;
        bool top = parent == XCB_WINDOW_NONE || parent == tree->root;
        free(tree);
        if (top) return;
        x.changeAttributes(connection, parent, XCB_CW_EVENT_MASK, &mask);
        at = parent;
    }
}

// One round trip: the panel is viewable when it and all its ancestors are mapped. A panel
// whose window is gone (the host destroyed its own) is not shown.
bool W6_DssiGuiPanel::askShown() {
    const W6_Xcb& x = xcb();
    // A failed request or a lost connection gives a null reply, which counts as not shown and
    // which free accepts.
    xcb_get_window_attributes_reply_t* attributes =
        x.getAttributesReply(connection, x.getAttributes(connection, windowId), nullptr);
    bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    return viewable;
}

bool W6_DssiGuiPanel::takeShownChange() {
    // Reading clears the flag. Two flips between calls still answer true once, so the caller
    // should read shown() for the present state.
    bool changed = shownChanged;
    shownChanged = false;
    return changed;
}

bool W6_DssiGuiPanel::idle() {
    if (connection == nullptr) return false;
    const W6_Xcb& x = xcb();
    bool clicked = false;
    bool expose = false;
    bool mapping = false;
    bool reparented = false;
    // Errors (response type 0) are dropped here: the host may have destroyed its window.
    while (xcb_generic_event_t* event = x.pollEvent(connection)) {
        // The top bit marks events sent by another client; without the mask, a sent Expose would
        // arrive as 0x8C instead of 12 and match nothing.
        uint8_t type = event->response_type & 0x7F;
        if (type == XCB_EXPOSE) expose = true;
        if (type == XCB_BUTTON_PRESS) clicked = true;
        if (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY) mapping = true;
        // A new parent may be unmapped, so visibility is asked again as well.
        if (type == XCB_REPARENT_NOTIFY) mapping = reparented = true;
        free(event);
    }
    // A window manager that frames the host's window after the panel opened: its frame is
    // watched too.
    if (reparented) watchAncestors();
    // Asked after the new ancestors are watched, so a map change following the answer still brings
    // an event. A hide and show drained in one call compare equal and raise no change.
    if (mapping) {
        bool now = askShown();
        if (now != hostShows) shownChanged = true;
        hostShows = now;
    }
    // Drawn once after the queue is empty, however many exposures it held.
    if (expose) draw();
    if (reparented) x.flush(connection);
    return clicked;
}

void W6_DssiGuiPanel::setText(const char* newTitle, const char* newStatus) {
    // Neither pointer may be null. Unchanged text costs no X traffic, so this can be called
    // repeatedly.
    if (std::strcmp(title, newTitle) == 0 && std::strcmp(status, newStatus) == 0) return;
    W6_CopyText(title, newTitle, W6_PANEL_TEXT_BYTES - 1);
    W6_CopyText(status, newStatus, W6_PANEL_TEXT_BYTES - 1);
    draw();
}

void W6_DssiGuiPanel::draw() {
    if (connection == nullptr) return;
    const W6_Xcb& x = xcb();
    uint32_t colour = background;
    // Filling uses the foreground colour of the graphics context, so it is switched to the
    // background here and to the accent before the frame and title.
    x.changeGc(connection, gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t all{0, 0, W6_PANEL_WIDTH, W6_PANEL_HEIGHT};
    x.fillRectangles(connection, windowId, gc, 1, &all);
    colour = accent;
    x.changeGc(connection, gc, XCB_GC_FOREGROUND, &colour);
    // Gives x 6, y 6, width 408 and height 84, so the outline's right edge is at x 414 and its
    // bottom at y 90.
    xcb_rectangle_t frame{W6_PANEL_MARGIN / 2, W6_PANEL_MARGIN / 2, W6_PANEL_WIDTH - W6_PANEL_MARGIN,
                          W6_PANEL_HEIGHT - W6_PANEL_MARGIN};
    x.rectangles(connection, windowId, gc, 1, &frame);
    // The request carries its length in one byte; the 128-byte buffers keep it within 255. The y
    // value is the baseline, and the glyph cells are filled with the context's background colour.
    x.text8(connection, static_cast<uint8_t>(std::strlen(title)), windowId, gc, W6_PANEL_MARGIN * 2, 36, title);
    uint32_t both[2] = {foreground, background};
    x.changeGc(connection, gc, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, both);
    x.text8(connection, static_cast<uint8_t>(std::strlen(status)), windowId, gc, W6_PANEL_MARGIN * 2, 64, status);
    x.flush(connection);
}

void W6_DssiGuiPanel::close() {
    if (connection == nullptr) return;
    const W6_Xcb& x = xcb();
    x.freeGc(connection, gc);
    x.destroyWindow(connection, windowId);
    // Requests are buffered until flushed, so this must come before the disconnect.
    x.flush(connection);
    x.disconnect(connection);
    connection = nullptr;
    windowId = 0;
    gc = 0;
    hostShows = true;
    shownChanged = false;
    // Cleared so that a reopened panel does not show the previous text, and the next setText sees
    // a difference.
    title[0] = 0;
    status[0] = 0;
}
