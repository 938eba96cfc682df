// Instances of a plug-in played only through run_multiple_synths: each host cycle runs the
// group once with every active member, events arrive on time or one block late and never
// get lost, instantiation-class calls never overlap a run, and the engine, which does not
// survive its last instance, is never brought down while its library stays loaded, and a
// member never goes silent because another thread runs the group.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosting/W6_Dssi.h"
#include "tests/hosting/group_fixture.h"

namespace {

W6grp_Stats* fixtureStats() {
    void* mapped = dlopen(W6_TEST_GROUP_FIXTURE, RTLD_NOW | RTLD_NOLOAD);
    if (mapped == nullptr) return nullptr;
    auto get = reinterpret_cast<W6grp_Stats* (*)()>(dlsym(mapped, "w6grp_stats"));
    dlclose(mapped);
    return get != nullptr ? get() : nullptr;
}

// One instance as the wrapper drives it: its own output buffers, every block's output kept.
struct Member {
    std::unique_ptr<W6_Dssi> dssi = std::make_unique<W6_Dssi>();
    std::vector<float> left, right;   // all blocks so far
    std::vector<float> blockL, blockR;
    int silentBlocks = 0;   // blocks whose every frame of both outputs is zero

    bool open(const char* path = W6_TEST_GROUP_FIXTURE) {
        if (!dssi->load(path) || !dssi->selectDescriptor(0)) return false;
        dssi->readPorts();
        dssi->instantiate(48000);
        return dssi->instantiated;
    }
    void start() {
        blockL.assign(W6_GROUP_FRAMES, 0.0f);
        blockR.assign(W6_GROUP_FRAMES, 0.0f);
        dssi->activate();
    }
    // A note-on handed just before the block, as VST hosts hand events.
    void block(uint32_t frames, int noteAt = -1, int velocity = 127) {
        if (noteAt >= 0) dssi->queueMidiEvent(noteAt, 0x90, 60, static_cast<uint32_t>(velocity));
        dssi->connectPort(dssi->audioOutputs[0], blockL.data());
        dssi->connectPort(dssi->audioOutputs[1], blockR.data());
        dssi->runSynth(frames);
        bool silent = true;
        for (uint32_t f = 0; f < frames && silent; ++f) silent = blockL[f] == 0.0f && blockR[f] == 0.0f;
        silentBlocks += silent ? 1 : 0;
        left.insert(left.end(), blockL.begin(), blockL.begin() + frames);
        right.insert(right.end(), blockR.begin(), blockR.begin() + frames);
    }
    // Frames of this member's output before the note of that velocity first sounds, or -1.
    long onsetOf(int velocity) const {
        float level = static_cast<float>(velocity) / 127.0f;
        for (size_t i = 0; i < left.size(); ++i)
            if (left[i] == level) return static_cast<long>(i);
        return -1;
    }
    void close() {
        dssi->cleanup();
        dssi->unload();
    }
    // Index of the first frame whose Out R does not continue the one before, or -1.
    long clockBreak() const {
        for (size_t i = 1; i < right.size(); ++i)
            if (right[i] != right[i - 1] + 1.0f) return static_cast<long>(i);
        return -1;
    }
    long noteStart() const {
        for (size_t i = 0; i < left.size(); ++i)
            if (left[i] > 0.5f) return static_cast<long>(i);
        return -1;
    }
};

// Two members made and started, and the fixture's counters.
W6grp_Stats* startTwo(Member& a, Member& b) {
    if (!a.open() || !b.open()) return nullptr;
    a.start();
    b.start();
    return fixtureStats();
}

void expectClean(const W6grp_Stats* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->overlaps.load(), 0);
    EXPECT_EQ(s->wrongMembers.load(), 0);
    EXPECT_EQ(s->badEvents.load(), 0);
    EXPECT_EQ(s->reusedEngine.load(), 0);
}

}   // namespace

// Hosts call their instances in any order each cycle, and may cut one track's cycle into
// pieces (automation points) while another's comes whole.
TEST(DssiGroup, EachCycleRunsTheEngineOnceForEveryMember) {
    struct Case {
        const char* name;
        std::vector<uint32_t> first, second;   // blocks of each member within one cycle
        bool alternate;                        // swap who comes first every cycle
    };
    const Case cases[] = {
        {"first then second", {512}, {512}, false},
        {"order swaps every cycle", {256}, {256}, true},
        {"one member in two pieces", {128, 384}, {512}, false},
        {"the other in two pieces", {512}, {100, 412}, true},
    };
    for (const auto& c : cases) {
        Member a, b;
        ASSERT_NE(startTwo(a, b), nullptr) << c.name;
        const int cycles = 12;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            bool swap = c.alternate && cycle % 2 == 1;
            Member& x = swap ? b : a;
            Member& y = swap ? a : b;
            const auto& xs = swap ? c.second : c.first;
            const auto& ys = swap ? c.first : c.second;
            for (uint32_t n : xs) x.block(n);
            for (uint32_t n : ys) y.block(n);
        }
        EXPECT_EQ(a.clockBreak(), -1) << c.name << ": the engine ran more or less than once for a's frames";
        EXPECT_EQ(b.clockBreak(), -1) << c.name;
        EXPECT_EQ(a.right.size(), b.right.size()) << c.name;
        EXPECT_EQ(a.right.front(), b.right.front()) << c.name << ": members hear one engine";
        a.close();
        b.close();
        expectClean(fixtureStats());
    }
}

TEST(DssiGroup, EventsComeOnTimeOrOneBlockLateAndNeverGetLost) {
    Member a, b;
    W6grp_Stats* s = startTwo(a, b);
    ASSERT_NE(s, nullptr);
    int before = s->noteOns.load();
    const uint32_t n = 256;
    for (int cycle = 0; cycle < 6; ++cycle) {
        a.block(n, cycle == 2 ? 10 : -1);   // a's block runs the group: on time
        b.block(n, cycle == 2 ? 20 : -1);   // b's frames were rendered already: next block
    }
    EXPECT_EQ(a.noteStart(), 2 * n + 10);
    EXPECT_EQ(b.noteStart(), 3 * n + 20);
    EXPECT_EQ(s->noteOns.load() - before, 2);
    a.close();
    b.close();
    expectClean(s);
}

// Multi-core hosts run tracks on threads of their own, all at once, and bounces do so with
// long blocks: a member that finds another thread running the group (here a run taking
// 8 ms, as a real engine's does) waits for it instead of giving a silent block.
TEST(DssiGroup, MembersOnSeveralThreadsWaitForTheRunAndAreNeverSilent) {
    constexpr int members = 3, cycles = 12, noteCycle = 4;
    const uint32_t n = 4096;
    Member m[members];
    for (auto& member : m) {
        ASSERT_TRUE(member.open());
        member.start();
    }
    W6grp_Stats* s = fixtureStats();
    ASSERT_NE(s, nullptr);
    s->runNsPerFrame.store(2000);
    std::barrier cycleStart(members);
    std::vector<std::thread> threads;
    for (int t = 0; t < members; ++t) {
        threads.emplace_back([&, t] {
            for (int cycle = 0; cycle < cycles; ++cycle) {
                cycleStart.arrive_and_wait();
                m[t].block(n, cycle == noteCycle ? 5 + t : -1, 100 + t);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    s->runNsPerFrame.store(0);
    for (int t = 0; t < members; ++t) {
        EXPECT_EQ(m[t].silentBlocks, 0) << "member " << t;
        EXPECT_EQ(m[t].clockBreak(), -1) << "member " << t;
        EXPECT_NE(m[t].onsetOf(100 + t), -1) << "member " << t;
    }
    for (auto& member : m) member.close();
    expectClean(s);
}

// A run includes exactly the members that are active at that moment.
TEST(DssiGroup, MembersJoinAndLeaveBetweenRuns) {
    Member a, b, c;
    ASSERT_TRUE(a.open() && b.open() && c.open());
    a.start();
    for (int cycle = 0; cycle < 30; ++cycle) {
        if (cycle == 5) b.start();
        if (cycle == 10) c.start();
        if (cycle == 15) b.dssi->deactivate();
        if (cycle == 20) b.dssi->activate();
        if (cycle == 25) c.close();
        a.block(256);
        if (b.dssi->activated) b.block(256);
        if (cycle < 25 && c.dssi->activated) c.block(256);
    }
    a.close();
    b.close();
    expectClean(fixtureStats());
}

// The engine goes with its last instance and is broken from then on while its library
// stays mapped (fluidsynth-dssi's is): the last instance is kept until another is made,
// and the library is never unloaded, so open/close cycles and a new instance at another
// rate all find a live engine.
TEST(DssiGroup, ManyOpenCloseCyclesNeverEndTheEngine) {
    if (W6grp_Stats* s = fixtureStats()) s->mostLive.store(s->live.load());   // tests before in this process
    for (int cycle = 0; cycle < 50; ++cycle) {
        Member m;
        ASSERT_TRUE(m.open()) << cycle;
        m.start();
        m.block(128, 0);
        m.dssi->deactivate();
        m.dssi->instantiate(96000);   // a rate change: a new instance replaces the live one
        ASSERT_TRUE(m.dssi->instantiated) << cycle;
        m.start();
        m.block(128, 0);
        m.close();
    }
    W6grp_Stats* s = fixtureStats();
    ASSERT_NE(s, nullptr) << "the library stays loaded after its last close";
    expectClean(s);
    EXPECT_EQ(s->live.load(), 1) << "the last instance is kept";
    EXPECT_LE(s->mostLive.load(), 2);
}

// Hosts with a thread per track run members at the same time, while their main thread
// makes and ends another member of the same plug-in.
TEST(DssiGroup, AudioThreadsAndAHostThreadNeverOverlapInThePlugIn) {
    Member a, b;
    W6grp_Stats* s = startTwo(a, b);
    ASSERT_NE(s, nullptr);
    int before = s->noteOns.load();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Each thread renders one block per host cycle and then waits for the next, as a host's
    // audio threads do (a thread looping flat out would keep the other from ever entering).
    auto play = [&](Member& m) {
        for (int i = 0; !stop.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            bool note = i % 4 == 0;
            m.block(64, note ? 3 : -1);
            if (note) sent.fetch_add(1);
            if (m.left.size() > 1 << 20) {
                m.left.clear();
                m.right.clear();
            }
        }
    };
    std::thread audioA(play, std::ref(a));
    std::thread audioB(play, std::ref(b));
    for (int cycle = 0; cycle < 60; ++cycle) {
        Member c;
        ASSERT_TRUE(c.open());
        c.start();
        c.dssi->deactivate();
        c.dssi->activate();
        c.close();
    }
    stop.store(true);
    audioA.join();
    audioB.join();
    // Events kept through silent blocks, or waiting for a run, are played by the next ones.
    for (int i = 0; i < 4; ++i) {
        a.block(64);
        b.block(64);
    }
    EXPECT_EQ(s->noteOns.load() - before, sent.load());
    a.close();
    b.close();
    expectClean(s);
}
