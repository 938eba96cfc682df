// The block's wake-and-answer between a caller and a helper thread on one mapping (the same
// protocol the two processes follow): every answered call carries its own outputs, a call
// left unanswered is late and never read, the caller never posts over a call still running,
// and a helper that writes nonsense into the block is never taken at its word.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "hosting/W6_RemoteBlock.h"

namespace {

constexpr int64_t kSecond = 1000000000;
const W6_RemoteShape kShape{256, 1, 2, 4, 1};

// Answers every call with outputs made of its inputs; holds a call while told to.
struct EchoHelper {
    explicit EchoHelper(W6_RemoteBlock& block) : block(block), thread([this] { loop(); }) {}
    ~EchoHelper() {
        quit = true;
        W6_RemoteAnswerer(&block).wake();
        thread.join();
    }
    void loop() {
        W6_RemoteAnswerer answerer(&block);
        while (!quit) {
            if (!answerer.wait(kSecond / 10)) continue;
            while (hold && !quit) std::this_thread::yield();
            W6_RemoteHeader& h = block.header();
            for (uint32_t i = 0; i < h.frames && i < kShape.maxFrames; ++i) {
                block.audioOutput(0)[i] = block.audioInput(0)[i] + static_cast<float>(h.numEvents);
                block.audioOutput(1)[i] = static_cast<float>(h.numChanges);
            }
            block.controlOutputs()[0] = static_cast<float>(h.frames);
            answerer.answer();
            answered.fetch_add(1);   // after the answer: a caller that saw it may post again
        }
    }
    W6_RemoteBlock& block;
    std::atomic<bool> quit{false};
    std::atomic<bool> hold{false};
    std::atomic<int> answered{0};
    std::thread thread;
};

// Every way a call ends, whichever way the caller waits: as begin sets it for the machine,
// asleep on the futex at once, spinning first for longer than any call here may wait (so
// that only the answer, a stop, nonsense or the deadline can end the spin).
constexpr int64_t kDefaultSpin = -1;
class RemoteBlockCall : public ::testing::TestWithParam<int64_t> {
protected:
    void begin(W6_RemoteCaller& caller, W6_RemoteBlock& block, int64_t hangNanoseconds) {
        caller.begin(&block, hangNanoseconds);
        if (GetParam() != kDefaultSpin) caller.setSpin(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(Waits, RemoteBlockCall, ::testing::Values(kDefaultSpin, 0, 7200 * kSecond),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                             return info.param == kDefaultSpin ? "DefaultSpin"
                                    : info.param == 0          ? "NoSpin"
                                                               : "SpinPastEveryDeadline";
                         });

TEST_P(RemoteBlockCall, EveryAnsweredCallCarriesItsOwnOutputs) {
    W6_RemoteBlock block;
    ASSERT_TRUE(block.create(kShape));
    W6_RemoteCaller caller;
    begin(caller, block, kSecond);
    EchoHelper helper(block);
    for (uint32_t n = 0; n < 2000; ++n) {
        ASSERT_TRUE(caller.ready());
        W6_RemoteHeader& h = block.header();
        h.frames = 1 + n % kShape.maxFrames;
        h.numEvents = n % 7;
        h.numChanges = n % 5;
        for (uint32_t i = 0; i < h.frames; ++i) block.audioInput(0)[i] = static_cast<float>(n + i);
        // Generous: a loaded machine or a sanitizer may hold the helper thread back.
        ASSERT_EQ(caller.call(W6_RemoteNow() + 30 * kSecond), W6_RemoteOutcome::answered) << n;
        ASSERT_EQ(block.controlOutputs()[0], static_cast<float>(h.frames)) << n;
        for (uint32_t i = 0; i < h.frames; ++i) {
            ASSERT_EQ(block.audioOutput(0)[i], static_cast<float>(n + i + n % 7)) << n << " " << i;
            ASSERT_EQ(block.audioOutput(1)[i], static_cast<float>(n % 5)) << n << " " << i;
        }
    }
    EXPECT_EQ(caller.missedTotal(), 0u);
}

TEST_P(RemoteBlockCall, ALateCallIsNeverPostedOverAndItsAnswerIsTakenLater) {
    W6_RemoteBlock block;
    ASSERT_TRUE(block.create(kShape));
    W6_RemoteCaller caller;
    begin(caller, block, 3600 * kSecond);
    EchoHelper helper(block);
    helper.hold = true;
    block.header().frames = 8;
    EXPECT_EQ(caller.call(W6_RemoteNow() + kSecond / 1000), W6_RemoteOutcome::late);
    // Still running: the block's inputs are the helper's until it answers.
    EXPECT_FALSE(caller.ready());
    EXPECT_EQ(caller.call(W6_RemoteNow()), W6_RemoteOutcome::busy);
    EXPECT_EQ(caller.missedInRow(), 3u);
    helper.hold = false;
    while (helper.answered.load() == 0) std::this_thread::yield();
    ASSERT_EQ(caller.call(W6_RemoteNow() + 30 * kSecond), W6_RemoteOutcome::answered);
    // Counted just after the answer: the late call and this one, and none posted between.
    while (helper.answered.load() < 2) std::this_thread::yield();
    EXPECT_EQ(helper.answered.load(), 2);
    EXPECT_EQ(caller.missedInRow(), 0u);
    EXPECT_EQ(caller.missedTotal(), 3u);
    EXPECT_FALSE(caller.hung());
}

TEST_P(RemoteBlockCall, CallsMissedForTheHangTimeStopTheCaller) {
    W6_RemoteBlock block;
    ASSERT_TRUE(block.create(kShape));
    W6_RemoteCaller caller;
    begin(caller, block, 0);                                          // the first miss is already the whole hang time
    EXPECT_EQ(caller.call(W6_RemoteNow()), W6_RemoteOutcome::late);   // nobody answers
    EXPECT_TRUE(caller.hung());
    EXPECT_FALSE(caller.ready());
    EXPECT_EQ(caller.call(W6_RemoteNow() + kSecond), W6_RemoteOutcome::stopped);
    // begin starts afresh, at the serial the block stands at.
    caller.begin(&block, 0);
    EXPECT_FALSE(caller.hung());
}

TEST_P(RemoteBlockCall, StopReleasesACallWaitingForAGoneHelper) {
    W6_RemoteBlock block;
    ASSERT_TRUE(block.create(kShape));
    W6_RemoteCaller caller;
    begin(caller, block, 3600 * kSecond);
    std::thread stopper([&] {
        while (block.header().posted.load() == 0) std::this_thread::yield();
        caller.stop();
    });
    // Without stop this would wait an hour, whether it comes before the wait begins or during it.
    EXPECT_EQ(caller.call(W6_RemoteNow() + 3600 * kSecond), W6_RemoteOutcome::late);
    stopper.join();
    EXPECT_TRUE(caller.stopped());
    EXPECT_EQ(caller.call(W6_RemoteNow() + kSecond), W6_RemoteOutcome::stopped);
}

TEST_P(RemoteBlockCall, AnAnswerWordTheCallerNeverPostedIsNoAnswer) {
    W6_RemoteBlock block;
    ASSERT_TRUE(block.create(kShape));
    W6_RemoteCaller caller;
    begin(caller, block, 3600 * kSecond);
    std::thread scribbler([&] {
        while (block.header().posted.load() == 0) std::this_thread::yield();
        block.header().done.store(12345);
        W6_FutexWake(block.header().done);
    });
    EXPECT_EQ(caller.call(W6_RemoteNow() + 30 * kSecond), W6_RemoteOutcome::late);
    scribbler.join();
    EXPECT_FALSE(caller.ready());
}

// A block the helper maps must be one it cannot be made to fault on, and of its own layout.
TEST(RemoteBlock, AttachRefusesBlocksThatCouldFaultTheMapper) {
    W6_RemoteBlock made;
    ASSERT_TRUE(made.create(kShape));
    W6_RemoteBlock attached;
    EXPECT_TRUE(attached.attach(made.fd(), kShape));
    attached.audioOutput(1)[kShape.maxFrames - 1] = 0.5f;
    EXPECT_EQ(made.audioOutput(1)[kShape.maxFrames - 1], 0.5f);
    // Sealed: the mapper's pages cannot be cut away under it.
    EXPECT_NE(ftruncate(made.fd(), 0), 0);

    W6_RemoteShape bigger = kShape;
    bigger.numAudioOutputs = 8;
    EXPECT_FALSE(attached.attach(made.fd(), bigger));

    const int loose = memfd_create("loose", MFD_CLOEXEC);
    ASSERT_GE(loose, 0);
    ASSERT_EQ(ftruncate(loose, static_cast<off_t>(W6_RemoteLayoutOf(kShape).total)), 0);
    EXPECT_FALSE(attached.attach(loose, kShape));   // can still shrink
    close(loose);

    W6_RemoteShape tooMany = kShape;
    tooMany.maxFrames = W6_REMOTE_MAX_FRAMES + 1;
    EXPECT_FALSE(made.create(tooMany));
    EXPECT_FALSE(attached.attach(-1, kShape));
}

}   // namespace
