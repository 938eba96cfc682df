// Sample buffers (exactly the samples asked for, nothing beyond) and rectangle operations.
#include <gtest/gtest.h>

#include "support/W6_Buffer.h"
#include "support/W6_Geometry.h"

// Found by argument lookup, so failure messages show the rectangles.
std::ostream& operator<<(std::ostream& os, const W6_Rect& r) {
    // The last two numbers are width and height, not the far corner, so a failure text can be
    // compared directly with the table rows.
    return os << '(' << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ')';
}

namespace {

// The 8 samples after a 16-sample block act as a guard area whose values must survive every case.
constexpr int kLen = 24;   // longer than a block, so writes past sample 15 show

// Destination channels start at L = i + 1, R = -(i + 1); sources are 100 + i, 200 + i and
// mono 300 + i, so every expected value tells which operation produced it.
struct Channels {
    float l[kLen], r[kLen], srcL[kLen], srcR[kLen], mono[kLen];
    // The fill depends on nothing but the index, so two freshly built objects are identical. The
    // buffer test relies on this when it uses a second object as the state before the call.
    Channels() {
        for (int i = 0; i < kLen; ++i) {
            l[i] = float(i + 1);
            r[i] = -float(i + 1);
            srcL[i] = 100.0f + i;
            srcR[i] = 200.0f + i;
            mono[i] = 300.0f + i;
        }
    }
    // The cases write through this temporary and the test then reads l and r, so the buffer has to
    // refer to these arrays rather than hold its own samples.
    W6_StereoBuffer stereo() { return {l, r}; }
    W6_StereoBuffer source() { return {srcL, srcR}; }
    W6_MonoBuffer monoSource() { return {mono}; }
};

using Op = void (*)(Channels&);
using Expect = float (*)(float dst, float src, float mono);   // value of one touched sample

// This and the functions after it compute the expected value of one sample from the values before
// the call. Unused inputs stay unnamed so that each function still fits the Expect signature.
float copied(float, float src, float) {
    return src;
}
float cleared(float, float, float) {
    return 0.0f;
}
float added(float dst, float src, float) {
    return dst + src;
}
// The factor has to match the 0.5f passed in the table rows that name this function. Halving or
// doubling these small whole numbers is exact in float, so the test can compare without a
// tolerance.
float halved(float dst, float, float) {
    return dst * 0.5f;
}
float doubled(float dst, float, float) {
    return dst * 2.0f;
}
float fromMono(float, float, float mono) {
    return mono;
}
float plusMono(float dst, float, float mono) {
    return dst + mono;
}
// Serves as the right-channel expectation of the mono rows, which are given c.l alone; a write
// that strayed into r would then show.
float untouched(float dst, float, float) {
    return dst;
}

// One call and its expected effect. The op is a plain function pointer, so the lambdas in the
// table cannot capture and reach their data through the Channels argument.
struct BufferCase {
    const char* what;
    Op op;
    int touched;   // samples 0 .. touched-1 change, the rest must not
    // Called for samples below touched only; in a row with touched 0 the function named here is
    // never used.
    Expect left;
    Expect right;
};

// Rows with a count of 0 or -3 expect no change at all. For "Stereo addFromMono pointer", sample 2
// becomes 3 + 302 = 305 on the left and -3 + 302 = 299 on the right, while sample 6 keeps 7 and
// -7. The rows scaling by 0.5 and 2 use different factors so that swapped channels would show.
const BufferCase bufferCases[] = {
    {"CopySamples 5", [](Channels& c) { W6_CopySamples(c.l, c.srcL, 5); }, 5, copied, untouched},
    {"CopySamples 0", [](Channels& c) { W6_CopySamples(c.l, c.srcL, 0); }, 0, copied, untouched},
    {"CopySamples -3", [](Channels& c) { W6_CopySamples(c.l, c.srcL, -3); }, 0, copied, untouched},
    {"ClearSamples 5", [](Channels& c) { W6_ClearSamples(c.l, 5); }, 5, cleared, untouched},
    {"AddSamples 5", [](Channels& c) { W6_AddSamples(c.l, c.srcL, 5); }, 5, added, untouched},
    {"ScaleSamples 5", [](Channels& c) { W6_ScaleSamples(c.l, 0.5f, 5); }, 5, halved, untouched},
    {"ScaleSamples 0", [](Channels& c) { W6_ScaleSamples(c.l, 0.5f, 0); }, 0, halved, untouched},
    {"CopyBlock", [](Channels& c) { W6_CopyBlock(c.l, c.srcL); }, 16, copied, untouched},
    {"ClearBlock", [](Channels& c) { W6_ClearBlock(c.l); }, 16, cleared, untouched},
    {"AddBlock", [](Channels& c) { W6_AddBlock(c.l, c.srcL); }, 16, added, untouched},
    {"ScaleBlock", [](Channels& c) { W6_ScaleBlock(c.l, 2.0f); }, 16, doubled, untouched},
    {"Mono copy", [](Channels& c) { W6_MonoBuffer{c.l}.copy(W6_MonoBuffer{c.srcL}, 7); }, 7, copied, untouched},
    {"Mono clear", [](Channels& c) { W6_MonoBuffer{c.l}.clear(7); }, 7, cleared, untouched},
    {"Mono add", [](Channels& c) { W6_MonoBuffer{c.l}.add(W6_MonoBuffer{c.srcL}, 7); }, 7, added, untouched},
    {"Mono scale", [](Channels& c) { W6_MonoBuffer{c.l}.scale(0.5f, 7); }, 7, halved, untouched},
    {"Mono copyBlock", [](Channels& c) { W6_MonoBuffer{c.l}.copyBlock(W6_MonoBuffer{c.srcL}); }, 16, copied, untouched},
    {"Mono clearBlock", [](Channels& c) { W6_MonoBuffer{c.l}.clearBlock(); }, 16, cleared, untouched},
    {"Mono addBlock", [](Channels& c) { W6_MonoBuffer{c.l}.addBlock(W6_MonoBuffer{c.srcL}); }, 16, added, untouched},
    {"Mono scaleBlock", [](Channels& c) { W6_MonoBuffer{c.l}.scaleBlock(2.0f); }, 16, doubled, untouched},
    {"Stereo copy", [](Channels& c) { c.stereo().copy(c.source(), 6); }, 6, copied, copied},
    {"Stereo copy 0", [](Channels& c) { c.stereo().copy(c.source(), 0); }, 0, copied, copied},
    {"Stereo clear", [](Channels& c) { c.stereo().clear(6); }, 6, cleared, cleared},
    {"Stereo add", [](Channels& c) { c.stereo().add(c.source(), 6); }, 6, added, added},
    {"Stereo scale", [](Channels& c) { c.stereo().scale(2.0f, 6); }, 6, doubled, doubled},
    {"Stereo scale 0.5 / 2", [](Channels& c) { c.stereo().scale(0.5f, 2.0f, 6); }, 6, halved, doubled},
    {"Stereo copyFromMono buffer", [](Channels& c) { c.stereo().copyFromMono(c.monoSource(), 6); }, 6, fromMono,
     fromMono},
    {"Stereo copyFromMono pointer", [](Channels& c) { c.stereo().copyFromMono(c.mono, 6); }, 6, fromMono, fromMono},
    {"Stereo addFromMono buffer", [](Channels& c) { c.stereo().addFromMono(c.monoSource(), 6); }, 6, plusMono,
     plusMono},
    {"Stereo addFromMono pointer", [](Channels& c) { c.stereo().addFromMono(c.mono, 6); }, 6, plusMono, plusMono},
    {"Stereo addFromMono 0", [](Channels& c) { c.stereo().addFromMono(c.mono, 0); }, 0, plusMono, plusMono},
    {"Stereo copyBlock", [](Channels& c) { c.stereo().copyBlock(c.source()); }, 16, copied, copied},
    {"Stereo clearBlock", [](Channels& c) { c.stereo().clearBlock(); }, 16, cleared, cleared},
    {"Stereo addBlock", [](Channels& c) { c.stereo().addBlock(c.source()); }, 16, added, added},
    {"Stereo scaleBlock", [](Channels& c) { c.stereo().scaleBlock(0.5f); }, 16, halved, halved},
    {"Stereo scaleBlock 0.5 / 2", [](Channels& c) { c.stereo().scaleBlock(0.5f, 2.0f); }, 16, halved, doubled},
    {"Stereo copyBlockFromMono buffer", [](Channels& c) { c.stereo().copyBlockFromMono(c.monoSource()); }, 16, fromMono,
     fromMono},
    {"Stereo copyBlockFromMono pointer", [](Channels& c) { c.stereo().copyBlockFromMono(c.mono); }, 16, fromMono,
     fromMono},
    {"Stereo addBlockFromMono buffer", [](Channels& c) { c.stereo().addBlockFromMono(c.monoSource()); }, 16, plusMono,
     plusMono},
    {"Stereo addBlockFromMono pointer", [](Channels& c) { c.stereo().addBlockFromMono(c.mono); }, 16, plusMono,
     plusMono},
};

TEST(SampleBuffers, TouchExactlyTheSamplesAsked) {
    // The block rows spell out 16 as their touched count, so another block size must stop the
    // build until the table and kLen are adapted.
    static_assert(W6_BUFFER_BLOCK == 16);
    for (const auto& c : bufferCases) {
        Channels ch;
        // Supplies both the old destination values and the source values, because the operation
        // has already overwritten ch when the comparison runs.
        const Channels before;
        c.op(ch);
        for (int i = 0; i < kLen; ++i) {
            // The loop runs over the whole array, not just the touched part, so one sample too few
            // and one too many both fail.
            const bool inside = i < c.touched;
            const float wantL = inside ? c.left(before.l[i], before.srcL[i], before.mono[i]) : before.l[i];
            const float wantR = inside ? c.right(before.r[i], before.srcR[i], before.mono[i]) : before.r[i];
            EXPECT_EQ(ch.l[i], wantL) << c.what << " left sample " << i;
            EXPECT_EQ(ch.r[i], wantR) << c.what << " right sample " << i;
            // Sources are inputs only: an operation that gave the right result but altered what it
            // read from would fail here.
            EXPECT_EQ(ch.srcL[i], before.srcL[i]) << c.what << " changed its source";
            EXPECT_EQ(ch.mono[i], before.mono[i]) << c.what << " changed its source";
        }
    }
}

// Compares the raw fields, so two empty rectangles with different positions or negative sizes
// count as different.
bool same(const W6_Rect& a, const W6_Rect& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// The values with the Rect suffix select the overload that takes a whole W6_Rect. Failure messages
// print the number of the value, from 0 for Combine to 4 for IntersectRect.
enum class RectOp { Combine, CombineRect, Constrain, Intersect, IntersectRect };

struct RectCase {
    RectOp op;
    W6_Rect self;
    W6_Rect other;
    W6_Rect result;
};

// Combine spans both rectangles: with {-5, 2, 2, 2} the left edge drops to -5 and the far edge
// stays 10, giving width 15. Constrain moves the position into the bounds first and then trims the
// size, so {0, 0, 10, 10} in {5, 5, 10, 10} keeps its width of 10, where Intersect leaves 5.
// Intersect does not clamp: for {20, 20, 5, 5} the near edge is 20 and the far edge 10, so the
// width is -10.
const RectCase rectCases[] = {
    {RectOp::Combine, {0, 0, 10, 10}, {5, 5, 10, 10}, {0, 0, 15, 15}},
    {RectOp::CombineRect, {0, 0, 10, 10}, {5, 5, 10, 10}, {0, 0, 15, 15}},
    {RectOp::Combine, {0, 0, 10, 10}, {-5, 2, 2, 2}, {-5, 0, 15, 10}},   // the right edge stays
    {RectOp::Combine, {0, 0, 10, 10}, {2, 2, 3, 3}, {0, 0, 10, 10}},
    {RectOp::Combine, {0, 0, 10, 10}, {20, 20, 0, 0}, {0, 0, 20, 20}},   // an empty one's corner counts
    {RectOp::Combine, {0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}},
    {RectOp::Constrain, {0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 10, 10}},
    {RectOp::Constrain, {5, 5, 10, 10}, {0, 0, 10, 10}, {5, 5, 5, 5}},
    {RectOp::Constrain, {2, 2, 3, 3}, {0, 0, 10, 10}, {2, 2, 3, 3}},
    {RectOp::Constrain, {-5, -5, 30, 30}, {0, 0, 10, 10}, {0, 0, 10, 10}},
    {RectOp::Intersect, {0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
    {RectOp::IntersectRect, {0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
    {RectOp::Intersect, {0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}},
    {RectOp::Intersect, {0, 0, 10, 10}, {20, 20, 5, 5}, {20, 20, -10, -10}},
    {RectOp::Intersect, {0, 0, 10, 10}, {10, 0, 5, 5}, {10, 0, 0, 5}},
    {RectOp::Intersect, {0, 0, 10, 10}, {-5, 3, 30, 2}, {0, 3, 10, 2}},
};

TEST(Rect, CombineConstrainIntersect) {
    for (const auto& c : rectCases) {
        // The operations change the rectangle in place, so each row works on a copy and the
        // message can still show the original.
        W6_Rect r = c.self;
        const W6_Rect& o = c.other;
        switch (c.op) {
        case RectOp::Combine:
            r.combine(o.x, o.y, o.w, o.h);
            break;
        case RectOp::CombineRect:
            r.combine(o);
            break;
        case RectOp::Constrain:
            r.constrain(o.x, o.y, o.w, o.h);
            break;
        case RectOp::Intersect:
            r.intersect(o.x, o.y, o.w, o.h);
            break;
        case RectOp::IntersectRect:
            r.intersect(o);
            break;
        }
        EXPECT_TRUE(same(r, c.result)) << int(c.op) << " of " << c.self << " with " << o << " gave " << r;
    }
}

// Each row feeds three checks; the size of other matters to overlaps alone, while contains looks
// only at its corner.
struct PredicateCase {
    W6_Rect rect;
    W6_Rect other;   // overlaps; its corner is also the point for contains
    bool contains;
    bool overlaps;
    bool empty;
};

// The overlap test is not symmetric at the edges. Against {0, 0, 10, 10}, a rectangle starting at
// x 10 misses, but {-5, 0, 5, 5}, whose far edge is -5 + 5 = 0, counts as overlapping; {-6, 0, 5,
// 5} ends at -1 and misses. A zero width or a negative height makes the rectangle empty.
const PredicateCase predicateCases[] = {
    {{0, 0, 10, 10}, {10, 5, 1, 1}, false, false, false},   // the far edge lies outside
    {{0, 0, 10, 10}, {0, 0, 1, 1}, true, true, false},    {{0, 0, 10, 10}, {9, 9, 1, 1}, true, true, false},
    {{0, 0, 10, 10}, {-1, 0, 1, 1}, false, true, false},   // far edge meeting the corner counts
    {{0, 0, 10, 10}, {10, 0, 5, 5}, false, false, false}, {{0, 0, 10, 10}, {-5, 0, 5, 5}, false, true, false},
    {{0, 0, 10, 10}, {-6, 0, 5, 5}, false, false, false}, {{0, 0, 0, 10}, {0, 0, 1, 1}, false, false, true},
    {{0, 0, 10, -1}, {0, 0, 1, 1}, false, false, true},
};

TEST(Rect, ContainsOverlapsEmpty) {
    for (const auto& c : predicateCases) {
        const W6_Rect& o = c.other;
        EXPECT_EQ(c.rect.contains(o.x, o.y), c.contains) << c.rect << " point " << o.x << "," << o.y;
        EXPECT_EQ(c.rect.overlaps(o.x, o.y, o.w, o.h), c.overlaps) << c.rect << " with " << o;
        // Both overloads must give the same answer, so they share one expected value.
        EXPECT_EQ(c.rect.overlaps(o), c.overlaps) << c.rect << " with " << o;
        EXPECT_EQ(c.rect.isEmpty(), c.empty) << c.rect;
        // Holds the two predicates to being exact opposites, including for negative sizes.
        EXPECT_NE(c.rect.isEmpty(), c.rect.isNotEmpty()) << c.rect;
    }
}

TEST(Rect, SettersEdgesAndMoves) {
    EXPECT_TRUE(same(W6_Rect(), {0, 0, 0, 0}));
    // A single number fills all four fields, whereas two numbers are taken as a size at the
    // origin.
    EXPECT_TRUE(same(W6_Rect(3), {3, 3, 3, 3}));
    EXPECT_TRUE(same(W6_Rect(4, 5), {0, 0, 4, 5}));
    W6_Rect r(0, 0, 10, 10);
    // right() and bottom() name the last pixel inside, so x 0 with width 10 gives 0 + 10 - 1 = 9.
    EXPECT_EQ(r.right(), 9);
    EXPECT_EQ(r.bottom(), 9);
    // The setters take that same inclusive edge and return the resulting size: 9 - 0 + 1 = 10
    // here, and 4 - 0 + 1 = 5 for the bottom.
    EXPECT_EQ(r.setRight(9), 10);
    EXPECT_EQ(r.setBottom(4), 5);
    r.set(7);
    EXPECT_TRUE(same(r, {7, 7, 7, 7}));
    r.set(4, 5);   // also back to the origin
    EXPECT_TRUE(same(r, {0, 0, 4, 5}));
    r.set(1, 2, 3, 4);
    EXPECT_TRUE(same(r, {1, 2, 3, 4}));
    r.set(W6_Rect(9, 8, 7, 6));
    EXPECT_TRUE(same(r, {9, 8, 7, 6}));
    // Position and size are set separately, and neither call may disturb the fields of the other.
    // The steps from here on build on each other's result, so their order matters.
    r.setPos(1, 1);
    r.setSize(2, 3);
    EXPECT_TRUE(same(r, {1, 1, 2, 3}));
    r.move(-1, 4);
    EXPECT_TRUE(same(r, {0, 5, 2, 3}));
    // Each argument is added to its own field: {0, 5, 2, 3} becomes {0 + 1, 5 - 1, 2 + 10, 3 +
    // 20}. Moving x does not shrink the width to hold the far edge in place.
    r.adjust(1, -1, 10, 20);
    EXPECT_TRUE(same(r, {1, 4, 12, 23}));
    // With x no longer 0 this shows that the position enters the edge: 1 + 12 - 1 = 12.
    EXPECT_EQ(r.right(), 12);
    const W6_Point p = r.pos();
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, 4);
}

TEST(Point, SetAndAdd) {
    W6_Point p;
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    // One number sets both coordinates, as the one-argument constructor does further down.
    p.set(5);
    EXPECT_EQ(p.x, 5);
    EXPECT_EQ(p.y, 5);
    p.set(1, 2);
    // The offset is added to the current point, giving 1 + 3 = 4 and 2 - 4 = -2.
    p.add(3, -4);
    EXPECT_EQ(p.x, 4);
    EXPECT_EQ(p.y, -2);
    const W6_Point q(7);
    EXPECT_EQ(q.y, 7);
    const W6_Point s(2, 3);
    EXPECT_EQ(s.x + s.y, 5);
}

}   // namespace
