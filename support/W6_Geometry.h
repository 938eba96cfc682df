// Integer points and rectangles for editor layout. All [any]. A rectangle is a corner and a
// size; its far edges x + w and y + h lie outside it, right() and bottom() are the last column
// and row inside.
// Kept on purpose for plug-ins built on the framework; the wrapper itself uses none of it.
#pragma once

#include <cstdint>

struct W6_Point {
    int32_t x = 0;
    int32_t y = 0;

    W6_Point() = default;
    explicit W6_Point(int32_t v) : x(v), y(v) {}
    W6_Point(int32_t px, int32_t py) : x(px), y(py) {}

    void set(int32_t v) { x = y = v; }
    void set(int32_t px, int32_t py) {
        x = px;
        y = py;
    }
    void add(int32_t dx, int32_t dy) {
        x += dx;
        y += dy;
    }
};

struct W6_Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;

    W6_Rect() = default;
    explicit W6_Rect(int32_t v) : x(v), y(v), w(v), h(v) {}
    W6_Rect(int32_t width, int32_t height) : w(width), h(height) {}
    W6_Rect(int32_t px, int32_t py, int32_t width, int32_t height) : x(px), y(py), w(width), h(height) {}

    void set(int32_t v) { x = y = w = h = v; }
    void set(int32_t width, int32_t height) { set(0, 0, width, height); }
    void set(int32_t px, int32_t py, int32_t width, int32_t height) {
        x = px;
        y = py;
        w = width;
        h = height;
    }
    void set(W6_Rect r) { *this = r; }
    void setPos(int32_t px, int32_t py) {
        x = px;
        y = py;
    }
    void setSize(int32_t width, int32_t height) {
        w = width;
        h = height;
    }

    int32_t right() const { return x + w - 1; }
    int32_t bottom() const { return y + h - 1; }
    int32_t setRight(int32_t r) {
        w = r - x + 1;
        return w;
    }
    int32_t setBottom(int32_t b) {
        h = b - y + 1;
        return h;
    }

    void move(int32_t dx, int32_t dy) {
        x += dx;
        y += dy;
    }
    void adjust(int32_t dx, int32_t dy, int32_t dw, int32_t dh) {
        x += dx;
        y += dy;
        w += dw;
        h += dh;
    }
    W6_Point pos() const { return W6_Point(x, y); }

    bool isEmpty() const { return w <= 0 || h <= 0; }
    bool isNotEmpty() const { return w > 0 && h > 0; }
    bool contains(int32_t px, int32_t py) const { return px >= x && py >= y && px < x + w && py < y + h; }
    // The other's far edge meeting this corner counts as overlapping.
    bool overlaps(int32_t ox, int32_t oy, int32_t ow, int32_t oh) const {
        return ox + ow >= x && oy + oh >= y && ox < x + w && oy < y + h;
    }
    bool overlaps(W6_Rect r) const { return overlaps(r.x, r.y, r.w, r.h); }

    // Grows to the bounding box of both; an empty side still contributes its corner.
    void combine(int32_t ox, int32_t oy, int32_t ow, int32_t oh);
    void combine(W6_Rect r) { combine(r.x, r.y, r.w, r.h); }
    // Moves the corner into the other rectangle, then cuts the far edges to it.
    void constrain(int32_t ox, int32_t oy, int32_t ow, int32_t oh);
    // The common part; rectangles that do not overlap give an empty one.
    void intersect(int32_t ox, int32_t oy, int32_t ow, int32_t oh);
    void intersect(W6_Rect r) { intersect(r.x, r.y, r.w, r.h); }
};
