// Hosts with a thread per track run the instances of one run_multiple_synths plug-in at
// the same time, in one module copy or in two, while their main thread makes and closes
// another instance of it. Under ThreadSanitizer nothing may race, and the group fixture
// (tests/hosting/group_fixture.cpp) counts any overlap of its calls and any run that
// leaves an active instance out.
#include "wrapper_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/hosting/group_fixture.h"

namespace {

using namespace w6test;

W6grp_Stats* groupStats() {
    static void* handle = dlopen(W6_TEST_GROUP_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    auto get = handle != nullptr ? reinterpret_cast<W6grp_Stats* (*)()>(dlsym(handle, "w6grp_stats")) : nullptr;
    return get != nullptr ? get() : nullptr;
}

}   // namespace

TEST(MultisynthConcurrency, TracksOnTheirOwnThreadsBesideAHostThread) {
    W6grp_Stats* stats = groupStats();
    ASSERT_NE(stats, nullptr);
    for (bool twoCopies : {false, true}) {
        const char* what = twoCopies ? "two module copies" : "one module copy";
        Wrapped a(config(W6_TEST_GROUP_FIXTURE));
        std::unique_ptr<Wrapped> copy;
        std::unique_ptr<vsthost::Host> sameFile;
        vsthost::Host* b;
        if (twoCopies) {
            copy = std::make_unique<Wrapped>(config(W6_TEST_GROUP_FIXTURE));
            b = copy->host.get();
        } else {
            sameFile = std::make_unique<vsthost::Host>();
            ASSERT_NE(sameFile->create((a.dir.path / "wrapper.so").string()), nullptr) << sameFile->error();
            b = sameFile.get();
        }
        a.start(48000.0f, 128);
        b->setSampleRate(48000.0f);
        b->setBlockSize(128);
        b->open();
        b->resume();
        int before = stats->noteOns.load();
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        // One block per host cycle, then the wait for the next cycle.
        auto track = [&](vsthost::Host* host) {
            for (int i = 0; !stop.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                if (i % 4 == 0) {
                    host->sendMidi({{5, 0x90, 60, 100}});
                    sent.fetch_add(1);
                }
                host->process(128);
            }
        };
        std::thread first(track, a.host.get());
        std::thread second(track, b);
        for (int cycle = 0; cycle < 20; ++cycle) {
            Wrapped c(config(W6_TEST_GROUP_FIXTURE));
            ASSERT_NE(c.effect, nullptr) << what;
            c.start(48000.0f, 128);
            c.host->process(128);
            c.host->suspend();
        }
        stop.store(true);
        first.join();
        second.join();
        // Events kept through silent blocks, or still waiting for a run, come with the next;
        // a track the loaded machine let fall behind first plays what the group ran ahead.
        for (int i = 0; i < 256 && stats->noteOns.load() - before != sent.load(); ++i) {
            a.host->process(128);
            b->process(128);
        }
        EXPECT_EQ(stats->noteOns.load() - before, sent.load()) << what;
        EXPECT_EQ(stats->overlaps.load(), 0) << what;
        EXPECT_EQ(stats->wrongMembers.load(), 0) << what;
        EXPECT_EQ(stats->badEvents.load(), 0) << what;
        EXPECT_EQ(stats->reusedEngine.load(), 0) << what;
        if (sameFile) sameFile->close();
    }
}
