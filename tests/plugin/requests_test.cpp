// The request mailbox on its own: a host thread's program and state requests reach the
// audio thread whole, the newest one wins, and one held back while the library lock was
// taken is still applied at the next block.
#include <gtest/gtest.h>

#include <atomic>

#include "plugin/W6_Requests.h"

namespace {

std::atomic<float> noValues[1];

W6_StateRequest& postProgram(W6_Requests& requests, int32_t program) {
    W6_StateRequest& request = requests.hostSlot(noValues, 0);
    request.program = program;
    requests.post();
    return request;
}

TEST(Requests, NewestPostedRequestIsTakenOnce) {
    W6_Requests requests;
    EXPECT_FALSE(requests.waiting());
    EXPECT_EQ(requests.take(), nullptr);
    postProgram(requests, 3);
    postProgram(requests, 5);   // before the audio thread looked: replaces 3
    EXPECT_TRUE(requests.waiting());
    W6_StateRequest* taken = requests.take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->program, 5);
    EXPECT_EQ(requests.take(), nullptr);
    EXPECT_FALSE(requests.waiting());
}

TEST(Requests, HostSlotIsEmptiedAndRecordsWhatTheHostHeld) {
    W6_Requests requests;
    std::atomic<float> values[3] = {0.25f, 0.5f, 1.0f};
    W6_StateRequest& first = requests.hostSlot(values, 3);
    first.hasValues = true;
    first.give(1, 0.75f);
    first.give(70, 0.1f);   // past the first word of the bit set
    EXPECT_TRUE(first.gives(1));
    EXPECT_TRUE(first.gives(70));
    EXPECT_FALSE(first.gives(0));
    // A slot handed out again (the request was not posted) starts empty.
    W6_StateRequest& again = requests.hostSlot(values, 3);
    EXPECT_EQ(again.program, -1);
    EXPECT_FALSE(again.hasValues);
    EXPECT_FALSE(again.gives(1));
    EXPECT_FALSE(again.gives(70));
    EXPECT_EQ(again.seen[2], std::bit_cast<uint32_t>(1.0f));
}

TEST(Requests, RequestHeldWhileLockedIsAppliedLaterUnlessANewerComes) {
    W6_Requests requests;
    postProgram(requests, 1);
    requests.hold();   // the block found the library lock taken
    EXPECT_TRUE(requests.held());
    EXPECT_TRUE(requests.waiting());
    W6_StateRequest* taken = requests.take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->program, 1);
    EXPECT_FALSE(requests.held());

    postProgram(requests, 2);
    requests.hold();
    postProgram(requests, 4);   // a newer one while 2 was held
    taken = requests.take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->program, 4);
    EXPECT_EQ(requests.take(), nullptr);
}

TEST(Requests, HeldMidiProgramAndUnresolvedProgramAreTakenOnce) {
    W6_Requests requests;
    EXPECT_EQ(requests.takeHeldProgram(), -1);
    requests.holdProgram(7);
    EXPECT_TRUE(requests.held());
    EXPECT_TRUE(requests.waiting());
    EXPECT_EQ(requests.takeHeldProgram(), 7);
    EXPECT_EQ(requests.takeHeldProgram(), -1);
    EXPECT_FALSE(requests.held());

    EXPECT_EQ(requests.takeUnresolved(), -1);
    requests.setUnresolved(int64_t{2} << 32 | 9);
    EXPECT_EQ(requests.takeUnresolved(), int64_t{2} << 32 | 9);
    EXPECT_EQ(requests.takeUnresolved(), -1);
}

}   // namespace
