// The conversions write into buffers whose size their callers compute from the width they
// ask for: every text must stay inside that room, terminator included, whatever the value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/W6_Text.h"

namespace {

constexpr char kGuard = 'x';
constexpr size_t kSlack = 8;   // guard bytes after the room the contract names

// Bytes the call changed, counted up to the last changed one.
template <typename Write>
size_t written(size_t room, Write write) {
    std::vector<char> buffer(room + kSlack, kGuard);
    write(buffer.data());
    for (size_t i = buffer.size(); i > 0; --i)
        if (buffer[i - 1] != kGuard) return i;
    return 0;
}

// W6_FloatToString: out holds width + 1 bytes.
TEST(ConversionBounds, FloatToStringStaysInsideWidthPlusOne) {
    const double values[] = {0.0, 5.0, -1.0, -0.5, 123456.0, -123456.0, 1e30, -1e-30, NAN, INFINITY, -INFINITY};
    for (int32_t width : {0, 1, 2, 3, 5, 8}) {
        for (double value : values) {
            for (int32_t signMode : {0, 1, 2}) {
                const size_t room = static_cast<size_t>(width) + 1;
                EXPECT_LE(written(room, [&](char* out) { W6_FloatToString(out, value, width, signMode); }), room)
                    << "width " << width << ", value " << value << ", sign mode " << signMode;
            }
        }
    }
}

// W6_IntToString: out holds W6_INT_TEXT_SIZE bytes for every width, base and sign.
TEST(ConversionBounds, IntToStringStaysInsideItsTextSize) {
    const int32_t values[] = {0, 1, -1, INT32_MAX, INT32_MIN, 1000000};
    for (uint32_t width : {0u, 1u, 5u, 10u, 11u, 32u, W6_INT_WIDTH_MAX}) {
        for (uint32_t base : {2u, 10u, 16u, 36u}) {
            for (int32_t value : values) {
                for (int32_t signMode : {0, 1, 2}) {
                    EXPECT_LE(written(W6_INT_TEXT_SIZE,
                                      [&](char* out) { W6_IntToString(out, value, width, base, signMode); }),
                              W6_INT_TEXT_SIZE)
                        << "width " << width << ", base " << base << ", value " << value << ", sign mode " << signMode;
                }
            }
        }
    }
}

}   // namespace
