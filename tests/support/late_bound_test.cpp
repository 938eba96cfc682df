// Functions looked up at their first call reach what a direct call reaches, once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "support/W6_LateBound.h"

namespace {

namespace late {
W6_LATE_BOUND(getpid, -1)
}   // namespace late

TEST(LateBound, ReachesWhatADirectCallReachesAndKeepsIt) {
    std::atomic<void*> slot{nullptr};
    auto* found = W6_LateBound<decltype(::getpid)>(slot, "getpid");
    EXPECT_EQ(reinterpret_cast<void*>(found), reinterpret_cast<void*>(&::getpid));
    EXPECT_EQ(slot.load(), reinterpret_cast<void*>(&::getpid));
    EXPECT_EQ(late::getpid(), getpid());
}

TEST(LateBound, AFunctionTheProcessLacksIsNull) {
    std::atomic<void*> slot{nullptr};
    EXPECT_EQ(W6_LateBound<int()>(slot, "w6_no_such_function"), nullptr);
    EXPECT_EQ(slot.load(), nullptr);   // looked for again next time
}

}   // namespace
