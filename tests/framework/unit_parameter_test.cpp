// The parameter classes: set-up of a range, the mapping both ways, the display texts.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "framework/W6_Parameter.h"
#include "support/W6_Text.h"

namespace {

// Checks how the parameter classes turn a host's 0..1 position into a value, a display text and
// host facts, and typed text back into a position. The constructor sets up range, steps and
// default; fromNormalised, toNormalised, getDisplay and fromText then work from that set-up. Most
// tests walk a table of cases, and the label streamed after an expectation names the failing row,
// as EXPECT carries on with the next one.
const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Parameter, FreshParameterDefaults) {
    W6_Parameter plain;
    EXPECT_EQ(plain.type, W6_PARAM_PLAIN);
    EXPECT_STREQ(plain.getName(), "param");
    EXPECT_STREQ(plain.getLabel(), "");
    EXPECT_EQ(plain.getIndex(), -1);
    EXPECT_EQ(plain.getTag(), 0);
    EXPECT_EQ(plain.canAutomate(), 1);
    EXPECT_EQ(plain.getDefault(), 0.0f);

    W6_Parameter named("gain", 0.3f);
    EXPECT_STREQ(named.getName(), "gain");
    EXPECT_EQ(named.getDefault(), 0.3f);
    named.setTag(7);
    named.setLabel("dB");
    EXPECT_EQ(named.getTag(), 7);
    EXPECT_STREQ(named.getLabel(), "dB");

    const char* const texts[] = {"a", "b"};
    EXPECT_EQ(W6_ParamFloat("f", 0, 0, 1, 0).type, W6_PARAM_FLOAT);
    EXPECT_EQ(W6_ParamInt("i", 0, 0, 1).type, W6_PARAM_INT);
    EXPECT_EQ(W6_ParamText("t", 0, 2, texts).type, W6_PARAM_TEXT);
}

// numSteps counts the values, not the gaps: 0..10 by 1 has 11 values, so stepWidth is 1 / (11 - 1)
// = 0.1. A step that does not divide the range is rounded to whole gaps: 1 / 0.3 = 3.33 gives 3
// gaps, 4 values and a width of 1/3. The default is not moved to a step, so 0.3 stays 0.3.
TEST(ParamFloat, SetupOfTheRange) {
    const struct {
        float min, max, step, defaultValue;
        bool stepped;
        int32_t numSteps;
        float stepWidth, normalisedDefault;
    } cases[] = {
        {0, 10, 1, 5, true, 11, 0.1f, 0.5f},
        {0, 1, 0.3f, 0.3f, true, 4, 1.0f / 3.0f, 0.3f},
        {0, 3, 2, 0, true, 3, 0.5f, 0.0f},   // 1.5 steps round to 2: values 0, 2, 4
        {-1, 1, 0, 0, false, 1, 1.0f, 0.5f},
        {0, 1, -1, 0.25f, false, 1, 1.0f, 0.25f},    // a negative step is continuous
        {0, 1, nan, 0.25f, false, 1, 1.0f, 0.25f},   // so is NaN
        {20, 20000, 0, 1000, false, 1, 1.0f, 980.0f / 19980.0f},
    };
    for (const auto& c : cases) {
        W6_ParamFloat p("p", c.defaultValue, c.min, c.max, c.step);
        const std::string what =
            std::to_string(c.min) + ".." + std::to_string(c.max) + " step " + std::to_string(c.step);
        EXPECT_EQ(p.stepped, c.stepped) << what;
        EXPECT_EQ(p.numSteps, c.numSteps) << what;
        EXPECT_FLOAT_EQ(p.stepWidth, c.stepWidth) << what;
        EXPECT_FLOAT_EQ(p.halfStepWidth, c.stepped ? c.stepWidth * 0.5f : 0.0f) << what;
        EXPECT_FLOAT_EQ(p.range, c.max - c.min) << what;
        EXPECT_FLOAT_EQ(p.getDefault(), c.normalisedDefault) << what;
        EXPECT_EQ(p.getIndex(), -1) << what;
    }
}

TEST(ParamFloat, MappingBothWays) {
    W6_ParamFloat stepped("s", 0, 0, 10, 1);
    W6_ParamFloat continuous("c", 0, -1, 1, 0);
    // 3 / 2 = 1.5 gaps round up to 2, so the top position gives 0 + 2 * 2 = 4, past the maximum of
    // 3.
    W6_ParamFloat beyond("b", 0, 0, 3, 2);
    // Stepped positions go to the nearest step (0.999 gives 10) and are held at the last one, so
    // 2.0 and 1e30 both give 10. Below 0 they are not held at the minimum: -0.1 gives -2. A
    // continuous parameter runs past its maximum: 1.5 gives -1 + 1.5 * 2 = 2.
    const struct {
        W6_ParamFloat* p;
        float normalised, value;
    } from[] = {
        {&stepped, 0.0f, 0.0f},  {&stepped, 0.5f, 5.0f},   {&stepped, 0.999f, 10.0f},   {&stepped, 1.0f, 10.0f},
        {&stepped, 2.0f, 10.0f}, {&stepped, -0.1f, -2.0f}, {&continuous, 0.25f, -0.5f}, {&continuous, 1.5f, 2.0f},
        {&beyond, 1.0f, 4.0f},   {&stepped, 1e30f, 10.0f},
    };
    for (const auto& c : from) {
        EXPECT_FLOAT_EQ(c.p->fromNormalised(c.normalised), c.value) << c.p->getName() << " " << c.normalised;
    }
    EXPECT_FLOAT_EQ(stepped.toNormalised(2.5f), 0.25f);   // no snapping to a step
    EXPECT_FLOAT_EQ(continuous.toNormalised(-0.5f), 0.25f);
    EXPECT_FLOAT_EQ(stepped.toNormalised(20.0f), 2.0f);   // no clamping
    // NaN must come out as NaN, not as some step; for a huge negative position only finiteness is
    // asked, not a particular value.
    EXPECT_TRUE(std::isnan(stepped.fromNormalised(nan)));
    EXPECT_TRUE(std::isfinite(stepped.fromNormalised(-1e30f)));
}

// Bounds whose width overflows a float (the widest a port may give): every host value maps
// to a finite value, in order, the ends to the bounds, and back.
TEST(ParamFloat, WidestBoundsMapFinitelyAndInOrder) {
    const float big = std::numeric_limits<float>::max();
    W6_ParamFloat whole("whole", 0, -big, big, 0);
    // The width still fits a float here, but positions above 1 do not: 1.01 * big would overflow
    // if the result were not held.
    W6_ParamFloat upper("upper", 0, 0, big, 0);
    W6_ParamFloat lopsided("lopsided", 0, -1e38f, big, 0);
    W6_ParamFloat steppedWhole("stepped", 0, -big, big, 1e30f);
    W6_ParamInt integer("integer", 0, -big, big);
    W6_ParamFloat* const all[] = {&whole, &upper, &lopsided, &steppedWhole, &integer};
    for (W6_ParamFloat* p : all) {
        float previous = -std::numeric_limits<float>::infinity();
        // Runs from -0.01 to 1.01, so both ends are overshot by ten positions.
        for (int k = -10; k <= 1010; ++k) {
            const float x = static_cast<float>(k) / 1000.0f;
            const float value = p->fromNormalised(x);
            ASSERT_TRUE(std::isfinite(value)) << p->getName() << " at " << x;
            // Equal neighbours are allowed: several positions can share a step or be held at a
            // limit.
            EXPECT_GE(value, previous) << p->getName() << " at " << x;
            previous = value;
        }
        EXPECT_EQ(p->fromNormalised(0.0f), p->minValue) << p->getName();
        // Far below 0 the result is held at the lowest float, not at minValue: upper has minimum 0
        // and lopsided -1e38, yet both give -big.
        EXPECT_EQ(p->fromNormalised(-1e30f), -big) << p->getName() << ": held at the float range";
        EXPECT_TRUE(std::isfinite(p->fromNormalised(1e30f))) << p->getName();
        EXPECT_EQ(p->toNormalised(p->minValue), 0.0f) << p->getName();
        EXPECT_FLOAT_EQ(p->toNormalised(p->maxValue), 1.0f) << p->getName();
        EXPECT_TRUE(std::isfinite(p->getDefault())) << p->getName();
        EXPECT_TRUE(std::isfinite(p->toNormalised(std::numeric_limits<float>::infinity()))) << p->getName();
    }
    EXPECT_EQ(whole.fromNormalised(1.0f), big);
    EXPECT_EQ(whole.fromNormalised(0.5f), 0.0f);
    EXPECT_EQ(whole.toNormalised(0.0f), 0.5f);
    // (big / 2 + big) / (2 * big) = 1.5 / 2 = 0.75, where both the sum and the width would
    // overflow if computed as floats.
    EXPECT_FLOAT_EQ(whole.toNormalised(big / 2), 0.75f);
    EXPECT_FLOAT_EQ(whole.fromNormalised(0.75f), big / 2);
    EXPECT_EQ(whole.getDefault(), 0.5f);
    // Too many steps to count: fewer, wider ones that still reach the top.
    EXPECT_GT(integer.fromNormalised(1.0f), big / 2);
    EXPECT_GT(steppedWhole.fromNormalised(1.0f), big / 2);
}

// Steps, switches and typed values, as a host is told of them and types them.
TEST(Parameter, FactsAndTypedValues) {
    const char* const onOff[] = {"Off", "On"};
    const char* const three[] = {"Saw", "Square", "Noise"};
    W6_ParamText toggle("toggle", 0, 2, onOff);
    W6_ParamText wave("wave", 0, 3, three);
    W6_ParamInt semitones("semitones", 0, -12, 12);
    W6_ParamInt fraction("fraction", 1, 0.5f, 7.5f);   // whole numbers 1..7
    W6_ParamInt narrow("narrow", 0.5f, 0.2f, 0.8f);    // no whole number inside: kept as given
    W6_ParamInt open("open", 0, 0, 1);
    // One bound switched off is enough to take hasRange away; isInteger stays.
    open.setBounded(true, false);
    W6_ParamFloat cutoff("cutoff", 1000, 20, 20000, 0);
    W6_Parameter plain("plain", 0);
    const struct {
        W6_Parameter* p;
        bool isSwitch, isInteger, hasRange;
        int32_t minimum, maximum;
    } facts[] = {
        {&toggle, true, false, false, 0, 0},      {&wave, false, false, false, 0, 0},
        {&semitones, false, true, true, -12, 12}, {&fraction, false, true, true, 1, 7},
        {&narrow, false, true, false, 1, 0},      {&open, false, true, false, 0, 0},
        {&cutoff, false, false, false, 0, 0},     {&plain, false, false, false, 0, 0},
    };
    for (const auto& c : facts) {
        W6_ParamFacts f;
        // Nonzero filling shows up a flag that getFacts fails to write, since stale bytes would
        // not pass for false.
        memset(&f, 0x5A, sizeof f);
        c.p->getFacts(&f);
        EXPECT_EQ(f.isSwitch, c.isSwitch) << c.p->getName();
        EXPECT_EQ(f.isInteger, c.isInteger) << c.p->getName();
        EXPECT_EQ(f.hasRange, c.hasRange) << c.p->getName();
        if (c.hasRange) {
            EXPECT_EQ(f.minimum, c.minimum) << c.p->getName();
            EXPECT_EQ(f.maximum, c.maximum) << c.p->getName();
        }
    }
    EXPECT_EQ(fraction.fromNormalised(0.0f), 1.0f);
    EXPECT_EQ(fraction.fromNormalised(1.0f), 7.0f);
    EXPECT_EQ(narrow.minValue, 0.2f);

    // Leading white space and a unit after the number are accepted, as in "\t5 st". Integers are
    // rounded before the range check, so 12.4 becomes 12 and is taken, while 40 is refused rather
    // than clamped. A text list takes an entry regardless of case, or its index, so "noise" and
    // "1" both work for wave; the whole entry has to match, so "On!" is refused.
    const struct {
        W6_Parameter* p;
        const char* text;
        bool taken;
        float value;   // fromNormalised of the result, when taken
    } typed[] = {
        {&semitones, "7", true, 7},      {&semitones, "12", true, 12}, {&semitones, "12.4", true, 12},
        {&semitones, "-3.6", true, -4},  {&semitones, "40", false, 0}, {&semitones, "-40", false, 0},
        {&semitones, "\t5 st", true, 5}, {&semitones, "x5", false, 0}, {&semitones, "nan", false, 0},
        {&semitones, nullptr, false, 0}, {&cutoff, "440", true, 440},  {&cutoff, "1e9", false, 0},
        {&cutoff, ".5e2", true, 50},     {&cutoff, "-.5e1", false, 0}, {&toggle, "ON", true, 1},
        {&toggle, "off", true, 0},       {&toggle, "0", true, 0},      {&toggle, "On!", false, 0},
        {&wave, "noise", true, 2},       {&wave, "1", true, 1},        {&wave, "9", false, 0},
        {&plain, "0.3", true, 0.3f},     {&plain, "2", false, 0},
    };
    for (const auto& c : typed) {
        // -7 lies outside 0..1, so no accepted text can produce it and an untouched output is
        // recognisable.
        float normalised = -7.0f;
        const std::string what = std::string(c.p->getName()) + " \"" + (c.text ? c.text : "(null)") + "\"";
        EXPECT_EQ(c.p->fromText(c.text, &normalised), c.taken) << what;
        if (!c.taken) {
            EXPECT_EQ(normalised, -7.0f) << what << ": untouched";
            continue;
        }
        EXPECT_GE(normalised, 0.0f) << what;
        EXPECT_LE(normalised, 1.0f) << what;
        EXPECT_FLOAT_EQ(c.p->fromNormalised(normalised), c.value) << what;
    }
}

// With minimum equal to maximum, (value - min) / (max - min) would be 0 / 0, a NaN; the position
// has to be 0 instead. A single value also has no gaps, so dividing by their number must not reach
// stepWidth.
TEST(ParamFloat, ZeroRangeStaysFinite) {
    const char* const one[] = {"Only"};
    W6_ParamFloat flat("flat", 5, 5, 5, 0);
    W6_ParamFloat flatStepped("flat", 5, 5, 5, 1);
    W6_ParamText single("single", 0, 1, one);
    // The braced list needs one element type, so the text parameter's pointer is converted to the
    // base class.
    for (W6_ParamFloat* p : {&flat, &flatStepped, static_cast<W6_ParamFloat*>(&single)}) {
        EXPECT_EQ(p->getDefault(), 0.0f) << p->getName();
        EXPECT_TRUE(std::isfinite(p->stepWidth)) << p->getName();
        EXPECT_EQ(p->toNormalised(p->minValue), 0.0f) << p->getName();
    }
    EXPECT_EQ(flat.fromNormalised(0.7f), 5.0f);
    EXPECT_EQ(flatStepped.fromNormalised(1.0f), 5.0f);
    EXPECT_STREQ(single.getDisplay(0.0f), "Only");
    EXPECT_STREQ(single.getDisplay(1.0f), "Only");
}

TEST(Display, TextsOfEachClass) {
    const char* const onOff[] = {"Off", "On"};
    const char* const withNull[] = {"zero", nullptr, "two"};
    W6_ParamText mode("mode", 1, 2, onOff);
    W6_ParamText holes("holes", 0, 3, withNull);
    W6_ParamText empty("empty", 0, 0, nullptr);
    W6_ParamInt midi("midi", 0, 0, 127);
    W6_ParamInt voices("voices", 4, 1, 16);
    // Two texts change over at 0.5. Above 1 the last text stays; below 0 there is none, so -0.5
    // shows an empty string, as do a null entry and an empty list. NaN shows the first text, or 0
    // for midi. voices at 0.2 is 1 + 0.2 * 15 = 4.
    const struct {
        W6_Parameter* p;
        float normalised;
        const char* text;
    } cases[] = {
        {&mode, 0.0f, "Off"}, {&mode, 0.49f, "Off"}, {&mode, 0.5f, "On"},  {&mode, 1.0f, "On"},   {&mode, 1.5f, "On"},
        {&mode, -0.5f, ""},   {&mode, nan, "Off"},   {&holes, 0.5f, ""},   {&holes, 1.0f, "two"}, {&empty, 0.5f, ""},
        {&midi, 1.0f, "127"}, {&midi, 0.0f, "0"},    {&voices, 0.2f, "4"}, {&midi, nan, "0"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.p->getDisplay(c.normalised), c.text) << c.p->getName() << " " << c.normalised;
    }
    EXPECT_EQ(mode.getDefault(), 1.0f);   // default index 1 of two texts
}

TEST(Display, FloatDisplaysWithWidthFiveAndNoSign) {
    W6_Parameter plain("plain", 0);
    W6_ParamFloat cutoff("cutoff", 1000, 20, 20000, 0);
    const struct {
        W6_Parameter* p;
        float normalised;
        double value;
    } cases[] = {
        {&plain, 0.5f, 0.5}, {&plain, 0.0f, 0.0}, {&plain, 1.0f, 1.0}, {&cutoff, 0.5f, 10010.0}, {&cutoff, 0.0f, 20.0}};
    for (const auto& c : cases) {
        char expected[64];
        // The expected text comes from the formatter itself, so the test pins the value and the
        // format arguments, not the digits. cutoff at 0.5 is 20 + 0.5 * 19980 = 10010.
        W6_FloatToString(expected, c.value, 5, 0);
        EXPECT_STREQ(c.p->getDisplay(c.normalised), expected) << c.p->getName() << " " << c.normalised;
    }
}

TEST(Display, LongTextEntryIsCutTo63Characters) {
    const std::string longText(400, 'x');
    const char* const texts[] = {longText.c_str()};
    W6_ParamText p("long", 0, 1, texts);
    // Comparing whole strings checks the terminator too: without one after 63 characters the
    // length would differ.
    EXPECT_EQ(std::string(p.getDisplay(0.0f)), std::string(63, 'x'));
}

}   // namespace
