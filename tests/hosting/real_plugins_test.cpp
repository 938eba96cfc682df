// The Debian plug-ins read and driven as a host would; expected values are what
// analyseplugin (ladspa-sdk) and dssi_analyse_plugin -v (dssi-utils) print for them.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/hosting/hosting_test_support.h"
#include "tests/test_packages.h"

namespace {

// Port flags are compared as whole values, so a table row must carry each bit the host reports for
// that port: its kind, its direction and its hints. A hint left out of a row fails just as a wrong
// one does.
constexpr uint32_t CTL_IN = W6_PORT_CONTROL | W6_PORT_INPUT;
constexpr uint32_t AUDIO_IN = W6_PORT_AUDIO | W6_PORT_INPUT;
constexpr uint32_t AUDIO_OUT = W6_PORT_AUDIO | W6_PORT_OUTPUT;
constexpr uint32_t LOG = W6_PORT_LOGARITHMIC, RATE = W6_PORT_SAMPLERATE, INT = W6_PORT_INTEGER,
                   TOGGLED = W6_PORT_TOGGLED;

// Maps the plug-in for the rest of the process, so the host's dlclose leaves it in place:
// leaks the plug-in makes itself can then be traced to it (and suppressed by its path).
bool installedAndPinned(const char* path) {
    // The handle is dropped on purpose: RTLD_NODELETE keeps the library mapped even when the
    // reference count later falls to zero. The access check comes first, so an absent or
    // unreadable file gives false without a loader call.
    return access(path, R_OK) == 0 && dlopen(path, RTLD_LAZY | RTLD_NODELETE) != nullptr;
}
// Expands to two statements, the second of which returns from the calling function on failure. Use
// it in a void function such as a test body, and inside braces rather than as the sole body of an
// if or a loop.
#define REQUIRE_INSTALLED(path) \
    W6_NEED_INSTALLED(path);    \
    ASSERT_TRUE(installedAndPinned(path)) << path << " cannot be loaded"

// Expected values for one descriptor of one library. In each row of both tables the four direction
// counts add up to portCount, e.g. amp_stereo has 2 + 2 + 1 + 0 = 5, which is a quick check when
// adding a row.
struct PluginSummary {
    const char* path;
    uint32_t index;
    const char* label;
    unsigned long uniqueId;
    uint32_t portCount, audioIn, audioOut, controlIn, controlOut;
    uint32_t properties;
    // These counts are taken independently, so a port with two of the hints counts in both, and a
    // port with none of them counts in none.
    uint32_t integerPorts, logPorts, toggledPorts;
};

// Reads the flags the host stored, so readPorts must have run. The second bound stops the walk at
// W6_MAX_PORTS even if the descriptor declares more ports. Pass a single bit: with several, a port
// having just one of them would count too.
uint32_t countFlag(const W6_Ladspa& host, uint32_t flag) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < host.descriptor->PortCount && i < W6_MAX_PORTS; ++i)
        n += (host.ports[i].flags & flag) != 0;
    return n;
}

// Serves both kinds of host, since a W6_Dssi can be passed as a W6_Ladspa. Call it after
// readPorts. The ASSERT inside leaves only this helper, so the calling test carries on with its
// next statement.
void expectSummary(W6_Ladspa& host, const PluginSummary& s) {
    const std::string where = std::string(s.path) + ":" + std::to_string(s.index);
    // A null descriptor must stop the helper here, because the lines below read through it.
    ASSERT_NE(host.descriptor, nullptr) << where;
    EXPECT_STREQ(host.descriptor->Label, s.label) << where;
    EXPECT_EQ(host.descriptor->UniqueID, s.uniqueId) << where;
    EXPECT_EQ(host.descriptor->PortCount, s.portCount) << where;
    EXPECT_EQ(host.numAudioInputs, s.audioIn) << where;
    EXPECT_EQ(host.numAudioOutputs, s.audioOut) << where;
    EXPECT_EQ(host.numControlInputs, s.controlIn) << where;
    EXPECT_EQ(host.numControlOutputs, s.controlOut) << where;
    EXPECT_EQ(host.properties, s.properties) << where;
    EXPECT_EQ(countFlag(host, INT), s.integerPorts) << where;
    EXPECT_EQ(countFlag(host, LOG), s.logPorts) << where;
    EXPECT_EQ(countFlag(host, TOGGLED), s.toggledPorts) << where;
}

// One port to look at closely. The port number is the plug-in's own, counting audio and control
// ports together: in amp_mono port 0 is the Gain control and port 1 the audio input.
struct PortRow {
    const char* path;
    uint32_t index, port;
    const char* name;
    uint32_t flags;
    float lower, upper, defaultValue;
};

// The port number indexes the host's table without a bounds check, so a row must name a port the
// plug-in really has and one below W6_MAX_PORTS.
void expectRow(const W6_Ladspa& host, const PortRow& r) {
    const std::string where = std::string(r.path) + ":" + std::to_string(r.index) + " port " + std::to_string(r.port);
    const W6_PortInfo& p = host.ports[r.port];
    EXPECT_STREQ(p.name, r.name) << where;
    EXPECT_EQ(p.flags, r.flags) << where;
    EXPECT_FLOAT_EQ(p.lowerBound, r.lower) << where;
    EXPECT_FLOAT_EQ(p.upperBound, r.upper) << where;
    // Interpolation stays linear even on logarithmic ports. LFO Frequency runs from 0.1 to 10 and
    // expects 0.5 * 0.1 + 0.5 * 10 = 5.05, where a geometric middle would give 1.
    EXPECT_FLOAT_EQ(p.defaultValue, r.defaultValue) << where;
}

// --- LADSPA (ladspa-sdk) ---------------------------------------------------------------

struct LadspaLibrary {
    const char* path;
    // Signed to match what getDescriptorCount is compared with; the tests cast it when they use it
    // as an index.
    int32_t descriptors;
};
// The directory macros are string literals that the compiler joins to the file name, so they have
// to end with a slash.
const LadspaLibrary ladspaLibraries[] = {{LADSPA_DIR "amp.so", 2},
                                         {LADSPA_DIR "delay.so", 1},
                                         {LADSPA_DIR "filter.so", 2},
                                         {LADSPA_DIR "noise.so", 1},
                                         {LADSPA_DIR "sine.so", 4}};

// Holds a row for each descriptor that ladspaLibraries counts: 2 + 1 + 2 + 1 + 4 = 10. A library
// that gains a descriptor needs a change in both tables.
const PluginSummary ladspaSummaries[] = {
    {LADSPA_DIR "amp.so", 0, "amp_mono", 1048, 3, 1, 1, 1, 0, 0x4, 0, 1, 0},
    {LADSPA_DIR "amp.so", 1, "amp_stereo", 1049, 5, 2, 2, 1, 0, 0x4, 0, 1, 0},
    {LADSPA_DIR "delay.so", 0, "delay_5s", 1043, 4, 1, 1, 2, 0, 0x4, 0, 0, 0},
    {LADSPA_DIR "filter.so", 0, "lpf", 1041, 3, 1, 1, 1, 0, 0x4, 0, 1, 0},
    {LADSPA_DIR "filter.so", 1, "hpf", 1042, 3, 1, 1, 1, 0, 0x4, 0, 1, 0},
    {LADSPA_DIR "noise.so", 0, "noise_white", 1050, 2, 0, 1, 1, 0, 0x4, 0, 1, 0},
    {LADSPA_DIR "sine.so", 0, "sine_faaa", 1044, 3, 2, 1, 0, 0, 0x4, 0, 2, 0},
    {LADSPA_DIR "sine.so", 1, "sine_faac", 1045, 3, 1, 1, 1, 0, 0x4, 0, 2, 0},
    {LADSPA_DIR "sine.so", 2, "sine_fcaa", 1046, 3, 1, 1, 1, 0, 0x4, 0, 2, 0},
    {LADSPA_DIR "sine.so", 3, "sine_fcac", 1047, 3, 0, 1, 2, 0, 0x4, 0, 2, 0},
};

// "0 to ..." (no upper bound) reads as 0..1; "0 to 0.5*srate" keeps 0.5 and the flag.
const PortRow ladspaRows[] = {
    {LADSPA_DIR "amp.so", 0, 0, "Gain", CTL_IN | LOG, 0, 1, 1},
    {LADSPA_DIR "amp.so", 0, 1, "Input", AUDIO_IN, 0, 1, 0},
    {LADSPA_DIR "amp.so", 1, 4, "Output (Right)", AUDIO_OUT, 0, 1, 0},
    {LADSPA_DIR "delay.so", 0, 0, "Delay (Seconds)", CTL_IN, 0, 5, 1},
    {LADSPA_DIR "delay.so", 0, 1, "Dry/Wet Balance", CTL_IN, 0, 1, 0.5f},
    {LADSPA_DIR "filter.so", 0, 0, "Cutoff Frequency (Hz)", CTL_IN | RATE | LOG, 0, 0.5f, 440},
    {LADSPA_DIR "filter.so", 1, 0, "Cutoff Frequency (Hz)", CTL_IN | RATE | LOG, 0, 0.5f, 440},
    {LADSPA_DIR "noise.so", 0, 0, "Amplitude", CTL_IN | LOG, 0, 1, 1},
    {LADSPA_DIR "sine.so", 0, 0, "Frequency (Hz)", AUDIO_IN | RATE | LOG, 0, 0.5f, 440},
    {LADSPA_DIR "sine.so", 3, 0, "Frequency (Hz)", CTL_IN | RATE | LOG, 0, 0.5f, 440},
    {LADSPA_DIR "sine.so", 3, 1, "Amplitude", CTL_IN | LOG, 0, 1, 1},
    {LADSPA_DIR "sine.so", 3, 2, "Output", AUDIO_OUT, 0, 1, 0},
};

// Indexes start at 0, so the count itself is the first index that must be refused: amp.so has 2
// descriptors, 0 and 1 are valid, and 2 has to fail.
TEST(RealLadspa, DescriptorCounts) {
    for (const LadspaLibrary& l : ladspaLibraries) {
        REQUIRE_INSTALLED(l.path);
        auto host = std::make_unique<W6_Ladspa>();
        ASSERT_TRUE(host->load(l.path)) << l.path;
        EXPECT_EQ(host->getDescriptorCount(), l.descriptors) << l.path;
        EXPECT_FALSE(host->selectDescriptor(static_cast<uint32_t>(l.descriptors))) << l.path;
        host->unload();
    }
}

// Nothing is instantiated here, because port names, flags, bounds and defaults come from the
// descriptor alone. The order load, select, readPorts is required, as each step works on what the
// one before it found.
TEST(RealLadspa, PortsMatchAnalyseplugin) {
    for (const PluginSummary& s : ladspaSummaries) {
        REQUIRE_INSTALLED(s.path);
        auto host = std::make_unique<W6_Ladspa>();
        ASSERT_TRUE(host->load(s.path));
        ASSERT_TRUE(host->selectDescriptor(s.index)) << s.path;
        host->readPorts();
        expectSummary(*host, s);
        // Rows are tied to a summary by path and index. A row whose pair appears in no summary is
        // never compared, so add the summary along with it.
        for (const PortRow& r : ladspaRows)
            if (std::strcmp(r.path, s.path) == 0 && r.index == s.index) expectRow(*host, r);
        host->unload();
    }
}

// amp has no activate function: asking for activation must still let it run.
TEST(RealLadspa, AmpWithoutActivateRuns) {
    REQUIRE_INSTALLED(LADSPA_DIR "amp.so");
    auto host = std::make_unique<W6_Ladspa>();
    ASSERT_TRUE(host->load(LADSPA_DIR "amp.so"));
    ASSERT_TRUE(host->selectDescriptor(0));
    host->readPorts();
    host->instantiate(44100);
    // instantiate reports its outcome through this flag, so it is checked before any port is
    // connected.
    ASSERT_TRUE(host->instantiated);
    PortBuffers b;
    b.connectAll(*host);
    // Buffers are indexed by port number, and port 0 is Gain. Its default is 1, so an output twice
    // the input shows that the connected value was really read.
    b.controls[0] = 2.0f;
    // Port 1 is the audio input. The samples repeat 0, 0.25, 0.5, 0.75, which floats hold exactly,
    // so doubling them adds no rounding error.
    for (uint32_t i = 0; i < PortBuffers::FRAMES; ++i) b.audio[1][i] = 0.25f * static_cast<float>(i % 4);
    host->activate();
    ASSERT_TRUE(host->activated);
    host->run(PortBuffers::FRAMES);
    // A step of 37 leaves remainder 1 when divided by 4, so successive checks move through all
    // four input values: i = 0 expects 0, 37 expects 0.5, 74 expects 1 and 111 expects 1.5.
    for (uint32_t i = 0; i < PortBuffers::FRAMES; i += 37) EXPECT_FLOAT_EQ(b.audio[2][i], 2.0f * b.audio[1][i]) << i;
    host->deactivate();
    // A marker the plug-in could not produce: with this input and gain the output lies between 0
    // and 1.5. Had the second run reached the plug-in, frame 0 would now hold 0 instead of -7.
    std::fill(b.audio[2].begin(), b.audio[2].end(), -7.0f);
    host->run(PortBuffers::FRAMES);   // deactivated: not run
    EXPECT_EQ(b.audio[2][0], -7.0f);
    // cleanup calls into the plug-in's code, so it has to come before the library is unloaded.
    host->cleanup();
    host->unload();
}

// Both plug-ins chosen have no audio input, so they can be heard without feeding them a signal.
TEST(RealLadspa, SineAndNoiseRender) {
    struct {
        const char* path;
        uint32_t index;
        // A port number, not the position among the outputs: sine_fcac has two controls first,
        // which puts its only output at port 2.
        uint32_t out;
    } cases[] = {{LADSPA_DIR "sine.so", 3, 2}, {LADSPA_DIR "noise.so", 0, 1}};
    for (const auto& c : cases) {
        REQUIRE_INSTALLED(c.path);
        auto host = std::make_unique<W6_Ladspa>();
        ASSERT_TRUE(host->load(c.path));
        ASSERT_TRUE(host->selectDescriptor(c.index));
        host->readPorts();
        host->instantiate(44100);
        PortBuffers b;
        b.connectAll(*host);
        host->activate();
        host->run(PortBuffers::FRAMES);
        EXPECT_GT(b.peak(c.out), 0.1f) << c.path;
        EXPECT_LE(b.peak(c.out), 1.0f) << c.path;
        // Here cleanup follows while the host is still activated, unlike the amp test, which
        // deactivates first.
        host->cleanup();
        host->unload();
    }
}

// --- DSSI ----------------------------------------------------------------------------------

struct DssiLibrary {
    const char* path;
    int32_t descriptors;
};
// trivial_sampler.so is the only entry with a second descriptor; for the others index 1 must
// already be refused.
const DssiLibrary dssiLibraries[] = {{DSSI_DIR "hexter.so", 1},
                                     {DSSI_DIR "xsynth-dssi.so", 1},
                                     {DSSI_DIR "whysynth.so", 1},
                                     {DSSI_DIR "wsynth-dssi.so", 1},
                                     {DSSI_DIR "amsynth_dssi.so", 1},
                                     {DSSI_DIR "fluidsynth-dssi.so", 1},
                                     {DSSI_EXAMPLES_DIR "karplong.so", 1},
                                     {DSSI_EXAMPLES_DIR "trivial_sampler.so", 2},
                                     {DSSI_EXAMPLES_DIR "trivial_synth.so", 1},
                                     {DSSI_EXAMPLES_DIR "less_trivial_synth.so", 1}};

// The unique ID does not identify a row: amsynth and TS both expect 23. Path and index together
// do.
const PluginSummary dssiSummaries[] = {
    {DSSI_DIR "hexter.so", 0, "hexter", 2183, 3, 0, 1, 2, 0, 0, 0, 0, 0},
    {DSSI_DIR "xsynth-dssi.so", 0, "Xsynth", 2181, 33, 0, 1, 32, 0, 0, 4, 10, 1},
    {DSSI_DIR "whysynth.so", 0, "WhySynth", 2187, 198, 0, 2, 196, 0, 0, 70, 4, 0},
    {DSSI_DIR "wsynth-dssi.so", 0, "Wsynth", 2941, 32, 0, 1, 31, 0, 0, 6, 10, 0},
    {DSSI_DIR "amsynth_dssi.so", 0, "amsynth", 23, 43, 0, 2, 41, 0, 0x5, 6, 0, 2},
    {DSSI_DIR "fluidsynth-dssi.so", 0, "FluidSynth-DSSI", 2182, 2, 0, 2, 0, 0, 0, 0, 0, 0},
    {DSSI_EXAMPLES_DIR "karplong.so", 0, "karplong", 0, 2, 0, 1, 1, 0, 0x4, 1, 0, 0},
    {DSSI_EXAMPLES_DIR "trivial_sampler.so", 0, "stereo_sampler", 2, 7, 0, 2, 5, 0, 0x4, 3, 1, 0},
    {DSSI_EXAMPLES_DIR "trivial_sampler.so", 1, "mono_sampler", 1, 5, 0, 1, 4, 0, 0x4, 3, 1, 0},
    {DSSI_EXAMPLES_DIR "trivial_synth.so", 0, "TS", 23, 3, 0, 1, 2, 0, 0, 0, 0, 0},
    {DSSI_EXAMPLES_DIR "less_trivial_synth.so", 0, "LTS", 24, 7, 0, 1, 6, 0, 0, 0, 1, 0},
};

// Defaults by the host's rule: low/middle/high interpolated linearly between the bounds.
const PortRow dssiRows[] = {
    {DSSI_DIR "hexter.so", 0, 0, "Output", AUDIO_OUT, 0, 1, 0},
    {DSSI_DIR "hexter.so", 0, 1, "Tuning", CTL_IN, 415.3f, 466.2f, 440},
    {DSSI_DIR "hexter.so", 0, 2, "Volume", CTL_IN, -70, 20, 0},
    {DSSI_DIR "xsynth-dssi.so", 0, 1, "OSC1 Pitch", CTL_IN | LOG, 0.25f, 4, 4},
    {DSSI_DIR "xsynth-dssi.so", 0, 2, "OSC1 Waveform", CTL_IN | INT, 0, 6, 0},
    {DSSI_DIR "xsynth-dssi.so", 0, 7, "Oscillator Sync", CTL_IN | TOGGLED, 0, 1, 0},
    {DSSI_DIR "xsynth-dssi.so", 0, 9, "LFO Frequency", CTL_IN | LOG, 0.1f, 10, 5.05f},
    {DSSI_DIR "xsynth-dssi.so", 0, 13, "EG1 Attack Rate", CTL_IN | LOG, 1e-5f, 0.1f, 0.0750025f},
    {DSSI_DIR "xsynth-dssi.so", 0, 28, "VCF Resonance", CTL_IN, 0, 1.995f, 0.49875f},
    {DSSI_DIR "xsynth-dssi.so", 0, 32, "Tuning", CTL_IN, 415.3f, 466.2f, 440},
    {DSSI_DIR "whysynth.so", 0, 1, "Output Right", AUDIO_OUT, 0, 1, 0},
    {DSSI_DIR "whysynth.so", 0, 4, "Osc1 Pitch", CTL_IN | INT, -36, 36, 0},
    {DSSI_DIR "whysynth.so", 0, 5, "Osc1 Detune", CTL_IN, -0.5f, 0.5f, 0},
    {DSSI_DIR "whysynth.so", 0, 197, "Tuning", CTL_IN, 415.3f, 466.2f, 440},
    {DSSI_DIR "wsynth-dssi.so", 0, 1, "OSC1 Coarse", CTL_IN | LOG, -24, 24, 24},
    {DSSI_DIR "amsynth_dssi.so", 0, 6, "osc1_waveform", CTL_IN | INT, 0, 4, 2},
    {DSSI_DIR "amsynth_dssi.so", 0, 13, "filter_cutoff", CTL_IN, -0.5f, 1.5f, 1.5f},
    {DSSI_DIR "amsynth_dssi.so", 0, 16, "master_vol", CTL_IN, 0, 1, 0.75f},
    {DSSI_DIR "amsynth_dssi.so", 0, 34, "keyboard_mode", CTL_IN | TOGGLED, 0, 2, 0},
    {DSSI_DIR "amsynth_dssi.so", 0, 38, "freq_mod_osc", CTL_IN | TOGGLED, 0, 2, 0},
    {DSSI_DIR "fluidsynth-dssi.so", 0, 1, "Output Right", AUDIO_OUT, 0, 1, 0},
    {DSSI_EXAMPLES_DIR "karplong.so", 0, 1, "Sustain (on/off)", CTL_IN | INT, 0, 1, 0},
    {DSSI_EXAMPLES_DIR "trivial_sampler.so", 0, 1, "Tuned (on/off)", CTL_IN | INT, 0, 1, 1},
    {DSSI_EXAMPLES_DIR "trivial_sampler.so", 0, 5, "Output R", AUDIO_OUT, 0, 1, 0},
    {DSSI_EXAMPLES_DIR "trivial_sampler.so", 0, 6, "Pan / Balance", CTL_IN, -1, 1, 0},
    {DSSI_EXAMPLES_DIR "trivial_synth.so", 0, 2, "Volume", CTL_IN, 0, 1, 1},
    {DSSI_EXAMPLES_DIR "less_trivial_synth.so", 0, 5, "Release time (s)", CTL_IN | LOG, 0.01f, 4, 2.005f},
};

// Suite set-up runs once, before the first test of the fixture, and HOME stays changed for the
// rest of the process, including any tests that run afterwards.
class RealDssi : public ::testing::Test {
protected:
    // amsynth takes its banks from $HOME once it could copy them there; a HOME that does
    // not exist keeps it on its factory banks and out of the user's files.
    static void SetUpTestSuite() { setenv("HOME", W6_TEST_HOME, 1); }

    // Returns a host with its ports read but not instantiated; the caller does the rest, up to
    // unload. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value, so a failed load is recorded and the host is returned regardless. Inside the fixture
    // this name hides the system call open.
    std::unique_ptr<W6_Dssi> open(const char* path, uint32_t index) {
        auto dssi = std::make_unique<W6_Dssi>();
        EXPECT_TRUE(dssi->load(path)) << path;
        EXPECT_TRUE(dssi->selectDescriptor(index)) << path;
        dssi->readPorts();
        return dssi;
    }
};

TEST_F(RealDssi, DescriptorCounts) {
    for (const DssiLibrary& l : dssiLibraries) {
        REQUIRE_INSTALLED(l.path);
        // The fixture's open is not used, since it would select a descriptor and read ports before
        // the count is looked at.
        auto dssi = std::make_unique<W6_Dssi>();
        ASSERT_TRUE(dssi->load(l.path)) << l.path;
        EXPECT_EQ(dssi->getDescriptorCount(), l.descriptors) << l.path;
        EXPECT_FALSE(dssi->selectDescriptor(static_cast<uint32_t>(l.descriptors))) << l.path;
        dssi->unload();
    }
}

TEST_F(RealDssi, PortsMatchDssiAnalysePlugin) {
    for (const PluginSummary& s : dssiSummaries) {
        REQUIRE_INSTALLED(s.path);
        auto dssi = open(s.path, s.index);
        expectSummary(*dssi, s);
        for (const PortRow& r : dssiRows)
            if (std::strcmp(r.path, s.path) == 0 && r.index == s.index) expectRow(*dssi, r);
        dssi->unload();
    }
    // The second audio output of the stereo sampler is port 5, after its controls.
    auto sampler = open(DSSI_EXAMPLES_DIR "trivial_sampler.so", 0);
    // audioOutputs turns the position of an output into its port number. Taking the position
    // itself as the port would give 1 for the right channel, which is the "Tuned (on/off)"
    // control.
    EXPECT_EQ(sampler->audioOutputs[0], 0u);
    EXPECT_EQ(sampler->audioOutputs[1], 5u);
    sampler->unload();
}

struct ProgramCase {
    const char* path;
    uint32_t offered;   // what the plug-in lists
    uint32_t count;     // what the table keeps
    // An index into the host's program table, so it must be below count unless count is 0, in
    // which case nothing is probed.
    uint32_t probe;     // an entry to look at
    // In these rows each bank holds 128 programs, so the entry number is bank * 128 + program: 3 *
    // 128 + 12 = 396 for whysynth and 27 * 128 + 127 = 3583 for amsynth.
    uint32_t bank, program;
    // Null leaves the name unchecked while bank and program are still compared.
    const char* name;   // as stored: at most 24 characters
};

// Counts from dssi_analyse_plugin -v: hexter, xsynth, wsynth 128, whysynth 397, amsynth 3584
// (the table keeps them all); the long names are cut to 24 characters.
const ProgramCase programCases[] = {
    {DSSI_DIR "hexter.so", 128, 128, 0, 0, 0, "Elec Piano"},
    {DSSI_DIR "xsynth-dssi.so", 128, 128, 28, 0, 28, "======= Contributed by S"},
    {DSSI_DIR "xsynth-dssi.so", 128, 128, 43, 0, 43, "sweep alias test (key=10"},
    {DSSI_DIR "wsynth-dssi.so", 128, 128, 0, 0, 0, "Growl Pulse"},
    {DSSI_DIR "whysynth.so", 397, 397, 15, 0, 15, "Simulated Wood Grain Bas"},
    {DSSI_DIR "whysynth.so", 397, 397, 396, 3, 12, " <init voice>"},
    {DSSI_DIR "amsynth_dssi.so", 3584, 3584, 0, 0, 0, "basic11"},
    {DSSI_DIR "amsynth_dssi.so", 3584, 3584, 1023, 7, 127, nullptr},
    {DSSI_DIR "amsynth_dssi.so", 3584, 3584, 3583, 27, 127, nullptr},
    {DSSI_EXAMPLES_DIR "karplong.so", 0, 0, 0, 0, 0, nullptr},
};

TEST_F(RealDssi, ProgramTables) {
    for (const ProgramCase& c : programCases) {
        REQUIRE_INSTALLED(c.path);
        auto dssi = open(c.path, 0);
        dssi->instantiate(44100);
        ASSERT_TRUE(dssi->instantiated) << c.path;
        dssi->readPrograms();
        // Asks the plug-in directly, one index after another until it answers null, to compare its
        // own list with the host's table. The limit of 10000 ends the loop for a plug-in that
        // never answers null; it must stay above the largest expected count, 3584.
        uint32_t offered = 0;
        while (offered < 10000 && dssi->getProgram(offered) != nullptr) ++offered;
        EXPECT_EQ(offered, c.offered) << c.path;
        // The instance is cleaned up and the library unloaded before the table is read, so the
        // checks below also show that the stored entries and names do not depend on the instance.
        dssi->cleanup();
        dssi->unload();
        // This has to be an ASSERT, because a shorter table would make the probe below read an
        // entry that was never filled.
        ASSERT_EQ(dssi->getProgramCount(), c.count) << c.path;
        if (c.count == 0) continue;
        const W6_ProgramInfo& p = dssi->dssiPrograms[c.probe];
        EXPECT_EQ(p.bank, c.bank) << c.path << " #" << c.probe;
        EXPECT_EQ(p.program, c.program) << c.path << " #" << c.probe;
        if (c.name != nullptr) {
            EXPECT_STREQ(dssi->getProgramName(c.probe), c.name) << c.path << " #" << c.probe;
        }
        for (uint32_t i = 0; i < dssi->getProgramCount(); ++i)
            EXPECT_LE(std::strlen(dssi->getProgramName(i)), W6_PROGRAM_NAME_LENGTH) << c.path << " #" << i;
    }
}

struct SynthCase {
    const char* path;
    // When false, the test neither reads programs nor selects one, and the synth plays with
    // whatever state it starts in.
    bool selectFirstProgram;
    float minPeak;   // after the note; before it every synth must be below 1e-6
};

// whysynth idles around 1e-20, hence thresholds rather than exact silence.
const SynthCase synthCases[] = {
    {DSSI_DIR "hexter.so", true, 1e-3f},
    {DSSI_DIR "xsynth-dssi.so", true, 1e-3f},
    {DSSI_DIR "wsynth-dssi.so", true, 1e-3f},
    {DSSI_DIR "whysynth.so", true, 1e-3f},
    {DSSI_DIR "amsynth_dssi.so", true, 1e-3f},   // no activate function: must play all the same
    {DSSI_EXAMPLES_DIR "karplong.so", false, 1e-3f},
    {DSSI_EXAMPLES_DIR "trivial_synth.so", false, 1e-3f},
    {DSSI_EXAMPLES_DIR "less_trivial_synth.so", false, 1e-3f},
};

// Blocks 0 and 1 run without a note and must be silent; the note enters at block 2, leaving 14
// blocks for a slow attack to become audible.
TEST_F(RealDssi, NoteOnMakesSound) {
    constexpr int BLOCKS = 16;
    for (const SynthCase& c : synthCases) {
        REQUIRE_INSTALLED(c.path);
        auto dssi = open(c.path, 0);
        dssi->instantiate(44100);
        ASSERT_TRUE(dssi->instantiated) << c.path;
        PortBuffers b;
        b.connectAll(*dssi);
        dssi->activate();
        ASSERT_TRUE(dssi->activated) << c.path;
        if (c.selectFirstProgram) {
            dssi->readPrograms();
            dssi->setProgram(0);
        }
        float before = 0.0f, after = 0.0f;
        for (int block = 0; block < BLOCKS; ++block) {
            // 0x90 is a MIDI note-on for the first channel, here with key 60 and velocity 100.
            if (block == 2) dssi->queueMidiEvent(10, 0x90, 60, 100);
            dssi->runSynth(PortBuffers::FRAMES);
            // Each run must leave the queue empty; a note left in it would be sent again with the
            // next block.
            EXPECT_EQ(dssi->numMidiEvents, 0u) << c.path;
            // The loudest sample over all outputs is kept, in before for the first two blocks and
            // in after from then on. audioOutputs gives the port number that peak expects.
            for (uint32_t k = 0; k < dssi->numAudioOutputs; ++k)
                (block < 2 ? before : after) = std::max(block < 2 ? before : after, b.peak(dssi->audioOutputs[k]));
        }
        EXPECT_LT(before, 1e-6f) << c.path;
        EXPECT_GT(after, c.minPeak) << c.path;
        // The matching note-off needs one more run to reach the plug-in before it is deactivated.
        dssi->queueMidiEvent(0, 0x80, 60, 0);
        dssi->runSynth(PortBuffers::FRAMES);
        dssi->deactivate();
        dssi->cleanup();
        dssi->unload();
    }
}

TEST_F(RealDssi, HexterConfigure) {
    REQUIRE_INSTALLED(DSSI_DIR "hexter.so");
    auto dssi = open(DSSI_DIR "hexter.so", 0);
    EXPECT_EQ(dssi->configure("polyphony", "8"), nullptr);   // not instantiated: not asked
    dssi->instantiate(44100);
    EXPECT_EQ(dssi->configure("polyphony", "8"), nullptr);   // accepted
    // A refusal comes back as an allocated message that the caller must free. Null is the answer
    // both for an accepted key and for a host not yet instantiated, so null alone does not prove
    // that the plug-in took the setting.
    char* refused = dssi->configure("no such key", "1");
    EXPECT_NE(refused, nullptr);
    std::free(refused);
    EXPECT_EQ(dssi->getMidiController(0), DSSI_NONE);   // an audio port: not asked
    dssi->cleanup();
    dssi->unload();
}

// fluidsynth-dssi has run_multiple_synths only: it plays through its group, here with the
// Debian soundfont given by configure.
TEST_F(RealDssi, FluidsynthPlaysThroughItsGroup) {
    REQUIRE_INSTALLED(DSSI_DIR "fluidsynth-dssi.so");
    W6_NEED_INSTALLED(W6_TEST_SOUNDFONT);
    auto dssi = open(DSSI_DIR "fluidsynth-dssi.so", 0);
    dssi->instantiate(48000);
    ASSERT_TRUE(dssi->instantiated);
    // The result is freed unread, and free accepts null. A soundfont that failed to load would
    // show up as silence in the peak check at the end.
    free(dssi->configure("load", W6_TEST_SOUNDFONT));
    PortBuffers b;
    b.connectAll(*dssi);
    dssi->activate();
    dssi->queueMidiEvent(0, 0x90, 60, 100);
    float peak = 0;
    for (int block = 0; block < 40; ++block) {
        dssi->runSynth(PortBuffers::FRAMES);
        // The queue has to be emptied on the group path too, or the one note queued above would
        // start again in each block.
        EXPECT_EQ(dssi->midi.count, 0u);
        // Only the output at port 0 is measured. Samples swing both ways, so the absolute value is
        // needed to catch a negative peak.
        for (float x : b.audio[0]) peak = std::max(peak, std::fabs(x));
    }
    EXPECT_GT(peak, 0.01f);
    dssi->deactivate();
    dssi->cleanup();
    dssi->unload();
}

}   // namespace
