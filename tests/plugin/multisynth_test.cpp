// Synths that only sound with something given through configure, driven through the
// module as a host drives it: fluidsynth-dssi (run_multiple_synths only, one engine for
// all its instances in the process) with Debian's General MIDI soundfont, and the example
// sampler with a WAV file made here.
#include "wrapper_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using namespace w6test;

const char* const fluid = "/usr/lib/dssi/fluidsynth-dssi.so";
const char* const sampler = "/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so";
const char* const soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::string fluidConfig() {
    return config(fluid) + "configure load \"" + soundfont + "\"\n";
}

// Renders one note (key, held for holdFrames) from a resumed instance and returns the left channel.
std::vector<float> playNote(Wrapped& w, int key, int32_t frames, int32_t block = 512) {
    std::vector<float> left, right;
    w.host->sendMidi({{0, 0x90, static_cast<uint8_t>(key), 100}});
    w.render(frames, block, left, right);
    return left;
}

// Magnitudes of the first harmonics of f0 (Goertzel), scaled to sum 1: the timbre.
std::vector<double> harmonicProfile(const std::vector<float>& x, double f0, double rate, int harmonics = 12) {
    std::vector<double> profile;
    double total = 0;
    for (int h = 1; h <= harmonics; ++h) {
        double w = 2 * M_PI * f0 * h / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (float v : x) {
            double s = v + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        double magnitude = std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2);
        profile.push_back(magnitude);
        total += magnitude;
    }
    for (double& m : profile) m = total > 0 ? m / total : 0;
    return profile;
}

// Pitch of x from skip on, by the lag (between 1/1000 and 1/100 s) that best repeats it:
// harmonics cross zero between the fundamental's crossings, the period does not change.
double frequency(const std::vector<float>& x, size_t skip, double rate) {
    const size_t window = static_cast<size_t>(rate / 20);
    if (x.size() < skip + 2 * window) return 0;
    size_t best = 0;
    double bestScore = 0;
    for (size_t lag = static_cast<size_t>(rate / 1000); lag <= static_cast<size_t>(rate / 100); ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = skip; i < skip + window; ++i) {
            ab += double{x[i]} * x[i + lag];
            aa += double{x[i]} * x[i];
            bb += double{x[i + lag]} * x[i + lag];
        }
        double score = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
        if (score > bestScore + 1e-9) {
            bestScore = score;
            best = lag;
        }
    }
    return best > 0 ? rate / static_cast<double>(best) : 0;
}

int32_t programIndex(Wrapped& w, const std::string& part) {
    for (int32_t i = 0; i < w.effect->numPrograms; ++i)
        if (w.host->programNameIndexed(i).find(part) != std::string::npos) return i;
    return -1;
}

}   // namespace

TEST(Multisynth, FluidsynthPlaysTheSoundfontAndItsGeneralMidiPrograms) {
    W6_NEED_INSTALLED(fluid, soundfont);
    Wrapped w(fluidConfig());
    ASSERT_NE(w.effect, nullptr) << w.host->error();
    // The first instance in the process starts the engine at its first resume, at the host's
    // rate, and lists the soundfont's presets as its programs then.
    w.start(48000.0f, 512);
    ASSERT_GE(w.effect->numPrograms, 128) << "the soundfont's presets are the programs";
    int32_t piano = programIndex(w, "Piano");
    int32_t flute = programIndex(w, "Flute");
    ASSERT_GE(piano, 0);
    ASSERT_GE(flute, 0);
    std::vector<float> a4 = playNote(w, 69, 24000);
    EXPECT_NEAR(frequency(a4, 4800, 48000.0), 440.0, 440.0 * 0.03) << "the engine runs at the host's rate";
    w.host->sendMidi({{0, 0x80, 69, 0}});
    {
        std::vector<float> tail, right;
        w.render(48000, 512, tail, right);
    }
    std::vector<std::vector<double>> profiles;
    for (int32_t program : {piano, flute}) {
        w.host->setProgram(program);
        std::vector<float> note = playNote(w, 60, 24000);
        EXPECT_GT(levels(note).peak, 0.01f) << w.host->programNameIndexed(program);
        EXPECT_TRUE(levels(note).finite);
        profiles.push_back(harmonicProfile(note, 261.63, 48000.0));
        w.host->sendMidi({{0, 0x80, 60, 0}});
        std::vector<float> tail, right;
        w.render(48000, 512, tail, right);   // let it die away before the next program
    }
    double difference = 0;
    for (size_t h = 0; h < profiles[0].size(); ++h) difference += std::fabs(profiles[0][h] - profiles[1][h]);
    EXPECT_GT(difference, 0.3) << "piano and flute share one timbre";
}

// A project restored after the host resumed (Ardour): the soundfont comes from the chunk,
// and its presets reach the host at the next block, with the saved program, which plays.
TEST(Multisynth, FluidsynthRestoredWhilePlayingListsTheSoundfontsPresets) {
    W6_NEED_INSTALLED(fluid, soundfont);
    std::vector<uint8_t> chunk;
    int32_t flute = -1;
    {
        Wrapped source(fluidConfig());
        source.start(48000.0f, 512);
        flute = programIndex(source, "Flute");
        ASSERT_GE(flute, 0);
        source.host->setProgram(flute);
        source.host->process(512);
        chunk = source.host->getChunk();
    }
    Wrapped w(config(fluid));
    w.start(48000.0f, 512);
    ASSERT_EQ(w.effect->numPrograms, 0);
    w.host->process(512);
    w.host->clearCalls();
    ASSERT_EQ(w.host->setChunk(chunk), 1);
    w.host->process(512);
    ASSERT_TRUE(waitForCalls(*w.host, audioMasterUpdateDisplay, 1));
    EXPECT_GE(w.effect->numPrograms, 128);
    EXPECT_EQ(w.host->getProgram(), flute);
    EXPECT_EQ(w.host->programName(), w.host->programNameIndexed(flute));
    std::vector<float> note = playNote(w, 72, 12000);
    EXPECT_GT(levels(note).peak, 0.01f);
}

// Instances of one engine, in one module copy or in two: each must hear only its own notes,
// rendered as a lone instance renders them, and the engine must run once per host cycle.
TEST(Multisynth, FluidsynthInstancesInOneProcessEachPlayTheirOwnNotes) {
    W6_NEED_INSTALLED(fluid, soundfont);
    const int32_t frames = 24000, block = 256;
    auto alone = [&](int key) {
        Wrapped w(fluidConfig());
        w.start(48000.0f, block);
        return playNote(w, key, frames, block);
    };
    const std::vector<float> referenceA = alone(60), referenceB = alone(67);
    ASSERT_GT(levels(referenceA).peak, 0.01f);
    for (bool twoCopies : {false, true}) {
        const char* what = twoCopies ? "two module copies" : "one module copy";
        Wrapped a(fluidConfig());
        // The second instance comes from the same file as the first (one image), or from a copy
        // of its own (another image, with statics of its own).
        std::unique_ptr<Wrapped> copy;
        std::unique_ptr<vsthost::Host> sameFile;
        vsthost::Host* b = nullptr;
        if (twoCopies) {
            copy = std::make_unique<Wrapped>(fluidConfig());
            b = copy->host.get();
        } else {
            sameFile = std::make_unique<vsthost::Host>();
            ASSERT_NE(sameFile->create((a.dir.path / "wrapper.so").string()), nullptr) << sameFile->error();
            b = sameFile.get();
        }
        a.start(48000.0f, block);
        b->setSampleRate(48000.0f);
        b->setBlockSize(block);
        b->open();
        b->resume();
        a.host->sendMidi({{0, 0x90, 60, 100}});
        b->sendMidi({{0, 0x90, 67, 100}});
        std::vector<float> outA, outB, right;
        for (int32_t done = 0; done < frames; done += block) {
            a.render(block, block, outA, right);
            b->process(block);
            outB.insert(outB.end(), b->output(0), b->output(0) + block);
        }
        // Both play their notes the group's latency late, as a lone instance does.
        EXPECT_GT(correlation(outA, referenceA), 0.99) << what;
        EXPECT_GT(correlation(outB, referenceB), 0.99) << what;
        if (sameFile) sameFile->close();
    }
}

// The engine does not survive its last instance while its library stays loaded, nor an
// unload: scanners and hosts making and closing instances one after another, and a new
// instance at a new rate, must keep finding it alive. The engine keeps the rate it started
// at (the first instance's): instances made later join it.
TEST(Multisynth, FluidsynthSurvivesManyOpenCloseCyclesAndARateChange) {
    W6_NEED_INSTALLED(fluid, soundfont);
    for (int cycle = 0; cycle < 50; ++cycle) {
        Wrapped w(fluidConfig());
        ASSERT_NE(w.effect, nullptr) << cycle;
        w.start(48000.0f, 512);
        std::vector<float> note = playNote(w, 69, 4096);
        ASSERT_GT(levels(note).peak, 0.001f) << "cycle " << cycle;
    }
    Wrapped w(fluidConfig());
    w.start(48000.0f, 512);
    std::vector<float> before = playNote(w, 69, 24000);
    EXPECT_NEAR(frequency(before, 4800, 48000.0), 440.0, 440.0 * 0.03) << "the engine started at 48000";
    w.host->sendMidi({{0, 0x80, 69, 0}});
    w.host->suspend();
    w.host->setSampleRate(96000.0f);
    w.host->resume();
    std::vector<float> note = playNote(w, 69, 48000);
    EXPECT_GT(levels(note).peak, 0.001f) << "after the rate change";
    EXPECT_TRUE(levels(note).finite);
}

// The example sampler loads its sample through configure and plays it pitched by the note
// (the sample's own pitch at key 60).
TEST(Multisynth, SamplerPlaysAWavGivenThroughConfigure) {
    W6_NEED_INSTALLED(sampler);
    keepLoaded(sampler);   // a leak inside it is then named by its library
    TempDir dir;
    const fs::path wav = dir.path / "tone.wav";
    {
        const uint32_t rate = 48000, count = rate;   // one second of 400 Hz
        std::ofstream out(wav, std::ios::binary);
        auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        u32(36 + count * 2);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(rate);
        u32(rate * 2);
        u16(2);
        u16(16);
        out.write("data", 4);
        u32(count * 2);
        for (uint32_t i = 0; i < count; ++i)
            u16(static_cast<uint16_t>(
                static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 400.0 * i / rate)))));
    }
    struct Case {
        int key;
        double hz;
    };
    const Case cases[] = {{60, 400.0}, {72, 800.0}, {53, 400.0 * std::pow(2.0, -7.0 / 12)}};
    for (const auto& c : cases) {
        Wrapped w(config(sampler) + "configure load \"" + wav.string() + "\"\n");
        ASSERT_NE(w.effect, nullptr) << w.host->error();
        w.start(48000.0f, 512);
        std::vector<float> note = playNote(w, c.key, 24000);
        EXPECT_GT(levels(note).peak, 0.05f) << "key " << c.key;
        EXPECT_NEAR(frequency(note, 1024, 48000.0), c.hz, c.hz * 0.02) << "key " << c.key;
    }
}

// A group's members play one block late, all alike: hosts are told, at resume in the effect
// record and, when another member's longer block moves it, with audioMasterIOChanged. A
// synth that plays each block as it comes reports none.
TEST(Multisynth, FluidsynthReportsTheGroupsLatency) {
    W6_NEED_INSTALLED(fluid, soundfont);
    Wrapped a(fluidConfig());
    a.start(48000.0f, 512);
    EXPECT_EQ(a.effect->initialDelay, 512);
    Wrapped b(fluidConfig());
    b.start(48000.0f, 1024);
    EXPECT_EQ(b.effect->initialDelay, 1024);
    for (int i = 0; i < 300 && std::atomic_ref<int32_t>(a.effect->initialDelay).load() != 1024; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::atomic_ref<int32_t>(a.effect->initialDelay).load(), 1024) << "the first member follows the group";
    EXPECT_FALSE(a.host->calls(audioMasterIOChanged).empty());

    Wrapped lone(config("/usr/lib/dssi/hexter.so"));
    lone.start(48000.0f, 512);
    EXPECT_EQ(lone.effect->initialDelay, 0);
    EXPECT_TRUE(lone.host->calls(audioMasterIOChanged).empty());
}
