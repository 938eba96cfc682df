// What a host learns of the parameters beyond their 8-character names, and values typed in a
// port's own units: a fixture with the port kinds and ranges that matter, and amsynth (its
// kinds and bounds as dssi_analyse_plugin -v lists them), through the built module.
#include "wrapper_test_support.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

namespace {

using namespace w6test;

constexpr int32_t kSwitch = kVstParameterIsSwitch;
constexpr int32_t kInteger = kVstParameterUsesIntStep;
// Integer parameters are stepped without telling their whole-number range: Ardour reads that
// range as the range of the values it sends to setParameter (7.0 for "7" of -12..12).
constexpr int32_t kRange = 0;

// The fixture's controls in port order; its left output frame k holds what control k read.
enum FixtureParameter { kWhole, kUpper, kCount, kHalf, kFraction, kWideInteger, kLongName, kMode, kSemitones };

VstParameterProperties propertiesOf(vsthost::Host& host, int32_t index, VstIntPtr* answer) {
    VstParameterProperties p;
    memset(&p, 0x5A, sizeof p);   // whatever the host's buffer held must not show through
    *answer = host.dispatch(effGetParameterProperties, index, 0, &p);
    return p;
}

struct PropertiesCase {
    int32_t index;
    const char* label;
    const char* shortLabel;
    int32_t flags;
    int32_t minInteger, maxInteger;
};

void expectProperties(vsthost::Host& host, const PropertiesCase& c, const std::string& where) {
    VstIntPtr answer = 0;
    const VstParameterProperties p = propertiesOf(host, c.index, &answer);
    const std::string what = where + " parameter " + std::to_string(c.index);
    EXPECT_EQ(answer, 1) << what;
    EXPECT_STREQ(p.label, c.label) << what;
    EXPECT_STREQ(p.shortLabel, c.shortLabel) << what;
    EXPECT_EQ(p.flags, c.flags) << what;
    EXPECT_EQ(p.flags & kVstParameterUsesIntegerMinMax, 0) << what;
    EXPECT_EQ(p.minInteger, 0) << what;
    EXPECT_EQ(p.maxInteger, 0) << what;
    EXPECT_EQ(p.stepInteger, c.flags & kInteger ? 1 : 0) << what;
    EXPECT_EQ(p.stepFloat, 0.0f) << what;
    EXPECT_EQ(p.categoryLabel[0], 0) << what;
}

std::string fixtureConfig() {
    return config(W6_FIXTURE_PORTS);
}

// One block, then what the synth read from each control.
std::vector<float> controlsRead(Wrapped& w) {
    w.host->process(64);
    return std::vector<float>(w.host->output(0), w.host->output(0) + 16);
}

TEST(ParameterProperties, FixturePortKinds) {
    Wrapped w(fixtureConfig());
    ASSERT_EQ(w.host->effectName(), "W6 Fixture Ports");
    const std::string longName = "A control port whose name is longer than the sixty-three charac";
    const PropertiesCase cases[] = {
        {kWhole, "Whole", "Whole", 0, 0, 0},
        {kUpper, "Upper", "Upper", 0, 0, 0},
        {kCount, "Count", "Count", kInteger, 0, 0},                    // no bounds: no range to tell
        {kHalf, "Half", "Half", kInteger, 0, 0},                       // bounded below only
        {kFraction, "Fraction", "Fractio", kInteger | kRange, 1, 7},   // the whole numbers inside 0.5..7.5
        {kWideInteger, "Wide Integer", "Wide In", kInteger | kRange, INT32_MIN, INT32_MAX},
        {kLongName, longName.c_str(), "A contr", 0, 0, 0},
        {kMode, "Mode", "Mode", kSwitch, 0, 0},
        {kSemitones, "Semitones", "Semiton", kInteger | kRange, -12, 12},
    };
    for (const auto& c : cases) expectProperties(*w.host, c, "fixture");
    ASSERT_EQ(strlen(cases[kLongName].label), 63u);
    // Stray indices and a null buffer: nothing written, 0.
    for (int32_t index : {-1, w.effect->numParams, INT32_MAX}) {
        VstIntPtr answer = 1;
        const VstParameterProperties p = propertiesOf(*w.host, index, &answer);
        EXPECT_EQ(answer, 0) << index;
        EXPECT_EQ(p.flags, 0x5A5A5A5A) << index;
    }
    EXPECT_EQ(w.host->dispatch(effGetParameterProperties, kMode, 0, nullptr), 0);
}

// amsynth's kinds and bounds as dssi_analyse_plugin -v lists them (parameter k is port k + 2).
TEST(ParameterProperties, Amsynth) {
    TempDir home;
    const char* saved = getenv("HOME");
    const std::string restore = saved != nullptr ? saved : "";
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    keepLoaded("/usr/lib/dssi/amsynth_dssi.so");
    {
        Wrapped w(config("/usr/lib/dssi/amsynth_dssi.so"));
        ASSERT_EQ(w.host->effectName(), "amsynth DSSI plugin") << "amsynth missing: run scripts/bootstrap.sh";
        const PropertiesCase cases[] = {
            {0, "amp_attack", "amp_att", 0, 0, 0},
            {4, "osc1_waveform", "osc1_wa", kInteger | kRange, 0, 4},
            {9, "filter_resonance", "filter_", 0, 0, 0},
            {10, "filter_env_amount", "filter_", 0, 0, 0},
            {17, "osc2_range", "osc2_ra", kInteger | kRange, -3, 4},
            {32, "keyboard_mode", "keyboar", kSwitch, 0, 0},
            {33, "osc2_pitch", "osc2_pi", kInteger | kRange, -12, 12},
            {34, "filter_type", "filter_", kInteger | kRange, 0, 4},
            {36, "freq_mod_osc", "freq_mo", kSwitch, 0, 0},
        };
        for (const auto& c : cases) expectProperties(*w.host, c, "amsynth");
        // A typed pitch reaches the synth's port in its own units.
        w.start(44100, 64);
        ASSERT_EQ(w.host->dispatch(effString2Parameter, 33, 0, const_cast<char*>("7")), 1);
        EXPECT_EQ(w.host->parameterDisplay(33), "7");
    }
    if (saved != nullptr)
        setenv("HOME", restore.c_str(), 1);
    else
        unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// A value typed in the port's units is the value the synth reads; a text that holds none,
// or a value the port cannot take, changes nothing.
TEST(ParameterProperties, TypedValues) {
    Wrapped w(fixtureConfig());
    w.start(44100, 64);
    struct TypedCase {
        int32_t index;
        const char* text;
        bool taken;
        float read;   // by the synth after the block, when taken
    };
    const TypedCase cases[] = {
        {kSemitones, "7", true, 7.0f},    {kSemitones, " -12.4 st", true, -12.0f},   // blanks, rounding, a unit
        {kSemitones, "99", false, 0.0f},   // past the bound: refused, not moved to it
        {kSemitones, "12", true, 12.0f},  {kSemitones, "+3", true, 3.0f},
        {kSemitones, "abc", false, 0.0f}, {kSemitones, "", false, 0.0f},
        {kSemitones, "inf", false, 0.0f}, {kSemitones, "-", false, 0.0f},
        {kFraction, "3", true, 3.0f},     {kMode, "On", true, 1.0f},
        {kMode, "off", true, 0.0f},       {kMode, "1", true, 1.0f},
        {kMode, "maybe", false, 0.0f},    {kLongName, ".25", true, 0.25f},
        {kUpper, "1e30", true, 1e30f},    {kWhole, "-2.5e38", true, -2.5e38f},
    };
    for (const auto& c : cases) {
        const float before = w.host->getParameter(c.index);
        const VstIntPtr answer = w.host->dispatch(effString2Parameter, c.index, 0, const_cast<char*>(c.text));
        const std::string what = std::to_string(c.index) + " \"" + c.text + "\"";
        EXPECT_EQ(answer, c.taken ? 1 : 0) << what;
        if (!c.taken) {
            EXPECT_EQ(w.host->getParameter(c.index), before) << what;
            continue;
        }
        const float normalised = w.host->getParameter(c.index);
        EXPECT_GE(normalised, 0.0f) << what;
        EXPECT_LE(normalised, 1.0f) << what;
        EXPECT_FLOAT_EQ(controlsRead(w)[c.index], c.read) << what;
    }
    // A null text asks whether typing is supported; stray indices are refused.
    EXPECT_EQ(w.host->dispatch(effString2Parameter, kSemitones, 0, nullptr), 1);
    EXPECT_EQ(w.host->dispatch(effString2Parameter, -1, 0, const_cast<char*>("1")), 0);
    EXPECT_EQ(w.host->dispatch(effString2Parameter, w.effect->numParams, 0, nullptr), 0);
}

// Bounds as wide as a float holds: every host value reaches the synth as a finite value, in
// order, from the lower bound to the upper.
TEST(ParameterProperties, WidestBoundsStayFinite) {
    Wrapped w(fixtureConfig());
    w.start(44100, 64);
    for (int32_t index : {kWhole, kUpper, kWideInteger}) {
        float previous = -INFINITY;
        for (float x : {0.0f, 0.001f, 0.25f, 0.5f, 0.75f, 0.999f, 1.0f}) {
            w.host->setParameter(index, x);
            const float read = controlsRead(w)[index];
            const std::string what = std::to_string(index) + " at " + std::to_string(x);
            ASSERT_TRUE(std::isfinite(read)) << what;
            EXPECT_GE(read, previous) << what;
            previous = read;
        }
        EXPECT_GT(previous, FLT_MAX / 2) << index;
    }
    w.host->setParameter(kWhole, 0.75f);
    EXPECT_FLOAT_EQ(controlsRead(w)[kWhole], FLT_MAX / 2);
    w.host->setParameter(kWhole, 0.0f);
    EXPECT_EQ(controlsRead(w)[kWhole], -FLT_MAX);
    w.host->setParameter(kWhole, 1.0f);
    EXPECT_EQ(controlsRead(w)[kWhole], FLT_MAX);
}

}   // namespace
