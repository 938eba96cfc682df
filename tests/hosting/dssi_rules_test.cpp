// Which descriptors can play through the wrapper: made-up port layouts at the edges of the
// port table, and every Debian DSSI descriptor (run_synth as dssi_analyse_plugin -v lists it).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosting/W6_DssiRules.h"
#include "hosting/W6_Ladspa.h"
#include "tests/test_packages.h"

namespace {

// A well-formed port has exactly one kind (audio or control) and exactly one direction (input or
// output). These four are the valid pairs; the malformed layouts below drop a bit or add a second
// one.
constexpr LADSPA_PortDescriptor AUDIO_OUT = LADSPA_PORT_AUDIO | LADSPA_PORT_OUTPUT;
constexpr LADSPA_PortDescriptor AUDIO_IN = LADSPA_PORT_AUDIO | LADSPA_PORT_INPUT;
constexpr LADSPA_PortDescriptor CONTROL_IN = LADSPA_PORT_CONTROL | LADSPA_PORT_INPUT;
constexpr LADSPA_PortDescriptor CONTROL_OUT = LADSPA_PORT_CONTROL | LADSPA_PORT_OUTPUT;

// Both bodies are empty because the tests only need a non-null pointer to put in a descriptor.
void runSynth(LADSPA_Handle, unsigned long, snd_seq_event_t*, unsigned long) {}
void runMultipleSynths(unsigned long, LADSPA_Handle*, unsigned long, snd_seq_event_t**, unsigned long*) {}

struct Layout {
    const char* what;
    // Keeps big layouts short: {AUDIO_OUT, 2}, {CONTROL_IN, 10}, {CONTROL_OUT, 1} stands for 13
    // ports in that order.
    std::vector<std::pair<LADSPA_PortDescriptor, uint32_t>> runs;   // kind, how many in a row
    bool fits;
};

TEST(DssiRules, PortLayouts) {
    // The capacity rows sit on both sides of a limit. For example, 2 audio outputs plus
    // W6_MAX_PORTS - 1 control inputs make W6_MAX_PORTS + 1 ports, one too many in total although
    // the audio outputs alone would fit.
    const Layout layouts[] = {
        {"no ports", {}, true},
        {"stereo synth", {{AUDIO_OUT, 2}, {CONTROL_IN, 10}, {CONTROL_OUT, 1}}, true},
        {"audio outputs at capacity", {{AUDIO_OUT, W6_MAX_AUDIO_PORTS}}, true},
        {"one audio output past it", {{AUDIO_OUT, W6_MAX_AUDIO_PORTS + 1}}, false},
        {"one audio input past it", {{AUDIO_IN, W6_MAX_AUDIO_PORTS + 1}}, false},
        {"control inputs fill the table", {{CONTROL_IN, W6_MAX_PORTS}}, true},
        {"one port past the table", {{AUDIO_OUT, 2}, {CONTROL_IN, W6_MAX_PORTS - 1}}, false},
        {"controls past the table", {{CONTROL_IN, 300}, {CONTROL_OUT, 300}}, false},
        {"a port of no kind", {{AUDIO_OUT, 2}, {LADSPA_PORT_INPUT, 1}}, false},
        {"a port of no direction", {{AUDIO_OUT, 2}, {LADSPA_PORT_CONTROL, 1}}, false},
        {"audio and control at once", {{AUDIO_OUT | LADSPA_PORT_CONTROL, 1}}, false},
        {"input and output at once", {{CONTROL_IN | LADSPA_PORT_OUTPUT, 1}}, false},
    };
    for (const auto& layout : layouts) {
        std::vector<LADSPA_PortDescriptor> kinds;
        // This insert overload takes the count before the value, hence second before first.
        for (const auto& run : layout.runs) kinds.insert(kinds.end(), run.second, run.first);
        LADSPA_Descriptor ladspa = {};
        ladspa.PortCount = kinds.size();
        // The descriptor borrows the vector's storage, so kinds must not grow after this and must
        // outlive the checks. With no ports the pointer may be null, which still has to fit
        // because the count is 0.
        ladspa.PortDescriptors = kinds.data();
        DSSI_Descriptor dssi = {};
        dssi.LADSPA_Plugin = &ladspa;
        dssi.run_synth = runSynth;
        EXPECT_EQ(W6_DssiPortsFit(&ladspa), layout.fits) << layout.what;
        EXPECT_EQ(W6_DssiCanPlay(&dssi), layout.fits) << layout.what;
        // Only the run function changes on the same descriptor, so a refusal here cannot come from
        // the ports.
        dssi.run_synth = nullptr;
        EXPECT_FALSE(W6_DssiCanPlay(&dssi)) << layout.what << " without run_synth";
        // run_synth is still null, so this shows that either run function is enough when the ports
        // fit.
        dssi.run_multiple_synths = runMultipleSynths;
        EXPECT_EQ(W6_DssiCanPlay(&dssi), layout.fits) << layout.what << " with run_multiple_synths alone";
    }
    LADSPA_Descriptor noKinds = {};
    noKinds.PortCount = 2;   // a count without its port array
    EXPECT_FALSE(W6_DssiPortsFit(&noKinds));
    EXPECT_FALSE(W6_DssiPortsFit(nullptr));
    EXPECT_FALSE(W6_DssiCanPlay(nullptr));
    // run_synth is set so that the missing LADSPA part is the only reason left to refuse.
    DSSI_Descriptor noLadspa = {};
    noLadspa.run_synth = runSynth;
    EXPECT_FALSE(W6_DssiCanPlay(&noLadspa));
}

TEST(DssiRules, DebianDescriptors) {
    struct Installed {
        const char* path;
        unsigned long index;
        bool plays;
    };
    const Installed installed[] = {
        {"/usr/lib/dssi/hexter.so", 0, true},
        {"/usr/lib/dssi/amsynth_dssi.so", 0, true},
        {"/usr/lib/dssi/whysynth.so", 0, true},
        {"/usr/lib/dssi/wsynth-dssi.so", 0, true},
        {"/usr/lib/dssi/xsynth-dssi.so", 0, true},
        {"/usr/lib/dssi/Nekobi-dssi.so", 0, true},
        {"/usr/lib/dssi/Kars-dssi.so", 0, true},
        {"/usr/lib/dssi/fluidsynth-dssi.so", 0, true},   // run_multiple_synths only: as a group
        {"/usr/lib/dssi/3BandEQ-dssi.so", 0, false},     // an effect: no run_synth
        {"/usr/lib/dssi/MVerb-dssi.so", 0, false},
        {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 0, true},
        {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 1, true},
        {"/usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so", 0, true},
        {"/usr/lib/x86_64-linux-gnu/dssi/karplong.so", 0, true},
    };
    for (const auto& c : installed) {
        const std::string where = std::string(c.path) + ":" + std::to_string(c.index);
        W6_NEED_INSTALLED(c.path);
        // Kept mapped, so that a leak a library makes at load is named by its path.
        void* library = dlopen(c.path, RTLD_NOW | RTLD_NODELETE);
        // RTLD_NOW resolves every function at load, so a missing symbol fails here with its
        // dlerror text instead of at a later call. A failed ASSERT also ends the test, leaving the
        // remaining rows unchecked.
        ASSERT_NE(library, nullptr) << where << ": " << dlerror();
        auto describe = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(library, "dssi_descriptor"));
        ASSERT_NE(describe, nullptr) << where;
        const DSSI_Descriptor* d = describe(c.index);
        ASSERT_NE(d, nullptr) << where;
        EXPECT_EQ(W6_DssiCanPlay(d), c.plays) << where;
        // Expected of the effects too: their ports fit, so their refusal above comes from having
        // no run function.
        EXPECT_TRUE(W6_DssiPortsFit(d->LADSPA_Plugin)) << where;
        dlclose(library);
    }
}

}   // namespace
