// The parameter <-> control port mapping on its own: a port's range from its hints, the
// clamping of what the synth reads, the one-step map of a continuous parameter (the same value
// as the parameter's own mapping and the clamp), and a port value as the host holds it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "plugin/W6_Controls.h"

namespace {

// Serves as a bad input and, in the bounds expected by rangeCases, as the mark for a bound that is
// not checked.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Builds a port from the values these tests vary. Each flag says whether the bound on its side
// counts; with a false flag the number is still passed but must not limit anything.
W6_SynthPort port(float defaultValue, float lower, float upper, bool below, bool above) {
    return W6_SynthPort{0, "p", 0, defaultValue, lower, upper, below, above};
}

// One port with the range it must give; fallback is the value used in place of a NaN.
struct RangeCase {
    const char* what;
    W6_SynthPort port;
    float lower, upper, fallback;
};

// Reversed bounds are swapped, and the default is then brought inside them, so 5 in 0 to 1 becomes
// 1. With the upper side open, a default of 100 stays although the upper number is 1.
const RangeCase rangeCases[] = {
    {"bounded", port(0.5f, 0.0f, 1.0f, true, true), 0.0f, 1.0f, 0.5f},
    {"bounds the wrong way round", port(2.0f, 10.0f, -10.0f, true, true), -10.0f, 10.0f, 2.0f},
    {"default past the bound", port(5.0f, 0.0f, 1.0f, true, true), 0.0f, 1.0f, 1.0f},
    {"NaN default: the lower bound", port(nan, 3.0f, 9.0f, true, true), 3.0f, 9.0f, 3.0f},
    {"NaN default and no bounds: 0", port(nan, nan, nan, false, false), nan, nan, 0.0f},
    {"open above", port(100.0f, 1.0f, 1.0f, true, false), 1.0f, 1.0f, 100.0f},
};

TEST(Controls, RangeFromPort) {
    for (const auto& c : rangeCases) {
        const W6_ControlRange range = W6_MakeControlRange(c.port);
        // NaN never equals itself, so comparing it would fail even for a matching NaN.
        if (!std::isnan(c.lower)) {
            EXPECT_EQ(range.lower, c.lower) << c.what;
        }
        if (!std::isnan(c.upper)) {
            EXPECT_EQ(range.upper, c.upper) << c.what;
        }
        EXPECT_EQ(range.fallback, c.fallback) << c.what;
    }
}

struct ClampCase {
    float value, expected;
};

// A NaN becomes the fallback, here 0.25, and not one of the bounds. The infinities are ordinary
// values past the end and go to the nearest bound.
TEST(Controls, ClampKeepsBoundsAndReplacesNaN) {
    const W6_ControlRange bounded = W6_MakeControlRange(port(0.25f, -1.0f, 1.0f, true, true));
    for (const ClampCase& c : {ClampCase{0.5f, 0.5f}, ClampCase{-3.0f, -1.0f}, ClampCase{3.0f, 1.0f},
                               ClampCase{nan, 0.25f}, ClampCase{INFINITY, 1.0f}, ClampCase{-INFINITY, -1.0f}})
        EXPECT_EQ(W6_ClampControl(bounded, c.value), c.expected) << c.value;
    const W6_ControlRange below = W6_MakeControlRange(port(0.0f, 0.0f, 1.0f, true, false));
    EXPECT_EQ(W6_ClampControl(below, 1e9f), 1e9f);   // no upper bound to keep
    EXPECT_EQ(W6_ClampControl(below, -1.0f), 0.0f);
}

// The map is the parameter's own mapping followed by the clamp, in one step.
TEST(Controls, MapMatchesParameterAndClamp) {
    struct MapCase {
        const char* what;
        W6_SynthPort port;
    };
    const MapCase cases[] = {
        {"unit", port(0.5f, 0.0f, 1.0f, true, true)},        {"wide", port(440.0f, 20.0f, 20000.0f, true, true)},
        {"negative", port(0.0f, -24.0f, 24.0f, true, true)}, {"open above", port(1.0f, 0.0f, 1.0f, true, false)},
        {"open both", port(0.0f, 0.0f, 1.0f, false, false)},
    };
    for (const auto& c : cases) {
        const W6_ControlRange range = W6_MakeControlRange(c.port);
        W6_ParamFloat parameter(c.port.name, c.port.defaultValue, c.port.lowerBound, c.port.upperBound, 0.0f);
        // Gives the parameter the same open sides as the range, so both ways of computing work
        // from the same limits.
        parameter.setBounded(range.boundedBelow, range.boundedAbove);
        const W6_ControlMap map = W6_MakeControlMap(parameter, range);
        // Scale and offset are used below only for a linear map, so the case stops here if it is
        // not one.
        ASSERT_TRUE(map.linear) << c.what;
        for (float x : {0.0f, 0.125f, 0.5f, 0.999f, 1.0f}) {
            // The sum stays in double and is rounded to float once, after the clamp.
            // EXPECT_FLOAT_EQ allows the few last-place steps by which the two ways may differ.
            double value = static_cast<double>(x) * map.scale + map.offset;
            value = std::min(std::max(value, map.lower), map.upper);
            EXPECT_FLOAT_EQ(static_cast<float>(value), W6_ClampControl(range, parameter.fromNormalised(x)))
                << c.what << " at " << x;
        }
    }
}

// The last constructor argument, 1 here and 0 above, makes the parameter move in steps. One scale
// and offset cannot express that, so linear must be false and the parameter's own mapping has to
// be used.
TEST(Controls, StepsAreLeftToTheParameter) {
    W6_ParamFloat stepped("s", 1.0f, 0.0f, 4.0f, 1.0f);
    const W6_ControlRange range = W6_MakeControlRange(port(1.0f, 0.0f, 4.0f, true, true));
    EXPECT_FALSE(W6_MakeControlMap(stepped, range).linear);
}

// The parameter runs from 0 to 1, so a port value inside it comes back unchanged. A NaN gives 0,
// which needs its own care because every ordering comparison with NaN is false.
TEST(Controls, HostValueIsInsideZeroToOne) {
    W6_ParamFloat parameter("p", 0.0f, 0.0f, 1.0f, 0.0f);
    EXPECT_EQ(W6_HostValue(&parameter, 0.5f), 0.5f);
    EXPECT_EQ(W6_HostValue(&parameter, 2.0f), 1.0f);   // a port bounded wider than the parameter
    EXPECT_EQ(W6_HostValue(&parameter, -1.0f), 0.0f);
    EXPECT_EQ(W6_HostValue(&parameter, nan), 0.0f);
}

}   // namespace
