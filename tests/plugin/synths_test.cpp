// Every Debian DSSI plug-in installed here, wrapped and driven through our host as a real
// host drives an instrument. What the host must see is read from the plug-in's own
// descriptor; program counts and first names are those dssi_analyse_plugin -v lists.
#include "wrapper_test_support.h"

#include <dssi.h>

#include "plugin/W6_DescriptorId.h"

namespace {

using namespace w6test;

struct SynthCase {
    const char* library;
    int index;
    int32_t programs;   // as the host sees them: at most 1024
    const char* firstProgram;
    bool plays;             // a held note is heard
    int32_t program = -1;   // selected before the note; -1: the ports' defaults
};

// The effects (no run_synth), fluidsynth-dssi without a soundfont and the sampler without a
// sample stay silent; the others must sound. With what they need given through configure,
// the last two are played in multisynth_test.cpp.
const SynthCase synthCases[] = {
    {"/usr/lib/dssi/hexter.so", 0, 128, "Elec Piano", true},
    {"/usr/lib/dssi/xsynth-dssi.so", 0, 128, "strings", true},
    // Its LADSPA port defaults make no sound (it idles at about 1e-20): it is heard only
    // because the first resume plays the current program, as hosts show it.
    {"/usr/lib/dssi/whysynth.so", 0, 397, "New String Thingy", true},
    {"/usr/lib/dssi/whysynth.so", 0, 397, "New String Thingy", true, 1},
    {"/usr/lib/dssi/wsynth-dssi.so", 0, 128, "Growl Pulse", true},
    {"/usr/lib/dssi/amsynth_dssi.so", 0, 3584, "basic11", true},
    {"/usr/lib/dssi/fluidsynth-dssi.so", 0, 0, nullptr, false},
    {"/usr/lib/dssi/Kars-dssi.so", 0, 0, nullptr, true},
    {"/usr/lib/dssi/Nekobi-dssi.so", 0, 0, nullptr, true},
    {"/usr/lib/dssi/3BandEQ-dssi.so", 0, 1, "Default", false},
    {"/usr/lib/dssi/3BandSplitter-dssi.so", 0, 1, "Default", false},
    {"/usr/lib/dssi/AmplitudeImposer-dssi.so", 0, 1, "Default", false},
    {"/usr/lib/dssi/CycleShifter-dssi.so", 0, 1, "Default", false},
    {"/usr/lib/dssi/MVerb-dssi.so", 0, 5, "Halves", false},
    {"/usr/lib/dssi/PingPongPan-dssi.so", 0, 1, "Default", false},
    {"/usr/lib/dssi/SoulForce-dssi.so", 0, 9, "Default", false},
    {"/usr/lib/x86_64-linux-gnu/dssi/karplong.so", 0, 0, nullptr, true},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_synth.so", 0, 0, nullptr, true},
    {"/usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so", 0, 0, nullptr, true},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 0, 0, nullptr, false},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 1, 0, nullptr, false},
};

void PrintTo(const SynthCase& c, std::ostream* os) {
    *os << c.library << ":" << c.index;
}

// The descriptor as the library itself describes it (the same image the wrapper opens).
struct Described {
    const LADSPA_Descriptor* ladspa = nullptr;
    std::vector<std::string> controlInputs;
};

Described describe(const char* library, int index) {
    Described d;
    void* handle = dlopen(library, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) return d;
    auto function = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(handle, "dssi_descriptor"));
    const DSSI_Descriptor* dssi = function != nullptr ? function(index) : nullptr;
    if (dssi == nullptr) return d;
    d.ladspa = dssi->LADSPA_Plugin;
    for (unsigned long p = 0; p < d.ladspa->PortCount; ++p) {
        LADSPA_PortDescriptor kind = d.ladspa->PortDescriptors[p];
        if (LADSPA_IS_PORT_CONTROL(kind) && LADSPA_IS_PORT_INPUT(kind))
            d.controlInputs.push_back(d.ladspa->PortNames[p]);
    }
    return d;   // the handle stays open: the wrapper's texts point into the same image
}

class Synth : public testing::TestWithParam<SynthCase> {};

TEST_P(Synth, LoadsPlaysAndKeepsItsState) {
    const SynthCase& c = GetParam();
    W6_NEED_INSTALLED(c.library);
    Described d = describe(c.library, c.index);
    ASSERT_NE(d.ladspa, nullptr) << c.library;

    Wrapped w(config(c.library, c.index));
    ASSERT_NE(w.effect, nullptr) << w.host->error();
    EXPECT_EQ(w.host->effectName(), std::string(d.ladspa->Name).substr(0, 32));
    EXPECT_EQ(w.host->productString(), std::string(d.ladspa->Name).substr(0, 64));
    EXPECT_EQ(w.host->vendorString(), std::string(d.ladspa->Maker).substr(0, 64));
    // The editor bit follows the GUI programs installed beside the synth (the editor tests').
    EXPECT_EQ(w.effect->flags & ~effFlagsHasEditor, 0x330);
    EXPECT_EQ(w.effect->numInputs, 0);
    EXPECT_EQ(w.effect->numOutputs, 2);
    EXPECT_EQ(w.effect->uniqueID, W6_DescriptorVstId(d.ladspa->Label, d.ladspa->UniqueID));

    // Parameters: the control inputs in port order, names cut to 8 characters.
    ASSERT_EQ(w.effect->numParams, static_cast<int32_t>(std::min<size_t>(d.controlInputs.size(), 256)));
    for (int32_t i = 0; i < w.effect->numParams; ++i) {
        EXPECT_EQ(w.host->parameterName(i), d.controlInputs[i].substr(0, 8)) << i;
        float x = w.host->getParameter(i);
        EXPECT_TRUE(std::isfinite(x)) << d.controlInputs[i];
    }
    ASSERT_EQ(w.effect->numPrograms, c.programs);
    if (c.firstProgram != nullptr) {
        EXPECT_EQ(w.host->programNameIndexed(0), std::string(c.firstProgram).substr(0, 24));
    }

    // A held note at a rate other than the set-up instance's.
    w.start(48000, 512);
    std::vector<float> left, right;
    if (c.program >= 0) {
        w.host->setProgram(c.program);
        w.render(512, 512, left, right);
        left.clear();
        right.clear();
    }
    w.host->sendMidi({{0, 0x90, 60, 100}});
    w.render(24000, 512, left, right);
    w.host->sendMidi({{0, 0x80, 60, 0}});
    w.render(4096, 512, left, right);
    Levels l = levels(left), r = levels(right);
    EXPECT_TRUE(l.finite && r.finite);
    if (c.plays) {
        EXPECT_GT(l.peak, 1e-3f) << "left channel silent";
        EXPECT_GT(r.peak, 1e-3f) << "right channel silent";
    } else {
        EXPECT_LT(std::max(l.peak, r.peak), 1e-4f);
    }

    // A program change tells the host every parameter's value.
    if (c.programs >= 2) {
        settleCalls(*w.host, audioMasterAutomate);   // the report of the program chosen above
        w.host->clearCalls();
        w.host->setProgram(c.program == 1 ? 0 : 1);
        w.render(512, 512, left, right);
        EXPECT_TRUE(waitForCalls(*w.host, audioMasterAutomate, static_cast<size_t>(w.effect->numParams)));
    }

    // The state chunk brings program and values back. (0.625: wsynth-dssi's first port,
    // OSC1 coarse tune, turns its output into NaN below the middle of its own range.)
    if (w.effect->numParams > 0) w.host->setParameter(0, 0.625f);
    std::vector<uint8_t> chunk = w.host->getChunk();
    ASSERT_FALSE(chunk.empty());
    std::vector<float> saved;
    for (int32_t i = 0; i < w.effect->numParams; ++i) saved.push_back(w.host->getParameter(i));
    int32_t program = w.host->getProgram();
    if (w.effect->numParams > 0) w.host->setParameter(0, 0.875f);
    if (c.programs >= 3) w.host->setProgram(2);
    EXPECT_EQ(w.host->setChunk(chunk), 1);
    EXPECT_EQ(w.host->getProgram(), program);
    for (int32_t i = 0; i < w.effect->numParams; ++i) EXPECT_FLOAT_EQ(w.host->getParameter(i), saved[i]) << i;
    w.render(512, 512, left, right);
    EXPECT_TRUE(levels(left).finite && levels(right).finite);
    w.host->suspend();
}

std::string caseName(const testing::TestParamInfo<SynthCase>& info) {
    std::string name = fs::path(info.param.library).stem().string() + "_" + std::to_string(info.param.index);
    if (info.param.program >= 0) name += "_program" + std::to_string(info.param.program);
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Debian, Synth, testing::ValuesIn(synthCases), caseName);

// Two copies of the module, two synths, one process: each copy reads its own .cfg.
TEST(Synths, HexterAndXsynthSideBySide) {
    const char* hexter = "/usr/lib/dssi/hexter.so";
    const char* xsynth = "/usr/lib/dssi/xsynth-dssi.so";
    W6_NEED_INSTALLED(hexter, xsynth);
    TempDir dir;
    fs::path a = copyModule(dir.path, "hexter.so");
    fs::path b = copyModule(dir.path, "xsynth.so");
    writeFile(dir.path / "hexter.cfg", config(hexter));
    writeFile(dir.path / "xsynth.cfg", config(xsynth));
    vsthost::Host first, second;
    ASSERT_NE(first.create(a.string()), nullptr) << first.error();
    ASSERT_NE(second.create(b.string()), nullptr) << second.error();
    EXPECT_EQ(first.effectName(), describe(hexter, 0).ladspa->Name);
    EXPECT_EQ(second.effectName(), describe(xsynth, 0).ladspa->Name);
    EXPECT_NE(first.effect()->uniqueID, second.effect()->uniqueID);
    for (vsthost::Host* h : {&first, &second}) {
        h->setSampleRate(44100);
        h->setBlockSize(256);
        h->open();
        h->resume();
        h->sendMidi({{0, 0x90, 64, 110}});
    }
    std::vector<float> a0, b0;
    for (int k = 0; k < 40; ++k) {
        first.process(256);
        second.process(256);
        a0.insert(a0.end(), first.output(0), first.output(0) + 256);
        b0.insert(b0.end(), second.output(0), second.output(0) + 256);
    }
    EXPECT_GT(levels(a0).peak, 1e-3f);
    EXPECT_GT(levels(b0).peak, 1e-3f);
    first.close();
    second.close();
}

// fluidsynth-dssi keeps one engine for all its instances, which does not survive its last
// instance being cleaned up: a scanner's second instance then hung in its start-up. The
// wrapper keeps the last instance until another is made; without a soundfont it is silent.
TEST(Synths, FluidsynthInstancesOneAfterAnother) {
    const char* fluid = "/usr/lib/dssi/fluidsynth-dssi.so";
    W6_NEED_INSTALLED(fluid);
    keepLoaded(fluid);
    for (int k = 0; k < 3; ++k) {
        Wrapped w(config(fluid));
        ASSERT_NE(w.effect, nullptr) << w.host->error();
        EXPECT_EQ(w.host->effectName(), "FluidSynth DSSI plugin");
        w.start();
        w.host->sendMidi({{0, 0x90, 60, 100}});
        w.host->fillOutputs(0.5f);
        w.host->process(512);
        EXPECT_EQ(w.host->output(0)[0], 0.0f);
    }
}

}   // namespace
