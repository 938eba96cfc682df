/*
 * Checks how W6_Ladspa turns the port arrays of a LADSPA descriptor into its own port table, four
 * index lists and property bits. The fixture loads the hints library before a test and unloads it
 * afterwards; the test then picks a descriptor by index, calls readPorts and compares the host's
 * public fields. That order matters, because readPorts works on whatever descriptor is selected
 * and leaves empty lists when there is none. The two tests at the end make a host of their own, to
 * cover a library without the LADSPA entry point and the state after unload.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hosting/W6_Ladspa.h"

namespace {

// Base flags of the control input rows. A row that expects a further hint ORs it in, because the
// test compares the whole flag word and not single bits.
constexpr uint32_t CTL_IN = W6_PORT_CONTROL | W6_PORT_INPUT;

// One expected port. A row's position in the table is its port index, so a row inserted in the
// middle shifts all later ones, including the indexes written out in ListsFiledByKindAndDirection.
struct HintCase {
    const char* name;
    uint32_t flags;
    // The default follows from the hint and the bounds: "low" over 0 to 100 is a quarter of the
    // way up, 25. "log low" expects 25 too, since a lower bound of 0 has no logarithm to
    // interpolate. Fixed defaults are not clamped: "zero" stays 0 in a range of 10 to 100.
    float lower, upper, defaultValue;
};

// Port by port, what the hints fixture's descriptor 0 must read as.
const HintCase hintCases[] = {
    {"minimum", CTL_IN, 0, 100, 0},
    {"low", CTL_IN, 0, 100, 25},
    {"middle", CTL_IN, 0, 100, 50},
    {"high", CTL_IN, 0, 100, 75},
    {"maximum", CTL_IN, 0, 100, 100},
    {"zero", CTL_IN, 10, 100, 0},
    {"one", CTL_IN, 10, 100, 1},
    {"hundred", CTL_IN, 10, 1000, 100},
    {"440", CTL_IN, 10, 1000, 440},
    {"none", CTL_IN, 10, 100, 0},
    {"0x300", CTL_IN, 10, 100, 0},
    {"0x340", CTL_IN, 10, 100, 0},
    {"0x380", CTL_IN, 10, 100, 0},
    {"0x3C0", CTL_IN, 10, 100, 0},
    {"unbounded middle", CTL_IN, 0, 1, 0.5f},   // the descriptor's unflagged bounds are ignored
    {"log low", CTL_IN | W6_PORT_LOGARITHMIC, 0, 100, 25},
    {"log high", CTL_IN | W6_PORT_LOGARITHMIC, 0, 100, 75},
    {"rate minimum", CTL_IN | W6_PORT_SAMPLERATE, 20, 20000, 20},
    {"toggled", CTL_IN | W6_PORT_TOGGLED, 0, 1, 1},
    {"integer", CTL_IN | W6_PORT_INTEGER, 0, 7, 7},
    {"below only", CTL_IN, -5, 1, 1},
    {"above only", CTL_IN, 0, 8, 2},
    {"audio in", W6_PORT_AUDIO | W6_PORT_INPUT, 0, 1, 0},
    {"audio out", W6_PORT_AUDIO | W6_PORT_OUTPUT, 0, 1, 0},
    {"control out", W6_PORT_CONTROL | W6_PORT_OUTPUT, -1, 1, 0},
    {"no direction", W6_PORT_AUDIO, 0, 1, 0},
    {"both directions", W6_PORT_CONTROL | W6_PORT_INPUT | W6_PORT_OUTPUT, 0, 1, 0},
    {"both kinds", W6_PORT_AUDIO | W6_PORT_CONTROL | W6_PORT_INPUT, 0, 1, 0},
};
// Counted from the table, so a row added without a matching port in the fixture library fails the
// PortCount check before any port is read.
constexpr uint32_t HINT_PORTS = sizeof hintCases / sizeof hintCases[0];

// Copies just the counted entries, so one comparison covers length, content and order, and
// whatever lies beyond the count is ignored.
std::vector<uint32_t> list(const uint32_t* entries, uint32_t count) {
    return {entries, entries + count};
}

class LadspaPorts : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests need not check again that
    // the library is open.
    void SetUp() override { ASSERT_TRUE(host->load(W6_FIXTURE_HINTS)); }
    // Runs after a failed ASSERT too, so one failing test does not leave the library open for the
    // next.
    void TearDown() override { host->unload(); }
    std::unique_ptr<W6_Ladspa> host = std::make_unique<W6_Ladspa>();
};

TEST_F(LadspaPorts, DescriptorsCountedAndSelected) {
    EXPECT_EQ(host->getDescriptorCount(), 4);
    ASSERT_TRUE(host->selectDescriptor(3));
    EXPECT_STREQ(host->descriptor->Label, "wide");
    // Index 4 is one past the last. A failed selection must also drop the earlier one, or later
    // reads would describe a descriptor the caller did not ask for.
    EXPECT_FALSE(host->selectDescriptor(4));
    EXPECT_EQ(host->descriptor, nullptr);
}

TEST_F(LadspaPorts, EveryHintCase) {
    ASSERT_TRUE(host->selectDescriptor(0));
    ASSERT_EQ(host->descriptor->PortCount, HINT_PORTS);
    host->readPorts();
    for (uint32_t i = 0; i < HINT_PORTS; ++i) {
        const HintCase& c = hintCases[i];
        const W6_PortInfo& p = host->ports[i];
        EXPECT_STREQ(p.name, c.name) << "port " << i;
        EXPECT_EQ(p.flags, c.flags) << c.name;
        EXPECT_FLOAT_EQ(p.lowerBound, c.lower) << c.name;
        EXPECT_FLOAT_EQ(p.upperBound, c.upper) << c.name;
        EXPECT_FLOAT_EQ(p.defaultValue, c.defaultValue) << c.name;
    }
    // LADSPA defines three property bits, so the fourth is masked off: 0xF & 0x7 is 0x7.
    EXPECT_EQ(host->properties, 0x7u);   // the descriptor says 0xF
}

// The four lists in port order; ports with both kinds or directions land in each list,
// a port without a direction in none.
TEST_F(LadspaPorts, ListsFiledByKindAndDirection) {
    ASSERT_TRUE(host->selectDescriptor(0));
    host->readPorts();
    std::vector<uint32_t> controlIn;
    // The numbers are rows of hintCases: 0 to 21 are the plain control inputs, 26 is "both
    // directions" and 27 is "both kinds".
    for (uint32_t i = 0; i <= 21; ++i) controlIn.push_back(i);
    controlIn.push_back(26);
    controlIn.push_back(27);
    EXPECT_EQ(list(host->controlInputs, host->numControlInputs), controlIn);
    EXPECT_EQ(list(host->controlOutputs, host->numControlOutputs), (std::vector<uint32_t>{24, 26}));
    EXPECT_EQ(list(host->audioInputs, host->numAudioInputs), (std::vector<uint32_t>{22, 27}));
    EXPECT_EQ(list(host->audioOutputs, host->numAudioOutputs), (std::vector<uint32_t>{23}));

    // Reading again rebuilds the lists instead of appending to them.
    host->readPorts();
    // Appending would give 48 control inputs here instead of 24, and 4 audio inputs instead of 2.
    EXPECT_EQ(host->numControlInputs, controlIn.size());
    EXPECT_EQ(host->numAudioInputs, 2u);
}

TEST_F(LadspaPorts, NullArraysReadAsEmptyPorts) {
    ASSERT_TRUE(host->selectDescriptor(1));
    host->readPorts();
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_NE(host->ports[i].name, nullptr) << i;
        EXPECT_STREQ(host->ports[i].name, "") << i;
        EXPECT_EQ(host->ports[i].flags, 0u) << i;
        EXPECT_EQ(host->ports[i].lowerBound, 0.0f) << i;
        EXPECT_EQ(host->ports[i].upperBound, 1.0f) << i;
        EXPECT_EQ(host->ports[i].defaultValue, 0.0f) << i;
    }
    // Without flags a port has neither kind nor direction, so it is filed nowhere.
    EXPECT_EQ(host->numAudioInputs + host->numAudioOutputs + host->numControlInputs + host->numControlOutputs, 0u);
}

TEST_F(LadspaPorts, NullNameReadsAsEmpty) {
    ASSERT_TRUE(host->selectDescriptor(2));
    host->readPorts();
    ASSERT_NE(host->ports[0].name, nullptr);
    EXPECT_STREQ(host->ports[0].name, "");
    EXPECT_STREQ(host->ports[1].name, "named");
    // A missing name does not keep a port out of its list.
    EXPECT_EQ(host->numControlInputs, 2u);
}

// 600 ports: the table keeps the first 512 and each list stops at its capacity, in port order.
TEST_F(LadspaPorts, CapacitiesNeverExceeded) {
    ASSERT_TRUE(host->selectDescriptor(3));
    ASSERT_EQ(host->descriptor->PortCount, 600u);
    host->readPorts();
    EXPECT_EQ(host->numAudioInputs, W6_MAX_AUDIO_PORTS);
    EXPECT_EQ(host->numAudioOutputs, W6_MAX_AUDIO_PORTS);
    // Control inputs start at port 80 and are cut off by the table, not by their list: 512 - 80 =
    // 432.
    EXPECT_EQ(host->numControlInputs, W6_MAX_PORTS - 80);
    EXPECT_EQ(host->numControlOutputs, 0u);
    // With room for 32 entries the inputs end at port 31 and the outputs run from 40 to 71. Later
    // ports of a kind are dropped and do not overwrite earlier ones.
    EXPECT_EQ(host->audioInputs[W6_MAX_AUDIO_PORTS - 1], 31u);
    EXPECT_EQ(host->audioOutputs[0], 40u);
    EXPECT_EQ(host->audioOutputs[W6_MAX_AUDIO_PORTS - 1], 71u);
    EXPECT_EQ(host->controlInputs[0], 80u);
    EXPECT_EQ(host->controlInputs[host->numControlInputs - 1], W6_MAX_PORTS - 1);
    EXPECT_STREQ(host->ports[W6_MAX_PORTS - 1].name, "port 511");
    EXPECT_FLOAT_EQ(host->ports[W6_MAX_PORTS - 1].defaultValue, 511.0f);
}

TEST_F(LadspaPorts, NoDescriptorLeavesEverythingEmpty) {
    ASSERT_TRUE(host->selectDescriptor(0));
    host->readPorts();
    // The lists must be filled first, or the zero counts below would not show that the second read
    // clears them.
    ASSERT_GT(host->numControlInputs, 0u);
    EXPECT_FALSE(host->selectDescriptor(99));
    host->readPorts();
    EXPECT_EQ(host->numAudioInputs + host->numAudioOutputs + host->numControlInputs + host->numControlOutputs, 0u);
    EXPECT_EQ(host->properties, 0u);
}

// A library without "ladspa_descriptor" opens but offers nothing.
TEST(Ladspa, LibraryWithoutLadspaEntryPoint) {
    auto host = std::make_unique<W6_Ladspa>();
    ASSERT_TRUE(host->load(W6_FIXTURE_PROGRAMS));
    EXPECT_TRUE(host->loaded);
    // The entry point stays null, and the two calls below must answer from that instead of calling
    // through it.
    EXPECT_EQ(host->descriptorFunc, nullptr);
    EXPECT_EQ(host->getDescriptorCount(), 0);
    EXPECT_FALSE(host->selectDescriptor(0));
    host->unload();
}

// Unloading forgets every pointer into the library, so nothing later reads unmapped memory.
TEST(Ladspa, UnloadForgetsThePlugin) {
    auto host = std::make_unique<W6_Ladspa>();
    ASSERT_TRUE(host->load(W6_FIXTURE_HINTS));
    ASSERT_TRUE(host->selectDescriptor(0));
    host->readPorts();
    host->unload();
    EXPECT_EQ(host->descriptor, nullptr);
    EXPECT_EQ(host->descriptorFunc, nullptr);
    EXPECT_EQ(host->numControlInputs, 0u);
    EXPECT_EQ(host->getDescriptorCount(), 0);
    EXPECT_FALSE(host->selectDescriptor(0));
    host->readPorts();
    EXPECT_EQ(host->numControlInputs, 0u);
}

}   // namespace
