// The built module as a shell, driven as hosts drive one: asked with id 0 it lists every
// playable Debian synth under the id of its per-synth copy; asked with one of those ids it
// answers as that copy does (names, flags, parameters, programs, state, sound); an id not on
// the path, a broken library on the path and the same list twice. With "process separate" in
// the shell's .cfg every synth plays in a helper of its own, as a copy with that line does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/VstHost.h"
#include "tests/fixtures/separate/w6fx_faults.h"
#include "tests/separate/helper_children.h"
#include "tests/shell/shell_test_support.h"
#include "tests/test_packages.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDebianPath = "/usr/lib/dssi:/usr/lib/x86_64-linux-gnu/dssi";

struct Synth {
    const char* library;
    int index;
    bool sounds = true;   // a held note is heard without a sample or soundfont
};

// The playable Debian synths (`w6wrap list`), in the shell's order.
const Synth debianSynths[] = {
    {"/usr/lib/dssi/Kars-dssi.so", 0},
    {"/usr/lib/dssi/Nekobi-dssi.so", 0},
    {"/usr/lib/dssi/amsynth_dssi.so", 0},
    {"/usr/lib/dssi/fluidsynth-dssi.so", 0, false},
    {"/usr/lib/dssi/hexter.so", 0},
    {"/usr/lib/dssi/whysynth.so", 0},
    {"/usr/lib/dssi/wsynth-dssi.so", 0},
    {"/usr/lib/dssi/xsynth-dssi.so", 0},
    {"/usr/lib/x86_64-linux-gnu/dssi/karplong.so", 0},
    {"/usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so", 0},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 0, false},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 1, false},
    {"/usr/lib/x86_64-linux-gnu/dssi/trivial_synth.so", 0},
};

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// What a host reads of an instance at its scan and when it shows it.
struct Answers {
    int32_t uniqueId = 0, flags = 0, inputs = 0, outputs = 0, parameters = 0, programs = 0, version = 0;
    VstIntPtr category = 0;
    std::string name, vendor, product;
    std::vector<std::string> parameterTexts;   // name, label, display of each
    std::vector<std::string> programNames;
    std::vector<uint8_t> chunk;
};

Answers answersOf(vsthost::Host& host) {
    Answers a;
    AEffect* e = host.effect();
    a.uniqueId = e->uniqueID;
    a.flags = e->flags;
    a.inputs = e->numInputs;
    a.outputs = e->numOutputs;
    a.parameters = e->numParams;
    a.programs = e->numPrograms;
    a.version = e->version;
    a.category = host.dispatch(effGetPlugCategory);
    a.name = host.effectName();
    a.vendor = host.vendorString();
    a.product = host.productString();
    for (int32_t k = 0; k < e->numParams; ++k)
        a.parameterTexts.push_back(host.parameterName(k) + "|" + host.parameterLabel(k) + "|" +
                                   host.parameterDisplay(k));
    for (int32_t k = 0; k < e->numPrograms; ++k) a.programNames.push_back(host.programNameIndexed(k));
    a.chunk = host.getChunk();
    return a;
}

void expectSame(const Answers& copy, const Answers& shell, const std::string& what) {
    EXPECT_EQ(shell.uniqueId, copy.uniqueId) << what;
    EXPECT_EQ(shell.flags, copy.flags) << what;
    EXPECT_EQ(shell.inputs, copy.inputs) << what;
    EXPECT_EQ(shell.outputs, copy.outputs) << what;
    EXPECT_EQ(shell.parameters, copy.parameters) << what;
    EXPECT_EQ(shell.programs, copy.programs) << what;
    EXPECT_EQ(shell.version, copy.version) << what;
    EXPECT_EQ(shell.category, copy.category) << what;
    EXPECT_EQ(shell.name, copy.name) << what;
    EXPECT_EQ(shell.vendor, copy.vendor) << what;
    EXPECT_EQ(shell.product, copy.product) << what;
    EXPECT_EQ(shell.parameterTexts, copy.parameterTexts) << what;
    EXPECT_EQ(shell.programNames, copy.programNames) << what;
    EXPECT_EQ(shell.chunk, copy.chunk) << what;
}

float peakOf(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    return peak;
}

// The programs of the helpers this process started and has not reaped, one per helper.
std::vector<fs::path> runningHelpers() {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (pid_t pid : w6test::helperChildren())
        found.push_back(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored));
    return found;
}

class ShellModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.empty());
        fs::create_directories(root / "home");
        shell = root / "w6dssi-synths.so";
        fs::copy_file(W6_TEST_MODULE, shell);
        writeFile(root / "w6dssi-synths.cfg", "shell\n");
        // amsynth reads its banks under HOME: an empty one keeps it on its factory banks.
        setenv("DSSI_PATH", kDebianPath, 1);
        setenv("HOME", (root / "home").c_str(), 1);
    }

    // An instance of the module at path (the host answering id when asked), open at 44100 Hz
    // with blocks of blockFrames.
    std::unique_ptr<vsthost::Host> openInstance(const fs::path& module, VstIntPtr id = 0) {
        auto host = std::make_unique<vsthost::Host>();
        host->config.answers[audioMasterCurrentId] = id;
        if (host->create(module.string()) == nullptr) {
            ADD_FAILURE() << host->error();
            return nullptr;
        }
        host->setSampleRate(44100.0f);
        host->setBlockSize(blockFrames);
        host->open();
        return host;
    }
    // An instance of the shell asked for id.
    std::unique_ptr<vsthost::Host> shellInstance(VstIntPtr id) { return openInstance(shell, id); }
    // A per-synth copy of the module with the .cfg text; and an instance of one of library:index.
    fs::path makeCopy(const std::string& cfgText) {
        const fs::path module = root / ("copy" + std::to_string(copies++) + ".so");
        fs::copy_file(W6_TEST_MODULE, module);
        writeFile(fs::path(module).replace_extension(".cfg"), cfgText);
        return module;
    }
    std::unique_ptr<vsthost::Host> copyInstance(const Synth& synth) {
        return openInstance(
            makeCopy(std::string("filename ") + synth.library + "\nindex " + std::to_string(synth.index) + "\n"));
    }
    struct Listed {
        int32_t id;
        std::string name;
    };
    static std::vector<Listed> listOf(vsthost::Host& host) {
        std::vector<Listed> listed;
        for (int k = 0; k < 256; ++k) {
            const vsthost::Host::TextAnswer next = host.text(effShellGetNextPlugin);
            EXPECT_LE(next.written, 64u);
            if (next.answer == 0) break;
            listed.push_back({static_cast<int32_t>(next.answer), next.text});
        }
        return listed;
    }
    // The id of the first synth the shell lists whose name starts with name; 0 for none.
    int32_t idOf(const std::string& name) {
        auto listing = shellInstance(0);
        int32_t id = 0;
        for (const Listed& l : listing != nullptr ? listOf(*listing) : std::vector<Listed>{})
            if (id == 0 && l.name.rfind(name, 0) == 0) id = l.id;
        if (listing != nullptr) listing->close();
        return id;
    }
    // A held note's first 8192 frames.
    std::vector<float> play(vsthost::Host& host) const {
        host.resume();
        host.sendMidi({{0, 0x90, 60, 100}});
        std::vector<float> out;
        for (int b = 0; b < 8192 / blockFrames; ++b) {
            host.process(blockFrames);
            out.insert(out.end(), host.output(0), host.output(0) + blockFrames);
        }
        host.suspend();
        return out;
    }

    w6test::TempFolder temp{"w6-shell-module"};
    const fs::path root = temp.path;
    w6test::SavedEnvironment environment{"DSSI_PATH", "HOME"};
    fs::path shell;
    int copies = 0;
    // A helper's answer comes within twice a block's length, else the block is silence: long
    // blocks keep a loaded machine's late answer out of what the separate tests compare.
    int32_t blockFrames = 512;
};

TEST_F(ShellModule, ListsEveryPlayableSynthUnderItsCopysIdTwice) {
    W6_NEED_DEBIAN_SYNTHS();
    std::vector<Listed> expected;
    for (const Synth& synth : debianSynths) {
        auto copy = copyInstance(synth);
        ASSERT_NE(copy, nullptr);
        expected.push_back({copy->effect()->uniqueID, copy->productString()});
        copy->close();
    }
    auto listing = shellInstance(0);
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->dispatch(effGetPlugCategory), kPlugCategShell);
    EXPECT_EQ(listing->effectName(), "w6dssi: shell, use w6wrap make");
    EXPECT_EQ(listing->productString(), "w6dssi: synth shell \xe2\x80\x94 use w6wrap make");
    EXPECT_EQ(listing->effect()->uniqueID, 0x77367368);
    // What a host without shells sees: an instrument, two outputs, no parameters.
    EXPECT_NE(listing->effect()->flags & effFlagsIsSynth, 0);
    EXPECT_EQ(listing->effect()->numInputs, 0);
    EXPECT_EQ(listing->effect()->numOutputs, 2);
    EXPECT_EQ(listing->effect()->numParams, 0);
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<Listed> listed = listOf(*listing);
        ASSERT_EQ(listed.size(), expected.size()) << pass;
        for (size_t k = 0; k < listed.size(); ++k) {
            EXPECT_EQ(listed[k].id, expected[k].id) << debianSynths[k].library;
            EXPECT_EQ(listed[k].name, expected[k].name) << debianSynths[k].library;
        }
    }
    listing->close();
    // Another instance walks again: the same list.
    auto again = shellInstance(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(listOf(*again).size(), expected.size());
    again->close();
}

// Every synth of the shell, in the host's process and, with "process separate", each
// instance in a helper of its own.
class ShellInEachMode : public ShellModule, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ShellModule::SetUp();
        if (!GetParam()) return;
        blockFrames = 4096;
        writeFile(root / "w6dssi-synths.cfg", "shell\nprocess separate\nhelper \"" W6_TEST_HELPER "\"\n");
    }
};
INSTANTIATE_TEST_SUITE_P(Process, ShellInEachMode, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "separate" : "shared"; });

TEST_P(ShellInEachMode, AnInstanceByIdAnswersAsItsCopyDoes) {
    W6_NEED_DEBIAN_SYNTHS();
    for (const Synth& synth : debianSynths) {
        const std::string what = std::string(synth.library) + ":" + std::to_string(synth.index);
        auto copy = copyInstance(synth);
        ASSERT_NE(copy, nullptr) << what;
        const Answers fromCopy = answersOf(*copy);
        const std::vector<float> copySound = play(*copy);
        const std::vector<uint8_t> copyChunk = copy->getChunk();
        copy->close();
        copy.reset();

        auto instance = shellInstance(fromCopy.uniqueId);
        ASSERT_NE(instance, nullptr) << what;
        EXPECT_EQ(runningHelpers().size(), GetParam() ? 1u : 0u) << what;
        expectSame(fromCopy, answersOf(*instance), what);
        // Heard alike: the same level (the first blocks of two instances of one synth differ
        // by when the module's first program lands, copies among themselves too), and
        // silence where the copy is silent.
        const std::vector<float> shellSound = play(*instance);
        const float copyPeak = peakOf(copySound), shellPeak = peakOf(shellSound);
        EXPECT_EQ(copyPeak > 1e-4f, synth.sounds) << what << " copy peak " << copyPeak;
        EXPECT_GE(shellPeak, 0.5f * copyPeak) << what;
        EXPECT_LE(shellPeak, 2.0f * copyPeak) << what;
        EXPECT_EQ(instance->getChunk(), copyChunk) << what;
        // Not a listing: nothing to list.
        EXPECT_EQ(instance->text(effShellGetNextPlugin).answer, 0) << what;
        instance->close();
    }
}

// A project saved with a copy opens with the shell and back: the state moves both ways.
TEST_F(ShellModule, StateMovesBetweenACopyAndTheShell) {
    W6_NEED_INSTALLED("/usr/lib/dssi/hexter.so");
    const Synth hexter{"/usr/lib/dssi/hexter.so", 0};
    auto copy = copyInstance(hexter);
    ASSERT_NE(copy, nullptr);
    copy->setProgram(5);
    copy->setParameter(0, 0.25f);
    const std::vector<uint8_t> fromCopy = copy->getChunk();
    const int32_t id = copy->effect()->uniqueID;
    copy->close();

    auto instance = shellInstance(id);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->setChunk(fromCopy), 1);
    EXPECT_EQ(instance->getProgram(), 5);
    EXPECT_FLOAT_EQ(instance->getParameter(0), 0.25f);
    EXPECT_EQ(instance->getChunk(), fromCopy);
    instance->setProgram(7);
    const std::vector<uint8_t> fromShell = instance->getChunk();
    instance->close();

    auto back = copyInstance(hexter);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->setChunk(fromShell), 1);
    EXPECT_EQ(back->getProgram(), 7);
    EXPECT_EQ(back->getChunk(), fromShell);
    back->close();
}

TEST_F(ShellModule, AnIdNotOnThePathIsTheUnconfiguredInstrumentNamingIt) {
    auto instance = shellInstance(0x5736ABCD);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->effectName(), "w6dssi: no synth 5736ABCD");
    EXPECT_EQ(instance->productString(), "w6dssi: no synth with id 5736ABCD on the DSSI path");
    EXPECT_EQ(instance->vendorString(), "w6dssi");
    EXPECT_EQ(instance->effect()->numParams, 0);
    EXPECT_NE(instance->dispatch(effGetPlugCategory), kPlugCategShell);
    // It plays silence, as a copy without a synth does.
    instance->resume();
    instance->sendMidi({{0, 0x90, 60, 100}});
    instance->fillOutputs(0.5f);
    instance->process(256);
    EXPECT_EQ(instance->output(0)[0], 0.0f);
    instance->close();
}

// A project whose synth is gone (removed since the scan; a copy's library uninstalled) keeps
// the synth's state when it is saved again: the instance hands back what it was given.
TEST_F(ShellModule, WithoutItsSynthAnInstanceKeepsTheStateItIsGiven) {
    W6_NEED_INSTALLED("/usr/lib/dssi/hexter.so");
    auto hexter = copyInstance({"/usr/lib/dssi/hexter.so", 0});
    ASSERT_NE(hexter, nullptr);
    hexter->setProgram(3);
    const std::vector<uint8_t> chunk = hexter->getChunk();
    hexter->close();
    ASSERT_FALSE(chunk.empty());
    std::vector<std::unique_ptr<vsthost::Host>> missing;
    missing.push_back(shellInstance(0x5736ABCD));
    missing.push_back(copyInstance({"/nonexistent/hexter.so", 0}));
    for (auto& instance : missing) {
        ASSERT_NE(instance, nullptr);
        const std::vector<uint8_t> before = instance->getChunk();   // what it says with nothing given
        EXPECT_NE(before, chunk);
        EXPECT_EQ(instance->setChunk(chunk), 1) << instance->effectName();
        EXPECT_EQ(instance->getChunk(), chunk) << instance->effectName();
        EXPECT_EQ(instance->getChunk(1), chunk) << instance->effectName();
        instance->close();
    }
}

// Broken files in a folder of the path change nothing of the rest; a copy that names a
// library and says shell too is a copy.
TEST_F(ShellModule, ABrokenLibraryOnThePathIsLeftOut) {
    W6_NEED_INSTALLED("/usr/lib/dssi/hexter.so");
    const fs::path folder = root / "dssi";
    fs::create_directories(folder);
    fs::copy_file("/usr/lib/dssi/hexter.so", folder / "b_hexter.so");
    {
        std::ifstream in("/usr/lib/dssi/hexter.so", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream cut(folder / "a_cut.so", std::ios::binary);
        cut.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    writeFile(folder / "c_text.so", "not a library\n");
    setenv("DSSI_PATH", folder.c_str(), 1);
    auto listing = shellInstance(0);
    ASSERT_NE(listing, nullptr);
    const std::vector<Listed> listed = listOf(*listing);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "hexter DX7 emulation (v1.1.1)");
    listing->close();
    auto instance = shellInstance(listed[0].id);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->effectName(), "hexter DX7 emulation (v1.1.1)");
    EXPECT_EQ(instance->effect()->numPrograms, 128);
    instance->close();

    writeFile(root / "w6dssi-synths.cfg", "shell\nfilename /usr/lib/dssi/hexter.so\n");
    auto copy = shellInstance(0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->effectName(), "hexter DX7 emulation (v1.1.1)");
    EXPECT_EQ(copy->dispatch(effGetPlugCategory), kPlugCategSynth);
    copy->close();
}

TEST_F(ShellModule, TheShellsLinesNarrowWidenAndConfigure) {
    W6_NEED_INSTALLED("/usr/lib/dssi/hexter.so", "/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so");
    const fs::path extra = root / "extra";
    fs::create_directories(extra);
    fs::copy_file("/usr/lib/dssi/hexter.so", extra / "hexter.so");
    setenv("DSSI_PATH", "/usr/lib/x86_64-linux-gnu/dssi", 1);
    writeFile(root / "w6dssi-synths.cfg",
              "shell\nexclude trivial_sampler.so:1\nexclude karplong\nfolder " + extra.string() + "\nchannel 2\n");
    auto listing = shellInstance(0);
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> names;
    for (const Listed& l : listOf(*listing)) names.push_back(l.name);
    const std::vector<std::string> expected = {"hexter DX7 emulation (v1.1.1)", "Less Trivial synth",
                                               "Simple Stereo Sampler", "Trivial synth"};
    EXPECT_EQ(names, expected);
    const int32_t hexter = listOf(*listing)[0].id;
    listing->close();
    // The shell's channel is every synth's: hexter hears channel 2 only.
    auto instance = shellInstance(hexter);
    ASSERT_NE(instance, nullptr);
    instance->resume();
    float peaks[2] = {0.0f, 0.0f};
    for (int channel = 0; channel < 2; ++channel) {
        instance->sendMidi({{0, static_cast<uint8_t>(0x90 | channel), 60, 100}});
        for (int b = 0; b < 8; ++b) {
            instance->process(512);
            for (int i = 0; i < 512; ++i) peaks[channel] = std::max(peaks[channel], std::fabs(instance->output(0)[i]));
        }
    }
    EXPECT_EQ(peaks[0], 0.0f);
    EXPECT_GT(peaks[1], 1e-3f);
    instance->close();
}

// A configure-for line reaches its synth alone, as a copy's configure line does: the same
// sound and the same state as that copy.
TEST_F(ShellModule, AConfigureForLineIsItsSynthsConfigure) {
    const char* soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    W6_NEED_INSTALLED("/usr/lib/dssi/fluidsynth-dssi.so", "/usr/lib/dssi/hexter.so", soundfont);
    setenv("DSSI_PATH", "/usr/lib/dssi", 1);
    writeFile(root / "w6dssi-synths.cfg", std::string("shell\nconfigure-for fluidsynth-dssi load ") + soundfont +
                                              "\nconfigure-for hexter.so:1 never here\n");
    auto copy = openInstance(
        makeCopy(std::string("filename /usr/lib/dssi/fluidsynth-dssi.so\nconfigure load ") + soundfont + "\n"));
    ASSERT_NE(copy, nullptr);
    const int32_t id = copy->effect()->uniqueID;
    const std::vector<float> copySound = play(*copy);
    const std::vector<uint8_t> copyChunk = copy->getChunk();
    copy->close();
    copy.reset();
    auto instance = shellInstance(id);
    ASSERT_NE(instance, nullptr);
    const std::vector<float> shellSound = play(*instance);
    EXPECT_GT(peakOf(copySound), 1e-3f);
    EXPECT_GT(peakOf(shellSound), 0.5f * peakOf(copySound));
    EXPECT_EQ(instance->getChunk(), copyChunk);
    instance->close();
    // hexter has no descriptor 1: its line names nothing, and hexter is as a plain copy.
    auto plain = shellInstance(idOf("hexter"));
    ASSERT_NE(plain, nullptr);
    auto hexterCopy = copyInstance({"/usr/lib/dssi/hexter.so", 0});
    ASSERT_NE(hexterCopy, nullptr);
    EXPECT_EQ(plain->getChunk(), hexterCopy->getChunk());
    plain->close();
    hexterCopy->close();
}

class ShellSeparate : public ShellModule {
protected:
    void SetUp() override {
        ShellModule::SetUp();
        blockFrames = 4096;
        // Only the fault fixture's folder, named by the shell's own line.
        setenv("DSSI_PATH", (root / "empty").c_str(), 1);
        faults = fs::path(W6_TEST_FAULTS).parent_path();
    }
    // One block; the left channel's last sample.
    float block(vsthost::Host& host) const {
        host.process(blockFrames);
        return host.output(0)[blockFrames - 1];
    }
    fs::path faults;
};

// The synth by id, separate, answers and sounds as the same synth of the shell in the host's
// process, from a helper of its own that ends with the instance.
TEST_F(ShellModule, WithProcessSeparateASynthPlaysInAHelperAsInTheHostsProcess) {
    W6_NEED_INSTALLED("/usr/lib/dssi/hexter.so");
    setenv("DSSI_PATH", "/usr/lib/dssi", 1);
    blockFrames = 4096;
    const int32_t hexter = idOf("hexter");
    ASSERT_NE(hexter, 0);
    auto shared = shellInstance(hexter);
    ASSERT_NE(shared, nullptr);
    const Answers sharedAnswers = answersOf(*shared);
    const std::vector<float> sharedSound = play(*shared);
    shared->close();
    EXPECT_TRUE(runningHelpers().empty());

    writeFile(root / "w6dssi-synths.cfg", "shell\nprocess separate\nhelper \"" W6_TEST_HELPER "\"\n");
    auto separate = shellInstance(hexter);
    ASSERT_NE(separate, nullptr);
    const std::vector<fs::path> helpers = runningHelpers();
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_EQ(helpers[0], fs::canonical(W6_TEST_HELPER));
    expectSame(sharedAnswers, answersOf(*separate), "hexter");
    const std::vector<float> separateSound = play(*separate);
    EXPECT_GT(peakOf(sharedSound), 1e-3f);
    ASSERT_EQ(separateSound.size(), sharedSound.size());
    EXPECT_EQ(std::memcmp(separateSound.data(), sharedSound.data(), sharedSound.size() * sizeof(float)), 0);
    separate->close();
    EXPECT_TRUE(runningHelpers().empty());
}

// A shell synth that crashes in run_synth costs its own instance the sound, and only that:
// the host runs on, the state a host saves stays as it was, an instance of another synth
// and another instance of the same synth play on. No helper line: the one beside the shell.
TEST_F(ShellSeparate, ACrashInOneSynthLeavesTheHostAndTheNeighboursPlaying) {
    fs::copy_file(W6_TEST_HELPER, root / "w6dssi-helper");
    writeFile(root / "w6dssi-synths.cfg", "shell\nprocess separate\nfolder \"" + faults.string() + "\"\n");
    const std::vector<int32_t> ids = {idOf("healthy"), idOf("segv_run")};
    for (const int32_t id : ids) ASSERT_NE(id, 0);
    auto healthy = shellInstance(ids[0]);
    auto crashing = shellInstance(ids[1]);
    auto sameSynth = shellInstance(ids[1]);
    for (auto* instance : {&healthy, &crashing, &sameSynth}) {
        ASSERT_NE(*instance, nullptr);
        (*instance)->resume();
    }
    const std::vector<fs::path> helpers = runningHelpers();
    ASSERT_EQ(helpers.size(), 3u);
    for (const fs::path& helper : helpers) EXPECT_EQ(helper, root / "w6dssi-helper");
    // "After": three calls before the invalid write; its neighbour of the same synth 1000.
    crashing->setParameter(w6fx::AFTER, 0.003f);
    sameSynth->setParameter(w6fx::AFTER, 1.0f);
    EXPECT_EQ(block(*crashing), 0.25f);
    const std::vector<uint8_t> before = crashing->getChunk();
    float heard = 1.0f;
    for (int k = 0; k < 8; ++k) heard = block(*crashing);
    EXPECT_EQ(heard, 0.0f);
    EXPECT_EQ(crashing->getChunk(), before);
    EXPECT_NEAR(crashing->getParameter(w6fx::AFTER), 0.003f, 1e-6f);
    for (auto* neighbour : {&healthy, &sameSynth})
        for (int k = 0; k < 8; ++k) EXPECT_EQ(block(**neighbour), 0.25f) << k;
    for (auto* instance : {&healthy, &crashing, &sameSynth}) (*instance)->close();
    EXPECT_TRUE(runningHelpers().empty());
}

// No helper program to be found (the line names none that is safe to run, none beside the
// shell, none installed): each synth says so in its name and plays silence, as a copy does;
// the listing is as without the line. A helper others may write is never run.
TEST_F(ShellSeparate, WithoutAHelperEverySynthNamesWhatIsMissing) {
    if (fs::exists(W6_TEST_HELPER_INSTALLED)) GTEST_SKIP() << "a helper is installed: " << W6_TEST_HELPER_INSTALLED;
    const fs::path open = root / "open";
    fs::create_directories(open);
    fs::copy_file(W6_TEST_HELPER, open / "w6dssi-helper");
    fs::permissions(open / "w6dssi-helper", fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    const std::string folder = "folder \"" + faults.string() + "\"\n";
    writeFile(root / "w6dssi-synths.cfg", "shell\n" + folder);
    auto shared = shellInstance(0);
    ASSERT_NE(shared, nullptr);
    const std::vector<Listed> listed = listOf(*shared);
    shared->close();
    writeFile(root / "w6dssi-synths.cfg",
              "shell\nprocess separate\nhelper \"" + (open / "w6dssi-helper").string() + "\"\n" + folder);
    auto listing = shellInstance(0);
    ASSERT_NE(listing, nullptr);
    EXPECT_EQ(listing->effectName(), "w6dssi: shell, use w6wrap make");
    EXPECT_EQ(listOf(*listing).size(), listed.size());
    listing->close();
    const std::vector<int32_t> ids = {idOf("healthy")};
    for (const int32_t id : ids) ASSERT_NE(id, 0);
    auto instance = shellInstance(ids[0]);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->effectName(), "w6dssi: no w6dssi-helper");
    EXPECT_EQ(instance->productString(), "w6dssi: no synth (no w6dssi-helper)");
    EXPECT_TRUE(runningHelpers().empty());
    instance->resume();
    instance->fillOutputs(0.5f);
    EXPECT_EQ(block(*instance), 0.0f);
    instance->close();
}

// A configure-for pair reaches the synth it names in its helper, and no other synth; both
// play as in the host's process, with the same state.
TEST_F(ShellSeparate, AConfigureForPairReachesTheHelpersSynth) {
    const std::string lines = "shell\nfolder \"" + faults.string() +
                              "\"\nconfigure-for w6fx_faults:0 gain 2\nconfigure-for w6fx_faults.so:1 gain 3\n";
    writeFile(root / "w6dssi-synths.cfg", lines);
    const std::vector<int32_t> ids = {idOf("healthy"), idOf("segv_run"), idOf("abort_run")};
    for (const int32_t id : ids) ASSERT_NE(id, 0);
    const float expected[] = {0.5f, 0.75f, 0.25f};
    std::vector<std::vector<uint8_t>> sharedChunks;
    for (const bool separate : {false, true}) {
        writeFile(root / "w6dssi-synths.cfg",
                  lines + (separate ? "process separate\nhelper \"" W6_TEST_HELPER "\"\n" : ""));
        for (size_t k = 0; k < ids.size(); ++k) {
            auto instance = shellInstance(ids[k]);
            ASSERT_NE(instance, nullptr);
            EXPECT_EQ(runningHelpers().size(), separate ? 1u : 0u);
            instance->resume();
            EXPECT_EQ(block(*instance), expected[k]) << k << (separate ? " separate" : " shared");
            if (separate) {
                EXPECT_EQ(instance->getChunk(), sharedChunks[k]) << k;
            } else {
                sharedChunks.push_back(instance->getChunk());
            }
            instance->close();
        }
    }
}

// Some Debian effects allocate when loaded and free nothing at unload; every walk of the path
// loads them. Pinned, what they hold stays reachable and the leak check looks at our code.
class PinDebianLibraries : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* folder : {"/usr/lib/dssi", "/usr/lib/x86_64-linux-gnu/dssi"}) {
            std::error_code ignored;
            for (const fs::directory_entry& e : fs::directory_iterator(folder, ignored))
                if (e.path().extension() == ".so") dlopen(e.path().c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        }
    }
};
const ::testing::Environment* const pinned = ::testing::AddGlobalTestEnvironment(new PinDebianLibraries);

}   // namespace
