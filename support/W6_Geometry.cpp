#include "support/W6_Geometry.h"

void W6_Rect::combine(int32_t ox, int32_t oy, int32_t ow, int32_t oh) {
    if (ox < x) {
        w += x - ox;   // keep the right edge where it was
        x = ox;
    }
    if (oy < y) {
        h += y - oy;
        y = oy;
    }
    if (ox + ow >= x + w) w = ox + ow - x;
    if (oy + oh >= y + h) h = oy + oh - y;
}

void W6_Rect::constrain(int32_t ox, int32_t oy, int32_t ow, int32_t oh) {
    if (x < ox) x = ox;   // moves, keeping the size; the far edge is cut next
    if (y < oy) y = oy;
    if (x + w >= ox + ow) w = ox + ow - x;
    if (y + h >= oy + oh) h = oy + oh - y;
}

void W6_Rect::intersect(int32_t ox, int32_t oy, int32_t ow, int32_t oh) {
    const int32_t left = x > ox ? x : ox;
    const int32_t top = y > oy ? y : oy;
    const int32_t farX = x + w < ox + ow ? x + w : ox + ow;
    const int32_t farY = y + h < oy + oh ? y + h : oy + oh;
    x = left;
    y = top;
    w = farX - left;
    h = farY - top;
}
