// Instances of a plug-in played only through run_multiple_synths: each host cycle runs the
// group once with every active member, every member plays its events the group's latency
// late whatever order, thread or skips its host runs it in, never goes silent because
// another thread runs the group, instantiation-class calls never overlap a run, and the
// engine, which does not survive its last instance, is never brought down while its
// library stays loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdlib>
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
    // blockFrames: what the host said its blocks have (0: nothing said).
    void start(uint32_t blockFrames = 0) {
        blockL.assign(W6_GROUP_FRAMES, 0.0f);
        blockR.assign(W6_GROUP_FRAMES, 0.0f);
        dssi->group.setBlockFrames(blockFrames);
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

// Each member on a thread of its own, all starting every cycle together, as a multi-core
// host's tracks do.
template <typename Block>
void playOnThreads(Member* m, int members, int cycles, Block block) {
    std::barrier cycleStart(members);
    std::vector<std::thread> threads;
    for (int t = 0; t < members; ++t) {
        threads.emplace_back([&, t] {
            for (int cycle = 0; cycle < cycles; ++cycle) {
                cycleStart.arrive_and_wait();
                block(m[t], t, cycle);
            }
        });
    }
    for (auto& thread : threads) thread.join();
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

// The engine frame at which the note of that velocity played, or -1.
long playedAt(const W6grp_Stats* s, int velocity) {
    for (int i = 0; i < s->numPlayed.load(); ++i)
        if (s->played[i].velocity == velocity) return static_cast<long>(s->played[i].engineFrame);
    return -1;
}

// A chord split over two members, each handed its note just before its own block, sounds as
// one: both play it the group's latency late (which the host is told), at the same frame of
// the engine, whichever member's block comes first in the cycle or is cut into pieces.
TEST(DssiGroup, EveryMemberPlaysItsEventsTheGroupsLatencyLate) {
    struct Case {
        const char* name;
        std::vector<uint32_t> first, second;   // pieces of each member's block in one cycle
        bool alternate;                        // swap who comes first every cycle
        uint32_t said;                         // the block size the host said (0: none)
    };
    const Case cases[] = {
        {"first then second", {256}, {256}, false, 0},
        {"order swaps every cycle", {256}, {256}, true, 0},
        {"one member in pieces", {64, 192}, {256}, false, 256},
        {"the other in pieces, order swapping", {256}, {100, 156}, true, 256},
        {"both in pieces", {128, 128}, {64, 192}, true, 256},
    };
    const uint32_t cycleFrames = 256;
    const int chordCycle = 5, tick = 10;
    for (const auto& c : cases) {
        Member a, b;
        ASSERT_TRUE(a.open() && b.open()) << c.name;
        a.start(c.said);
        b.start(c.said);
        W6grp_Stats* s = fixtureStats();
        ASSERT_NE(s, nullptr);
        s->numPlayed.store(0);
        for (int cycle = 0; cycle < 10; ++cycle) {
            bool swap = c.alternate && cycle % 2 == 1;
            auto play = [&](Member& m, const std::vector<uint32_t>& pieces, int velocity) {
                for (size_t p = 0; p < pieces.size(); ++p)
                    m.block(pieces[p], cycle == chordCycle && p == 0 ? tick : -1, velocity);
            };
            if (swap) {
                play(b, c.second, 90);
                play(a, c.first, 100);
            } else {
                play(a, c.first, 100);
                play(b, c.second, 90);
            }
        }
        uint32_t latency = a.dssi->group.latency();
        EXPECT_EQ(latency, cycleFrames) << c.name << ": one block";
        EXPECT_EQ(b.dssi->group.latency(), latency) << c.name;
        long due = chordCycle * cycleFrames + tick + latency;
        EXPECT_EQ(a.onsetOf(100), due) << c.name;
        EXPECT_EQ(b.onsetOf(90), due) << c.name;
        EXPECT_NE(playedAt(s, 100), -1) << c.name;
        EXPECT_EQ(playedAt(s, 100), playedAt(s, 90)) << c.name << ": the engine played the chord at one frame";
        EXPECT_EQ(a.clockBreak(), -1) << c.name;
        EXPECT_EQ(b.clockBreak(), -1) << c.name;
        a.close();
        b.close();
        expectClean(s);
    }
}

// The program the engine played the note of that velocity with, or -1.
int programOf(const W6grp_Stats* s, int velocity) {
    for (int i = 0; i < s->numPlayed.load(); ++i)
        if (s->played[i].velocity == velocity) return s->played[i].program;
    return -1;
}

// A program selected before a block (as the wrapper does at a resume, for effSetProgram and
// for a MIDI program change it cuts the block at) acts where that block's events do, the
// group's latency late: notes of earlier blocks still pending keep the program they were
// played with, the block's own take the new one, a select before the member's first run
// outlives the engine's start-up, and one between two pieces of a block acts between them,
// whichever member's block runs the group.
TEST(DssiGroup, ProgramsActInOrderWithTheDelayedEvents) {
    struct Case {
        const char* name;
        bool other, otherFirst;   // a second member, whose block comes first in each cycle
    };
    const Case cases[] = {
        {"alone", false, false}, {"the other runs the group", true, true}, {"the other comes after", true, false}};
    const uint32_t n = 256;
    for (const auto& c : cases) {
        Member a, b;
        ASSERT_TRUE(a.open() && (!c.other || b.open())) << c.name;
        a.start(n);
        if (c.other) b.start(n);
        W6grp_Stats* s = fixtureStats();
        ASSERT_NE(s, nullptr);
        s->numPlayed.store(0);
        s->selects.store(0);
        auto cycle = [&](auto&& blocksOfA) {
            if (c.other && c.otherFirst) b.block(n);
            blocksOfA();
            if (c.other && !c.otherFirst) b.block(n);
        };
        a.dssi->selectProgram(0, 5);
        cycle([&] { a.block(n, 0, 10); });
        cycle([&] { a.block(n, 100, 20); });
        cycle([&] {
            a.dssi->selectProgram(0, 7);
            a.block(n, 0, 30);
        });
        cycle([&] {
            a.block(50, 10, 40);
            a.dssi->selectProgram(1, 9);
            a.block(n - 50, 0, 50);
        });
        for (int i = 0; i < 2; ++i) cycle([&] { a.block(n); });
        const struct { int velocity, program; } expected[] = {{10, 5}, {20, 5}, {30, 7}, {40, 7}, {50, 128 + 9}};
        for (const auto& e : expected)
            EXPECT_EQ(programOf(s, e.velocity), e.program) << c.name << ": the note of velocity " << e.velocity;
        EXPECT_EQ(a.onsetOf(50), static_cast<long>(3 * n + 50 + n)) << c.name << ": the select moved the notes";
        EXPECT_EQ(s->selects.load(), 3) << c.name;
        EXPECT_EQ(a.clockBreak(), -1) << c.name;
        a.close();
        if (c.other) b.close();
        expectClean(s);
    }
}

// When the latency shrinks (the member with the longest block stopped), a member's new
// events cannot come before those it still holds: a select then shares a frame with notes
// of an earlier block, and still acts after them and before its own block's.
TEST(DssiGroup, ASelectSharingAFrameWithEarlierNotesActsBetweenThem) {
    Member a, b;
    ASSERT_TRUE(a.open() && b.open());
    a.start(256);
    b.start(1024);
    W6grp_Stats* s = fixtureStats();
    ASSERT_NE(s, nullptr);
    s->numPlayed.store(0);
    a.block(256, 0, 10);
    b.close();
    ASSERT_EQ(a.dssi->group.latency(), 256u);
    a.dssi->selectProgram(0, 3);
    a.block(256, 0, 20);
    for (int i = 0; i < 4; ++i) a.block(256);
    EXPECT_EQ(programOf(s, 10), 0);
    EXPECT_EQ(programOf(s, 20), 3);
    EXPECT_EQ(playedAt(s, 20), playedAt(s, 10) + 1) << "the select took one frame, as late as it must";
    EXPECT_EQ(a.clockBreak(), -1);
    a.close();
    expectClean(s);
}

// A host may stop calling a member without suspending it (a frozen, muted or soloed-away
// track) while the others play on: once it is called again, its events must sound no later
// than the others', at once and for good.
TEST(DssiGroup, ASkippedMemberNeverLagsItsEventsByMoreThanTheLatency) {
    for (bool skippedFirst : {false, true}) {
        Member a, b;
        ASSERT_NE(startTwo(a, b), nullptr);
        const uint32_t n = 256;
        auto cycle = [&](int noteAt, int velocity) {
            if (skippedFirst) b.block(n, noteAt, velocity + 1);
            a.block(n, noteAt, velocity);
            if (!skippedFirst) b.block(n, noteAt, velocity + 1);
        };
        for (int i = 0; i < 4; ++i) cycle(-1, 0);
        for (int i = 0; i < 64; ++i) a.block(n);   // b skipped
        long aBack = static_cast<long>(a.left.size()), bBack = static_cast<long>(b.left.size());
        cycle(20, 100);
        for (int i = 0; i < 40; ++i) cycle(i == 30 ? 40 : -1, 110);
        for (int i = 0; i < 3; ++i) cycle(-1, 0);
        uint32_t latency = a.dssi->group.latency();
        EXPECT_EQ(latency, n);
        const char* order = skippedFirst ? "skipped member first" : "skipped member second";
        EXPECT_EQ(a.onsetOf(100) - aBack, 20 + static_cast<long>(latency)) << order;
        EXPECT_EQ(b.onsetOf(101) - bBack, 20 + static_cast<long>(latency)) << order << ": lags";
        EXPECT_EQ(a.onsetOf(110) - aBack, 31 * n + 40 + static_cast<long>(latency)) << order;
        EXPECT_EQ(b.onsetOf(111) - bBack, 31 * n + 40 + static_cast<long>(latency)) << order << ": still lags";
        a.close();
        b.close();
        expectClean(fixtureStats());
    }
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
        member.start(n);
    }
    W6grp_Stats* s = fixtureStats();
    ASSERT_NE(s, nullptr);
    s->runNsPerFrame.store(2000);
    // The host's other threads ask for the latency meanwhile (a timer reporting it).
    std::atomic<bool> played{false};
    std::atomic<int> otherLatencies{0};
    std::thread asker([&] {
        while (!played.load()) {
            if (m[0].dssi->group.latency() != n) otherLatencies.fetch_add(1);
            std::this_thread::yield();
        }
    });
    playOnThreads(m, members, cycles,
                  [&](Member& member, int t, int cycle) { member.block(n, cycle == noteCycle ? 5 + t : -1, 100 + t); });
    played.store(true);
    asker.join();
    EXPECT_EQ(otherLatencies.load(), 0);
    s->runNsPerFrame.store(0);
    for (int t = 0; t < members; ++t) {
        EXPECT_EQ(m[t].silentBlocks, 0) << "member " << t;
        EXPECT_EQ(m[t].clockBreak(), -1) << "member " << t;
        EXPECT_EQ(m[t].onsetOf(100 + t), noteCycle * n + 5 + t + n) << "member " << t;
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
    // With nothing said, the latency is the longest block seen: 64 frames.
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

// fluidsynth-dssi itself, with the Debian soundfont: instances on threads of their own, each
// handed the same chord note just before its block, all sound from the same frame on (one
// block late, the group's latency) and none has a silent block while it sounds.
TEST(DssiGroup, FluidsynthMembersOnThreadsPlayInStepWithoutSilentBlocks) {
    const char* path = "/usr/lib/dssi/fluidsynth-dssi.so";
    if (access(path, R_OK) != 0) GTEST_SKIP() << path << " not installed";
    ASSERT_EQ(access(W6_TEST_SOUNDFONT, R_OK), 0) << W6_TEST_SOUNDFONT " missing: run scripts/bootstrap.sh";
    constexpr int members = 3, cycles = 8, noteCycle = 1;
    const uint32_t n = 4096, tick = 100;
    Member m[members];
    for (auto& member : m) {
        ASSERT_TRUE(member.open(path));
        std::free(member.dssi->configure("load", W6_TEST_SOUNDFONT));
        member.start(n);
    }
    playOnThreads(m, members, cycles, [&](Member& member, int, int cycle) {
        member.block(n, cycle == noteCycle ? static_cast<int>(tick) : -1, 100);
    });
    ASSERT_EQ(m[0].dssi->group.latency(), n);
    long first[members];
    for (int t = 0; t < members; ++t) {
        first[t] = -1;
        for (size_t i = 0; i < m[t].left.size() && first[t] < 0; ++i)
            if (std::fabs(m[t].left[i]) > 1e-5f) first[t] = static_cast<long>(i);
        // fluidsynth starts a note at the start of its own 64-frame steps.
        long due = noteCycle * n + tick + n;
        EXPECT_GE(first[t], due - 64) << "member " << t;
        EXPECT_LE(first[t], due + 64) << "member " << t;
        EXPECT_EQ(first[t], first[0]) << "member " << t << " out of step";
        // From the block after the one it starts in, every block sounds.
        for (int block = (noteCycle + 2); block < cycles; ++block) {
            float peak = 0;
            for (uint32_t f = 0; f < n; ++f) peak = std::max(peak, std::fabs(m[t].left[block * n + f]));
            EXPECT_GT(peak, 1e-4f) << "member " << t << " block " << block;
        }
    }
    for (auto& member : m) member.close();
}
