// What a DSSI host learns from the example synth before it plays a note: descriptor fields,
// port hints, controller mappings, programs and the library's exported symbols.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "synth_host.h"

using namespace w6test;

namespace {

// Loads the built synth module as a host would and checks what its descriptors report, from static
// fields and port hints to the calls that need an instance. Almost every test opens its own
// SynthLibrary, and those that ask for controllers or programs then make a SynthInstance, whose
// controls vector holds one value per port that select_program writes into. The export test reads
// the module file through nm instead. An ASSERT guards what later lines dereference or index,
// while an EXPECT lets the remaining checks run. No test relies on another having run first.
constexpr size_t VST_EFFECT_NAME_LIMIT = 32;
// Compared by strlen with <=, so the terminator is not counted: "Waveform" with its 8 characters
// just passes, and a ninth would fail.
constexpr size_t VST_PARAM_NAME_LIMIT = 8;
constexpr size_t VST_PROGRAM_NAME_LIMIT = 24;

// Both tests must hold: an audio port fails the first and a control output the second. p is not
// checked here and must be below PortCount.
bool isControlInput(const LADSPA_Descriptor* d, unsigned long p) {
    return LADSPA_IS_PORT_CONTROL(d->PortDescriptors[p]) && LADSPA_IS_PORT_INPUT(d->PortDescriptors[p]);
}

// Unique ids of the DSSI synths installed from Debian packages on this machine.
std::set<unsigned long> installedSynthIds() {
    // Built afresh at each call by loading every library found. Folders or libraries that cannot
    // be opened are skipped silently, so an empty set can also mean that nothing was there to
    // read.
    std::set<unsigned long> ids;
    for (const char* dir : {"/usr/lib/dssi", "/usr/lib/x86_64-linux-gnu/dssi"}) {
        DIR* d = opendir(dir);
        if (d == nullptr) continue;
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            // The length test comes first because size() - 3 would wrap for a shorter name such as
            // "." and compare would throw. "a.so" has 4 characters and is compared from index 1; a
            // bare ".so" is skipped.
            if (name.size() < 4 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
            // Kept mapped after dlclose so that leak reports inside these libraries name them.
            void* lib = dlopen((std::string(dir) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            if (lib == nullptr) continue;
            // A library without this symbol adds no id but still reaches the dlclose below.
            // Descriptors are asked for by rising index until the function returns null.
            if (auto fn = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(lib, "dssi_descriptor")))
                for (unsigned long i = 0; const DSSI_Descriptor* desc = fn(i); ++i)
                    if (desc->LADSPA_Plugin != nullptr) ids.insert(desc->LADSPA_Plugin->UniqueID);
            // The ids were copied as numbers, so nothing in the set points into the library being
            // closed.
            dlclose(lib);
        }
        closedir(d);
    }
    return ids;
}

}   // namespace

TEST(SynthDescriptor, IdentifiesItselfAsAStereoDssiSynth) {
    SynthLibrary lib;
    // dlerror is only evaluated when the check fails, and then gives the loader's reason.
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.dssi, nullptr);
    const LADSPA_Descriptor* d = lib.ladspa();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(lib.dssi->DSSI_API_Version, 1);
    EXPECT_STREQ(d->Label, "w6synth");
    // The label has 7 characters, so together with the next check the name must have 8 to 32.
    EXPECT_GT(std::strlen(d->Name), std::strlen(d->Label));
    EXPECT_LE(std::strlen(d->Name), VST_EFFECT_NAME_LIMIT) << "a VST host would cut the effect name";
    EXPECT_NE(std::strstr(d->Maker, "w6"), nullptr) << d->Maker;
    EXPECT_NE(d->Copyright, nullptr);
    EXPECT_TRUE(LADSPA_IS_HARD_RT_CAPABLE(d->Properties));
    // DSSI lets a synth leave optional calls null; a host then sees that there is no configure,
    // and below no run_multiple_synths.
    EXPECT_EQ(lib.dssi->configure, nullptr);
    EXPECT_NE(lib.dssi->run_synth, nullptr);
    EXPECT_NE(d->run, nullptr) << "DSSI asks for run() as run_synth without events";
    EXPECT_EQ(lib.dssi->run_multiple_synths, nullptr);

    auto dssiFn = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(lib.handle, "dssi_descriptor"));
    auto ladspaFn = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib.handle, "ladspa_descriptor"));
    ASSERT_NE(ladspaFn, nullptr);
    // Compares addresses, not contents: both entry points must hand out the very same descriptor,
    // and an equal copy would not do.
    EXPECT_EQ(ladspaFn(0), d) << "plain LADSPA hosts must see the same plug-in";
    EXPECT_EQ(ladspaFn(1), nullptr);
    EXPECT_EQ(dssiFn(1), nullptr);
    // The largest index catches a function that narrows it to a signed number: it would become -1
    // and pass a test such as index < 1.
    EXPECT_EQ(dssiFn(~0ul), nullptr);
}

TEST(SynthDescriptor, UniqueIdIsNotTakenByAnInstalledSynth) {
    SynthLibrary lib;
    ASSERT_NE(lib.dssi, nullptr);
    const std::set<unsigned long> taken = installedSynthIds();
    // With an empty set the next check would pass without having compared anything.
    EXPECT_FALSE(taken.empty()) << "no Debian DSSI synth found to compare with";
    EXPECT_EQ(taken.count(lib.ladspa()->UniqueID), 0u) << lib.ladspa()->UniqueID;
}

TEST(SynthDescriptor, ExportsOnlyTheTwoDescriptorFunctions) {
    // nm lists the whole dynamic symbol table. dlsym could only show that the two names are there,
    // not that no others are.
    const std::string cmd = std::string("nm -D --defined-only ") + W6SYNTH_PATH;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], kind[8], name[400];
        // Each width is one below its array's size, leaving room for the terminator: 63 for 64, 7
        // for 8, 399 for 400. Lines with fewer than three fields are ignored.
        if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) exported.insert(name);
    }
    // Checked before the names, so that a failed nm is reported as such and not as a wrong export
    // list.
    ASSERT_EQ(pclose(pipe), 0) << cmd;
    EXPECT_EQ(exported, (std::set<std::string>{"dssi_descriptor", "ladspa_descriptor"}));
}

TEST(SynthDescriptor, TwoAudioOutputsComeFirstLeftThenRight) {
    SynthLibrary lib;
    ASSERT_NE(lib.dssi, nullptr);
    const LADSPA_Descriptor* d = lib.ladspa();
    std::vector<unsigned long> audio;
    for (unsigned long p = 0; p < d->PortCount; ++p)
        if (LADSPA_IS_PORT_AUDIO(d->PortDescriptors[p])) {
            EXPECT_TRUE(LADSPA_IS_PORT_OUTPUT(d->PortDescriptors[p])) << "port " << p << " is an audio input";
            audio.push_back(p);
        }
    // Requires exactly ports 0 and 1 in that order, which also makes the two name lookups below
    // valid.
    ASSERT_EQ(audio, (std::vector<unsigned long>{0, 1}));
    EXPECT_NE(std::strchr(d->PortNames[0], 'L'), nullptr) << d->PortNames[0];
    EXPECT_NE(std::strchr(d->PortNames[1], 'R'), nullptr) << d->PortNames[1];
}

// Every control input must be drivable by a host that only reads the hints: bounds that make
// sense for its kind and a default inside them.
TEST(SynthDescriptor, EveryControlHasUsableHintsAndAllHintKindsOccur) {
    SynthLibrary lib;
    ASSERT_NE(lib.dssi, nullptr);
    const LADSPA_Descriptor* d = lib.ladspa();
    int integer = 0, toggled = 0, logarithmic = 0, plain = 0;
    std::set<std::string> names;
    for (unsigned long p = 0; p < d->PortCount; ++p) {
        if (!LADSPA_IS_PORT_CONTROL(d->PortDescriptors[p])) continue;
        SCOPED_TRACE(d->PortNames[p]);
        EXPECT_TRUE(isControlInput(d, p)) << "no control outputs expected";
        EXPECT_LE(std::strlen(d->PortNames[p]), VST_PARAM_NAME_LIMIT) << "a VST host would cut the name";
        // insert reports false in second when the name is already in the set. Names have to be
        // unique for a lookup by name to find one port.
        EXPECT_TRUE(names.insert(d->PortNames[p]).second) << "duplicate name";
        const LADSPA_PortRangeHint& h = d->PortRangeHints[p];
        const int hint = h.HintDescriptor;
        EXPECT_NE(hint & LADSPA_HINT_DEFAULT_MASK, LADSPA_HINT_DEFAULT_NONE) << "no default";
        EXPECT_FALSE(LADSPA_IS_HINT_SAMPLE_RATE(hint));
        const float def = hintDefault(h);
        // A toggled port needs no bounds, so it leaves the loop here; only its default is checked,
        // and it must be exactly off or on.
        if (LADSPA_IS_HINT_TOGGLED(hint)) {
            ++toggled;
            EXPECT_FALSE(LADSPA_IS_HINT_INTEGER(hint) || LADSPA_IS_HINT_LOGARITHMIC(hint));
            EXPECT_TRUE(def == 0.0f || def == 1.0f) << def;
            continue;
        }
        // Ends the test when a bound is not declared, because LowerBound and UpperBound carry no
        // meaning without their hint bits.
        ASSERT_TRUE(LADSPA_IS_HINT_BOUNDED_BELOW(hint) && LADSPA_IS_HINT_BOUNDED_ABOVE(hint));
        EXPECT_LT(h.LowerBound, h.UpperBound);
        EXPECT_GE(def, h.LowerBound);
        EXPECT_LE(def, h.UpperBound);
        // Integer is tested first, so a port with both hints counts as integer and skips the check
        // for a lower bound above zero.
        if (LADSPA_IS_HINT_INTEGER(hint)) {
            ++integer;
            EXPECT_EQ(h.LowerBound, std::floor(h.LowerBound));
            EXPECT_EQ(h.UpperBound, std::floor(h.UpperBound));
            EXPECT_EQ(def, std::floor(def));
        } else if (LADSPA_IS_HINT_LOGARITHMIC(hint)) {
            ++logarithmic;
            EXPECT_GT(h.LowerBound, 0.0f) << "a log range must not touch zero";
        } else {
            ++plain;
        }
    }
    // The four counts prove that each kind of port was met; otherwise a whole branch above could
    // go unchecked and the test still pass.
    EXPECT_GT(integer, 0);
    EXPECT_GT(toggled, 0);
    EXPECT_GT(logarithmic, 0);
    EXPECT_GT(plain, 0);
}

// Hosts differ on whether "low", "middle" and "high" defaults of a logarithmic port are taken on
// a log scale (our own VST wrapper takes them linearly): the synth must not sound different.
TEST(SynthDescriptor, LogarithmicDefaultsDoNotDependOnTheScale) {
    SynthLibrary lib;
    ASSERT_NE(lib.dssi, nullptr);
    const LADSPA_Descriptor* d = lib.ladspa();
    for (unsigned long p = 0; p < d->PortCount; ++p) {
        LADSPA_PortRangeHint h = d->PortRangeHints[p];
        if (!isControlInput(d, p) || !LADSPA_IS_HINT_LOGARITHMIC(h.HintDescriptor)) continue;
        const float logDefault = hintDefault(h);
        // h is a copy, so the library's own hints stay as they are. With bounds 20 and 20000 a
        // middle default is about 632 on a log scale but 10010 on a linear one, so it would fail;
        // a default at either bound or at a fixed value gives the same number both ways.
        h.HintDescriptor &= ~LADSPA_HINT_LOGARITHMIC;
        EXPECT_FLOAT_EQ(hintDefault(h), logDefault) << d->PortNames[p];
    }
}

struct PortCase {
    const char* name;
    int kind;   // hint bit that must be set (0: plain float)
    float lower, upper;
    int controller;   // expected CC, -1 for none
};
// The bounds of a toggled row are not compared, and a row of kind 0 has no hint bit checked. Names
// must match the port names exactly.
const PortCase keyPorts[] = {
    {"Waveform", LADSPA_HINT_INTEGER, 0, 3, -1},
    {"Octave", LADSPA_HINT_INTEGER, -2, 2, -1},
    {"Cutoff", LADSPA_HINT_LOGARITHMIC, 20, 20000, 74},
    {"Reso", 0, 0, 1, 71},
    {"Attack", LADSPA_HINT_LOGARITHMIC, 0.003f, 10, 73},
    {"Release", LADSPA_HINT_LOGARITHMIC, 0.01f, 10, 72},
    {"Sustain", 0, 0, 1, -1},
    {"Chorus", LADSPA_HINT_TOGGLED, 0, 0, 93},
    {"Volume", 0, 0, 1, 7},
};

TEST(SynthDescriptor, KeyPortsHaveTheirRangesAndControllers) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    const LADSPA_Descriptor* d = lib.ladspa();
    for (const auto& c : keyPorts) {
        SCOPED_TRACE(c.name);
        const long p = lib.portIndex(c.name);
        // A negative index ends the whole test, later rows included, before it can be used as a
        // subscript.
        ASSERT_GE(p, 0);
        const LADSPA_PortRangeHint& h = d->PortRangeHints[p];
        if (c.kind != 0) {
            EXPECT_TRUE(h.HintDescriptor & c.kind);
        }
        if (c.kind != LADSPA_HINT_TOGGLED) {
            EXPECT_FLOAT_EQ(h.LowerBound, c.lower);
            EXPECT_FLOAT_EQ(h.UpperBound, c.upper);
        }
        const int mapped = lib.dssi->get_midi_controller_for_port(in.instance, p);
        // DSSI_CC marks the number as a controller, so 74 is compared as DSSI_CC(74) and not as a
        // bare 74.
        EXPECT_EQ(mapped, c.controller < 0 ? DSSI_NONE : DSSI_CC(c.controller));
    }
}

// Mapped controllers must be plain CCs a host may take over: not bank select, and none the synth
// interprets itself (mod wheel, expression, pedal, channel mode messages).
TEST(SynthDescriptor, ControllerMappingsAreDistinctFreeCcs) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    const LADSPA_Descriptor* d = lib.ladspa();
    const std::set<int> reserved = {0, 1, 11, 32, 64, 120, 121, 122, 123, 124, 125, 126, 127};
    std::set<int> seen;
    for (unsigned long p = 0; p < d->PortCount; ++p) {
        const int m = lib.dssi->get_midi_controller_for_port(in.instance, p);
        if (!isControlInput(d, p)) {
            EXPECT_EQ(m, DSSI_NONE) << "audio port " << p;
            continue;
        }
        // This must precede the DSSI_IS_CC test: DSSI_NONE is -1, which has every bit set and
        // would pass as a CC.
        if (m == DSSI_NONE) continue;
        SCOPED_TRACE(d->PortNames[p]);
        ASSERT_TRUE(DSSI_IS_CC(m));
        // CC and NRPN are separate flag bits that one value may carry together, so being a CC does
        // not rule out an NRPN.
        EXPECT_FALSE(DSSI_IS_NRPN(m));
        const int cc = DSSI_CC_NUMBER(m);
        EXPECT_LT(cc, 120);
        EXPECT_EQ(reserved.count(cc), 0u) << cc;
        EXPECT_TRUE(seen.insert(cc).second) << "CC " << cc << " mapped twice";
    }
    // A synth that maps nothing would pass the whole loop, hence the minimum of 4 distinct
    // controllers.
    EXPECT_GE(seen.size(), 4u);
}

TEST(SynthPrograms, ListAHandfulOfNamedPrograms) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    std::set<std::string> names;
    std::set<std::pair<unsigned long, unsigned long>> numbers;
    unsigned long count = 0;
    while (const DSSI_Program_Descriptor* p = lib.dssi->get_program(in.instance, count)) {
        ASSERT_NE(p->Name, nullptr);
        EXPECT_GT(std::strlen(p->Name), 0u);
        EXPECT_LE(std::strlen(p->Name), VST_PROGRAM_NAME_LIMIT) << p->Name;
        EXPECT_TRUE(names.insert(p->Name).second) << p->Name;
        EXPECT_TRUE(numbers.insert({p->Bank, p->Program}).second) << p->Name;
        // Stops a get_program that never returns null; count is then 1001 and fails the upper
        // limit below.
        if (++count > 1000) break;
    }
    EXPECT_GE(count, 5u);
    EXPECT_LE(count, 8u);
    EXPECT_EQ(lib.dssi->get_program(in.instance, ~0ul), nullptr);
}

TEST(SynthPrograms, SelectWritesValidDistinctValuesIntoConnectedPorts) {
    SynthLibrary lib;
    SynthInstance in(lib, 48000);
    ASSERT_NE(in.instance, nullptr);
    const LADSPA_Descriptor* d = lib.ladspa();
    std::set<std::vector<float>> settings;
    for (unsigned long i = 0; const DSSI_Program_Descriptor* p = lib.dssi->get_program(in.instance, i); ++i) {
        SCOPED_TRACE(p->Name);
        // A control port that select_program skips keeps this value and is caught below: it is
        // neither 0 nor 1 for a toggle, and lies under a lower bound such as Cutoff's 20.
        for (float& v : in.controls) v = -12345.0f;   // a value no program uses
        lib.dssi->select_program(in.instance, p->Bank, p->Program);
        std::vector<float> values;
        for (unsigned long port = 0; port < d->PortCount; ++port) {
            if (!isControlInput(d, port)) continue;
            const float v = in.controls[port];
            const LADSPA_PortRangeHint& h = d->PortRangeHints[port];
            SCOPED_TRACE(d->PortNames[port]);
            if (LADSPA_IS_HINT_TOGGLED(h.HintDescriptor)) {
                EXPECT_TRUE(v == 0.0f || v == 1.0f) << v;
            } else {
                EXPECT_GE(v, h.LowerBound);
                EXPECT_LE(v, h.UpperBound);
                if (LADSPA_IS_HINT_INTEGER(h.HintDescriptor)) {
                    EXPECT_EQ(v, std::floor(v));
                }
            }
            values.push_back(v);
        }
        // The values are in port order and compared exactly, so two programs count as different as
        // soon as one control differs.
        EXPECT_TRUE(settings.insert(values).second) << "same settings as an earlier program";
    }
}

// Hosts play the port defaults until someone picks a program, and some write the defaults
// again after selecting one: the first program must be that same sound.
TEST(SynthPrograms, FirstProgramIsThePortDefaults) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    // A copy taken before select_program, which writes into in.controls itself; a reference would
    // compare the values with themselves.
    const std::vector<float> defaults = in.controls;
    const DSSI_Program_Descriptor* first = lib.dssi->get_program(in.instance, 0);
    ASSERT_NE(first, nullptr);
    lib.dssi->select_program(in.instance, first->Bank, first->Program);
    // The tolerance is a thousandth of the default: a default of 1000 may be off by 1, while a
    // default of 0 must match exactly.
    for (unsigned long p = 0; p < lib.ladspa()->PortCount; ++p)
        EXPECT_NEAR(in.controls[p], defaults[p], 1e-3f * std::fabs(defaults[p])) << lib.ladspa()->PortNames[p];
}

TEST(SynthPrograms, UnknownBankOrProgramLeavesPortsAlone) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    unsigned long count = 0;
    while (lib.dssi->get_program(in.instance, count) != nullptr) ++count;
    // With 5 programs count is 5, so {0, 5} is one past the last index. {1, 0} catches a synth
    // that looks at the program number and ignores the bank.
    const std::pair<unsigned long, unsigned long> bad[] = {{1, 0}, {0, count}, {0, ~0ul}, {~0ul, 0}};
    const std::vector<float> before = in.controls;
    for (const auto& [bank, program] : bad) {
        lib.dssi->select_program(in.instance, bank, program);
        // Exact equality over all ports, so even a slight rewrite of one control is noticed.
        // before is never refreshed, so a change made by one pair shows up for the later ones too.
        EXPECT_EQ(in.controls, before) << "bank " << bank << " program " << program;
    }
}

TEST(SynthPrograms, ChangeTheSound) {
    SynthLibrary lib;
    const std::vector<snd_seq_event_t> note = {noteOnEvent(0, 60, 100)};
    std::vector<Stereo> renders;
    // Index 4 exists as long as there are at least 5 programs, the minimum
    // ListAHandfulOfNamedPrograms asks for.
    for (unsigned long program : {0ul, 4ul}) {
        // A new instance for each program keeps voices and effect tails of the first render out of
        // the second.
        SynthInstance in(lib, 44100);
        ASSERT_NE(in.instance, nullptr);
        const DSSI_Program_Descriptor* p = lib.dssi->get_program(in.instance, program);
        ASSERT_NE(p, nullptr);
        lib.dssi->select_program(in.instance, p->Bank, p->Program);
        renders.push_back(in.render(4410, 512, note));
        // Without this floor a silent program would differ from a sounding one and satisfy the
        // last check.
        EXPECT_GT(peak(renders.back().left), 0.01f) << p->Name;
    }
    EXPECT_NE(renders[0].left, renders[1].left);
}
