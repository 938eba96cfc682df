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

}   // namespace
