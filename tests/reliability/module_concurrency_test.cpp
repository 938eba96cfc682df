// The module across the threads a host really uses: its audio thread delivers events and
// runs blocks (and, in some hosts, suspends and resumes the instance) while a host thread
// writes parameters and reads their displays. Under ThreadSanitizer the test command shows
// that no data race hides in the parameter path, the wrapper or the hosted synth's ports.
// Program and state changes come from a host thread while blocks run, and instances of one
// module copy are made, played and closed from four threads at once; fixtures record any
// overlap of calls that DSSI keeps apart. The framework's own test module covers the timer
// thread beside a driven instance.
#include "wrapper_test_support.h"

#include "tests/test_packages.h"

#include <atomic>
#include <thread>

#include <dssi.h>

namespace {

using namespace w6test;

const char* const kHexter = "/usr/lib/dssi/hexter.so";

struct RaceCase {
    const char* what;
    const char* debianLibrary;   // the Debian synth the case wraps, or null for a fixture
    std::string cfg;
    int32_t parameters;   // at least this many
    int blocks;
    int32_t frames;
    int mainsEvery;   // the audio thread suspends and resumes every this many blocks; 0 never
};

// What the host thread saw: every display a short terminated text, every value read back
// a value that was written (or the default).
struct HostThread {
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    bool displaysValid = true;

    void run(vsthost::Host& host, int32_t count) {
        while (!stop.load()) {
            const int n = writes.load();
            const int32_t index = n % count;
            const float value = static_cast<float>(n % 97) / 96.0f;
            host.setParameter(index, value);
            const float read = host.getParameter(index);
            if (!(read >= 0.0f && read <= 1.0f)) displaysValid = false;
            vsthost::Host::TextAnswer display = host.text(effGetParamDisplay, index);
            if (display.answer != 1 || display.text.empty() || display.written > 9) displaysValid = false;
            writes.fetch_add(1);
        }
    }
    // The audio thread starts once the host thread is writing, so the two really overlap
    // however the scheduler starts them.
    void waitForFirstWrite() const {
        while (writes.load() == 0) std::this_thread::yield();
    }
};

void race(const RaceCase& c) {
    if (c.debianLibrary != nullptr) W6_NEED_INSTALLED(c.debianLibrary);
    resetFixtureLog();
    Wrapped w(c.cfg);
    ASSERT_NE(w.effect, nullptr) << c.what;
    ASSERT_GE(w.effect->numParams, c.parameters) << c.what;
    w.host->setSampleRate(48000);
    w.host->setBlockSize(c.frames);
    w.host->open();

    HostThread hostThread;
    std::thread parameters([&] { hostThread.run(*w.host, w.effect->numParams); });
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        hostThread.waitForFirstWrite();
        // The first resume too comes from the audio thread here.
        w.host->resume();
        for (int block = 0; block < c.blocks; ++block) {
            if (c.mainsEvery > 0 && block % c.mainsEvery == c.mainsEvery - 1) {
                w.host->suspend();
                w.host->resume();
            }
            if (block % 8 == 0)
                w.host->sendMidi({{block % c.frames, 0x90, static_cast<uint8_t>(48 + block % 24), 100}});
            if (block % 8 == 4) w.host->sendMidi({{0, 0x80, static_cast<uint8_t>(48 + (block - 4) % 24), 0}});
            w.host->process(c.frames);
            for (int32_t i = 0; i < c.frames; ++i)
                if (!std::isfinite(w.host->output(0)[i]) || !std::isfinite(w.host->output(1)[i])) finite = false;
        }
        w.host->suspend();
    });
    audio.join();
    hostThread.stop = true;
    parameters.join();

    EXPECT_TRUE(finite.load()) << c.what;
    EXPECT_TRUE(hostThread.displaysValid) << c.what;
    EXPECT_GT(hostThread.writes.load(), 0) << c.what;
    w.host->close();
    if (W6fx_Log* log = fixtureLog()) {
        EXPECT_EQ(log->violations, 0u) << c.what << ": " << log->firstViolation;
        EXPECT_EQ(log->liveInstances, 0u) << c.what;
    }
}

TEST(WrapperConcurrency, HostThreadWritesParametersWhileTheAudioThreadRunsBlocks) {
    const RaceCase cases[] = {
        {"fixture, ten parameters", nullptr, config(fixturePath(), W6FX_MAP), 10, 1500, 64, 0},
        {"fixture, 256 parameters", nullptr, config(fixturePath(), W6FX_WIDE), 256, 600, 64, 0},
        {"hexter", kHexter, config(kHexter, 0), 2, 400, 256, 0},
    };
    for (const auto& c : cases) race(c);
}

// Some hosts call effMainsChanged from their audio thread, between blocks.
TEST(WrapperConcurrency, SuspendAndResumeFromTheAudioThread) {
    const RaceCase cases[] = {
        {"fixture", nullptr, config(fixturePath(), W6FX_MAP), 10, 1200, 64, 5},
        {"hexter", kHexter, config(kHexter, 0), 2, 300, 256, 7},
    };
    for (const auto& c : cases) race(c);
}

// A host's preset menu and undo while the audio thread plays: effSetProgram, effSetChunk
// and the display and chunk reads on one thread, blocks on another. select_program must
// never run beside run_synth of the same instance.
void changeStateWhilePlaying(const char* what, const std::string& cfg, int blocks) {
    resetThreadsFixture();
    Wrapped w(cfg);
    ASSERT_NE(w.effect, nullptr) << what;
    const int32_t programs = w.effect->numPrograms;
    ASSERT_GE(programs, 2) << what;
    w.host->setSampleRate(48000);
    w.host->setBlockSize(128);
    w.host->open();
    w.host->setProgram(1);
    std::vector<uint8_t> chunks[2] = {w.host->getChunk()};
    w.host->setProgram(0);
    w.host->setParameter(0, 0.25f);
    chunks[1] = w.host->getChunk();

    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::string wrongAnswer;
    std::thread host([&] {
        for (int n = 0; !stop.load(); ++n) {
            if (n % 3 == 2) {
                if (w.host->setChunk(chunks[n % 2]) != 1) wrongAnswer = "effSetChunk refused its own chunk";
            } else {
                w.host->setProgram(n % programs);
                if (w.host->getProgram() != n % programs) wrongAnswer = "effGetProgram: not the program set";
            }
            if (w.host->programName().empty()) wrongAnswer = "no program name";
            const int32_t index = n % std::max(w.effect->numParams, 1);
            if (w.effect->numParams > 0 && w.host->parameterDisplay(index).empty()) wrongAnswer = "no display";
            if (n % 16 == 0 && w.host->getChunk().empty()) wrongAnswer = "no chunk";
            changes.fetch_add(1);
        }
    });
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        while (changes.load() == 0) std::this_thread::yield();
        w.host->resume();
        // At least blocks, and on until the host has made its changes beside them: a fast
        // block on a loaded machine would otherwise leave the host thread too few.
        for (int block = 0; block < blocks || (changes.load() <= 10 && block < 100 * blocks); ++block) {
            if (block % 8 == 0) w.host->sendMidi({{0, 0x90, static_cast<uint8_t>(48 + block % 24), 100}});
            if (block % 8 == 4) w.host->sendMidi({{0, 0x80, static_cast<uint8_t>(48 + (block - 4) % 24), 0}});
            w.host->process(128);
            for (int32_t i = 0; i < 128; ++i)
                if (!std::isfinite(w.host->output(0)[i]) || !std::isfinite(w.host->output(1)[i])) finite = false;
        }
        w.host->suspend();
    });
    audio.join();
    stop = true;
    host.join();
    w.host->close();
    EXPECT_TRUE(finite.load()) << what;
    EXPECT_EQ(wrongAnswer, "") << what;
    EXPECT_GT(changes.load(), 10) << what;
    W6fxt_Stats stats = threadsStats();
    EXPECT_EQ(stats.audioOverlaps, 0u) << what;
    EXPECT_EQ(stats.libraryOverlaps, 0u) << what;
    EXPECT_EQ(stats.live, 0u) << what;
}

TEST(WrapperConcurrency, ProgramAndStateChangesWhileTheAudioThreadRenders) {
    changeStateWhilePlaying("overlap fixture", threadsFixture(W6FXT_OVERLAP), 3000);
}

TEST(WrapperConcurrency, ProgramAndStateChangesWhileWhysynthRenders) {
    const char* whysynth = "/usr/lib/dssi/whysynth.so";
    W6_NEED_INSTALLED(whysynth);
    keepLoaded(whysynth);
    changeStateWhilePlaying("whysynth", config(whysynth), 600);
}

// The recorder sees an overlap when there is one: two threads call select_program and
// run_synth of one fixture instance (no ports connected, so they share nothing else).
TEST(WrapperConcurrency, OverlapRecorderCatchesAnOverlap) {
    resetThreadsFixture();
    void* library = threadsLibrary();
    ASSERT_NE(library, nullptr);
    auto describe = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(library, "dssi_descriptor"));
    ASSERT_NE(describe, nullptr);
    const DSSI_Descriptor* d = describe(W6FXT_OVERLAP);
    LADSPA_Handle instance = d->LADSPA_Plugin->instantiate(d->LADSPA_Plugin, 48000);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop.load()) d->run_synth(instance, 64, nullptr, 0);
    });
    for (int n = 0; n < 2000 && threadsStats().audioOverlaps == 0; ++n) d->select_program(instance, 0, 1);
    stop = true;
    audio.join();
    EXPECT_GT(threadsStats().audioOverlaps, 0u);
    // Two library calls at once are seen too.
    std::thread other([&] {
        for (int n = 0; n < 2000 && threadsStats().libraryOverlaps == 0; ++n) d->get_program(instance, 0);
    });
    for (int n = 0; n < 2000 && threadsStats().libraryOverlaps == 0; ++n) d->get_midi_controller_for_port(instance, 2);
    other.join();
    EXPECT_GT(threadsStats().libraryOverlaps, 0u);
    d->LADSPA_Plugin->cleanup(instance);
}

// Four host threads each create, play and close instances of one module copy (or of two
// copies wrapping the same synth: separate images, one library). The synth's
// instantiation- and control-class calls are serialised across all of them.
void fourThreads(const char* what, const std::string& cfg, int rounds, int copies = 1) {
    TempDir dir;
    std::vector<fs::path> modules;
    std::vector<void*> kept;
    for (int c = 0; c < copies; ++c) {
        modules.push_back(copyModule(dir.path, "shared" + std::to_string(c) + ".so"));
        writeFile(fs::path(modules.back()).replace_extension(".cfg"), cfg);
        // Loaded once here, as a host loads a module before it makes instances of it.
        kept.push_back(dlopen(modules.back().c_str(), RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(kept.back(), nullptr) << dlerror();
    }
    std::atomic<int> played{0};
    std::atomic<bool> failed{false};
    auto player = [&](int seat) {
        for (int round = 0; round < rounds; ++round) {
            vsthost::HostConfig hostConfig;
            hostConfig.unloadModule = false;
            vsthost::Host host(hostConfig);
            AEffect* effect = host.create(modules[static_cast<size_t>(seat) % modules.size()].string());
            if (effect == nullptr) {
                failed = true;
                return;
            }
            host.setSampleRate(seat % 2 == 0 ? 44100.0f : 48000.0f);
            host.setBlockSize(256);
            host.open();
            host.resume();
            if (effect->numPrograms > 1) host.setProgram((seat + round) % effect->numPrograms);
            host.sendMidi({{0, 0x90, static_cast<uint8_t>(60 + seat), 100}});
            for (int b = 0; b < 8; ++b) host.process(256);
            host.suspend();
            host.close();
            played.fetch_add(1);
        }
    };
    std::vector<std::thread> seats;
    for (int seat = 0; seat < 4; ++seat) seats.emplace_back(player, seat);
    for (auto& t : seats) t.join();
    EXPECT_FALSE(failed.load()) << what;
    EXPECT_EQ(played.load(), 4 * rounds) << what;
    for (void* handle : kept) dlclose(handle);
}

TEST(WrapperConcurrency, FourThreadsCreatePlayAndCloseInstancesOfOneModule) {
    resetThreadsFixture();
    for (int copies : {1, 2}) {
        fourThreads("overlap fixture", threadsFixture(W6FXT_OVERLAP), 12, copies);
        W6fxt_Stats stats = threadsStats();
        EXPECT_EQ(stats.libraryOverlaps, 0u) << copies << " copies";
        EXPECT_EQ(stats.audioOverlaps, 0u) << copies << " copies";
        EXPECT_EQ(stats.live, 0u) << copies << " copies";
    }
}

TEST(WrapperConcurrency, FourThreadsCreatePlayAndCloseAmsynthInstances) {
    const char* amsynth = "/usr/lib/dssi/amsynth_dssi.so";
    W6_NEED_INSTALLED(amsynth);
    // amsynth keeps its presets under HOME.
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    fs::create_directories(home.path / "data");
    fs::create_directories(home.path / "config");
    keepLoaded(amsynth);
    fourThreads("amsynth", config(amsynth), 3);
}

}   // namespace
