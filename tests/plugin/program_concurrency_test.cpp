// Program names across a host's threads: a host's UI thread asks for the current program's
// name (and walks the list) while automation, a preset load or a restored project names
// programs on other threads. Under ThreadSanitizer this shows that no name is read while it
// is written; every name read is one the synth lists, whole.
#include "wrapper_test_support.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace w6test;

TEST(ProgramConcurrency, TheCurrentNameIsNeverTorn) {
    Wrapped w(threadsFixture(W6FXT_OVERLAP, "configure programs 12\n"));
    w.host->setSampleRate(44100);
    w.host->setBlockSize(256);
    w.host->open();
    ASSERT_EQ(w.effect->numPrograms, 12);
    std::set<std::string> names;
    for (int k = 0; k < 12; ++k) names.insert("Program " + std::to_string(k));
    w.host->setProgram(11);
    const std::vector<uint8_t> chunk = w.host->getChunk();   // names "Program 11"
    std::atomic<bool> stop{false};
    std::atomic<int> selections{0};
    std::thread automation([&] {
        for (int n = 0; !stop.load(); ++n) {
            w.host->setProgram(n % 2 == 0 ? 0 : 10);
            selections.fetch_add(1);
        }
    });
    std::thread presets([&] {
        while (!stop.load()) w.host->setChunk(chunk);
    });
    int torn = 0;
    std::string example;
    for (int reads = 0; reads < 20000 || selections.load() < 100; ++reads) {
        const std::string name = w.host->programName();
        if (names.count(name) == 0) {
            ++torn;
            example = name;
        }
    }
    stop = true;
    automation.join();
    presets.join();
    EXPECT_EQ(torn, 0) << "read \"" << example << "\"";
    w.host->close();
}

// Chunks whose configure pairs change the program list (4 programs, then 9), restored on a
// host thread while the audio thread plays and takes each new list at a block's start (MIDI
// program changes looking programs up in it), and a host's UI thread walks the list: no
// table is read while it is made or after it is freed, and every name read is whole.
TEST(ProgramConcurrency, AListTakenWhilePlayingBesideHostThreads) {
    std::vector<uint8_t> chunks[2];
    for (int k = 0; k < 2; ++k) {
        Wrapped source(threadsFixture(W6FXT_OVERLAP, k == 0 ? "configure programs 4\n" : "configure programs 9\n"));
        source.start();
        source.host->setProgram(k == 0 ? 3 : 8);
        source.host->process(64);
        chunks[k] = source.host->getChunk();
    }
    Wrapped w(threadsFixture(W6FXT_OVERLAP));
    w.start(44100, 128);
    std::atomic<bool> stop{false};
    std::atomic<int> restores{0};
    std::thread presets([&] {
        for (int n = 0; !stop.load(); ++n) {
            w.host->setChunk(chunks[n % 2]);
            restores.fetch_add(1);
        }
    });
    std::atomic<int> strange{0};
    std::thread ui([&] {
        while (!stop.load()) {
            for (int k = 0; k < 9; ++k) {
                const std::string name = w.host->programNameIndexed(k);
                if (!name.empty() && name != "Program " + std::to_string(k) && strange.fetch_add(1) == 0)
                    fprintf(stderr, "%d: %s\n", k, name.c_str());
            }
            const std::string current = w.host->programName();
            // "default" until a program is named.
            if (current.rfind("Program ", 0) != 0 && current != "default" && strange.fetch_add(1) == 0)
                fprintf(stderr, "current: %s\n", current.c_str());
        }
    });
    for (int b = 0; b < 400 || restores.load() < 20; ++b) {
        if (b % 3 == 0) w.host->sendMidi({{5, 0xC0, static_cast<uint8_t>(b % 9), 0}});
        w.host->process(128);
    }
    stop = true;
    presets.join();
    ui.join();
    EXPECT_EQ(strange.load(), 0);
    EXPECT_EQ(threadsStats().audioOverlaps, 0u);
    EXPECT_EQ(threadsStats().libraryOverlaps, 0u);
    w.host->close();
}

}   // namespace
