// One synth instance in a helper, as the module's side holds it: it plays the owner's values,
// a fault makes it silent at once and is told with its cause, a restart brings a new helper to
// the same state (configure pairs, program, the owner's values), and a second fault soon after
// leaves it down until the owner allows another try. An audio thread calling throughout while
// the timer restarts is checked under ThreadSanitizer.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hosting/W6_RemoteInstance.h"
#include "support/W6_FloatMode.h"
#include "tests/fixtures/separate/w6fx_faults.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrames = 64;
using namespace w6fx;
using Fixture = Fault;

struct Owner {
    W6_RemoteInstance synth;
    float controls[2] = {0.5f, 100.0f};
    float calls = 0;
    float out[kFrames] = {};

    bool playing(uint32_t fixture) {
        if (!synth.load(W6_TEST_HELPER, W6_TEST_FAULTS, fixture) || !synth.instantiate(kRate, kFrames)) return false;
        // A healthy helper's every call is heard, however busy the machine: only the faults'
        // calls are meant to come late.
        if (fixture == HEALTHY) synth.setPatience(int64_t{2} * 1000000000);
        synth.connectControlInput(LEVEL, &controls[LEVEL]);
        synth.connectControlInput(AFTER, &controls[AFTER]);
        synth.connectControlOutput(0, &calls);
        synth.connectAudioOutput(0, out);
        return synth.activate();
    }
    W6_RemoteOutcome run(int64_t program = W6_REMOTE_NO_PROGRAM) {
        for (float& sample : out) sample = -1.0f;
        return synth.run(kFrames, nullptr, 0, program);
    }
    float played() const { return out[kFrames - 1]; }
    // The timer's looks, until it sees the fault (bounded).
    W6_RemoteFault faultSeen() {
        for (int k = 0; k < 2000 && synth.watch() == W6_RemoteFault::none; ++k) poll(nullptr, 0, 5);
        return synth.fault();
    }
};

TEST(RemoteInstance, PlaysTheOwnersValuesAndSelectsAtOnce) {
    Owner owner;
    ASSERT_TRUE(owner.playing(HEALTHY));
    EXPECT_EQ(owner.synth.description().numPorts, 4u);
    EXPECT_EQ(owner.synth.controller(LEVEL), DSSI_CC(7));
    ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.played(), 0.5f);
    EXPECT_EQ(owner.calls, 1.0f);
    owner.controls[LEVEL] = 0.125f;
    ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.played(), 0.125f);
    // A selection alone (no frames) answers with the values it wrote, before the next call.
    ASSERT_EQ(owner.synth.run(0, nullptr, 0, 1), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.controls[LEVEL], 0.75f);
    ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.played(), 0.75f);
    bool failed = true;
    char* said = owner.synth.configure("say", "so", &failed);
    EXPECT_FALSE(failed);
    EXPECT_STREQ(said, "said so");
    free(said);
    EXPECT_EQ(owner.synth.missedCalls(), 0u);
}

struct Cause {
    Fixture fixture;
    W6_RemoteFault fault;
    int code;
};

TEST(RemoteInstance, AFaultIsSilenceAtOnceAndToldWithItsCause) {
    const Cause causes[] = {
        {SEGV_RUN, W6_RemoteFault::signalled, SIGSEGV},
        {ABORT_RUN, W6_RemoteFault::signalled, SIGABRT},
        {EXIT_RUN, W6_RemoteFault::exited, 7},
        {KILL_RUN, W6_RemoteFault::signalled, SIGKILL},
        {HANG_RUN, W6_RemoteFault::hung, 0},
    };
    for (const Cause& c : causes) {
        SCOPED_TRACE(static_cast<int>(c.fixture));
        Owner owner;
        owner.controls[AFTER] = 1;
        ASSERT_TRUE(owner.playing(c.fixture));
        // The call before the fault is heard however busy the machine; the fault's own call
        // then waits no longer than its deadline.
        owner.synth.setPatience(int64_t{2} * 1000000000);
        ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
        owner.synth.setPatience(0);
        EXPECT_EQ(owner.run(), W6_RemoteOutcome::late);
        EXPECT_EQ(owner.played(), 0.0f);   // silence, not what the block held
        // Until the timer looks, later calls are not posted and come back at once.
        EXPECT_NE(owner.run(), W6_RemoteOutcome::answered);
        EXPECT_EQ(owner.played(), 0.0f);
        if (c.fault == W6_RemoteFault::hung) {
            // Hung after a second of calls left unanswered.
            while (owner.run() == W6_RemoteOutcome::busy) poll(nullptr, 0, 5);
        }
        EXPECT_EQ(owner.faultSeen(), c.fault);
        EXPECT_EQ(owner.synth.faultCode(), c.code);
        EXPECT_EQ(owner.run(), W6_RemoteOutcome::stopped);
        EXPECT_TRUE(owner.synth.mayRestart());
    }
}

TEST(RemoteInstance, ARestartComesBackInTheSameStateAndASecondFaultSoonStaysDown) {
    Owner owner;
    ASSERT_TRUE(owner.playing(HEALTHY));
    free(owner.synth.configure("gain", "2"));
    ASSERT_EQ(owner.synth.run(0, nullptr, 0, 1), W6_RemoteOutcome::answered);   // Loud: Level 0.75
    owner.controls[LEVEL] = 0.25f;                                              // then the user's own
    ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.played(), 0.5f);

    // Killed from outside (an out-of-memory killer, a user).
    ASSERT_EQ(kill(owner.synth.helperPid(), SIGKILL), 0);
    EXPECT_EQ(owner.faultSeen(), W6_RemoteFault::signalled);
    EXPECT_EQ(owner.synth.faultCode(), SIGKILL);
    ASSERT_TRUE(owner.synth.restart());
    ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.played(), 0.5f);   // the gain again, and the owner's level over the program's
    EXPECT_EQ(owner.controls[LEVEL], 0.25f);
    EXPECT_EQ(owner.calls, 1.0f);   // a new instance

    // Again at once: down until the owner allows another try.
    ASSERT_EQ(kill(owner.synth.helperPid(), SIGKILL), 0);
    EXPECT_EQ(owner.faultSeen(), W6_RemoteFault::signalled);
    EXPECT_FALSE(owner.synth.mayRestart());
    EXPECT_FALSE(owner.synth.restart());
    EXPECT_EQ(owner.run(), W6_RemoteOutcome::stopped);
    EXPECT_EQ(owner.played(), 0.0f);
    owner.synth.allowRestart();
    ASSERT_TRUE(owner.synth.restart());
    ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.played(), 0.5f);
}

// A fault at once after every restart (the synth crashes at its first call): each restart
// is followed by the next fault, and the instance stays down after the second.
TEST(RemoteInstance, ASynthThatFailsAgainAfterARestartStaysDown) {
    Owner owner;
    owner.controls[AFTER] = 0;
    ASSERT_TRUE(owner.playing(SEGV_RUN));
    EXPECT_EQ(owner.run(), W6_RemoteOutcome::late);
    EXPECT_EQ(owner.faultSeen(), W6_RemoteFault::signalled);
    ASSERT_TRUE(owner.synth.restart());
    EXPECT_EQ(owner.run(), W6_RemoteOutcome::late);
    EXPECT_EQ(owner.faultSeen(), W6_RemoteFault::signalled);
    EXPECT_FALSE(owner.synth.mayRestart());
}

TEST(RemoteInstance, TheAudioThreadPlaysOnWhileTheTimerRestarts) {
    Owner owner;
    ASSERT_TRUE(owner.playing(HEALTHY));
    std::atomic<bool> quit{false};
    std::atomic<int> answered{0};
    std::thread audio([&] {
        while (!quit.load()) {
            if (owner.run() == W6_RemoteOutcome::answered) answered.fetch_add(1);
            poll(nullptr, 0, 1);
        }
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int before = answered.load();
        while (answered.load() < before + 3) poll(nullptr, 0, 1);
        ASSERT_EQ(kill(owner.synth.helperPid(), SIGKILL), 0);
        EXPECT_EQ(owner.faultSeen(), W6_RemoteFault::signalled);
        owner.synth.allowRestart();
        ASSERT_TRUE(owner.synth.restart());
    }
    const int before = answered.load();
    while (answered.load() < before + 3) poll(nullptr, 0, 1);
    quit = true;
    audio.join();
    EXPECT_EQ(owner.played(), 0.5f);
}

}   // namespace

namespace {

// The policy of some thread of the helper's: the call thread's is the only one changed.
bool helperHasThreadIn(pid_t helper, int policy) {
    const std::string tasks = "/proc/" + std::to_string(helper) + "/task";
    bool found = false;
    if (DIR* listing = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(listing))
            if (entry->d_name[0] != '.' && sched_getscheduler(std::stoi(entry->d_name)) == policy) found = true;
        closedir(listing);
    }
    return found;
}

TEST(RemoteInstance, TheHelpersCallThreadTakesTheSchedulingOfTheFirstCaller) {
    Owner owner;
    ASSERT_TRUE(owner.playing(HEALTHY));
    EXPECT_EQ(owner.synth.schedulingResult(), -1);
    int result = -2;
    bool realTime = false;
    std::thread audio([&] {
        sched_param wanted{};
        wanted.sched_priority = 5;
        realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) == 0;
        owner.run();
        // The call may miss its deadline on a busy machine; the helper still answers it.
        for (int k = 0; k < 400 && owner.synth.schedulingResult() == -1; ++k) poll(nullptr, 0, 5);
        result = owner.synth.schedulingResult();
    });
    audio.join();
    EXPECT_EQ(result, 0);
    if (!realTime) GTEST_SKIP() << "SKIP: no right to a real-time class here";
    EXPECT_TRUE(helperHasThreadIn(owner.synth.helperPid(), SCHED_FIFO));
}

// Many hosts flush denormals on their audio threads: the synth in the helper computes in the
// caller's floating-point mode, as it would on the caller's thread.
TEST(RemoteInstance, TheHelperComputesInTheCallersFloatingPointMode) {
    if (W6_FloatMode() == 0 && W6_FLOAT_MODE_BITS == 0) GTEST_SKIP() << "no floating-point mode on this machine";
    Owner owner;
    ASSERT_TRUE(owner.playing(HEALTHY));
    const float tiny = std::numeric_limits<float>::denorm_min() * 4;
    owner.controls[LEVEL] = tiny;
    ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.played(), tiny);
    const uint32_t before = W6_FloatMode();
#if defined(__x86_64__) || defined(__i386__)
    W6_SetFloatMode(before | 0x8040u);   // flush-to-zero, denormals-are-zero
#else
    W6_SetFloatMode(before | (1u << 24));   // flush-to-zero
#endif
    const W6_RemoteOutcome flushed = owner.run();
    const float heard = owner.played();
    W6_SetFloatMode(before);
    ASSERT_EQ(flushed, W6_RemoteOutcome::answered);
    EXPECT_EQ(heard, 0.0f);
    ASSERT_EQ(owner.run(), W6_RemoteOutcome::answered);
    EXPECT_EQ(owner.played(), tiny);
}

}   // namespace
