// The request mailbox between a host thread and the audio thread, under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/W6_Requests.h"

namespace {

std::atomic<float> noValues[1];

// A host thread posts requests whose every value is its number while the audio thread takes
// them: each taken request is whole (no value of another one), and numbers only grow.
TEST(RequestsConcurrency, TakenRequestsAreWholeAndInOrder) {
    W6_Requests requests;
    constexpr int32_t posts = 20000;
    constexpr int32_t values = 64;
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int32_t n = 1; n <= posts; ++n) {
            W6_StateRequest& request = requests.hostSlot(noValues, 0);
            request.program = n;
            request.hasValues = true;
            for (int32_t k = 0; k < values; ++k) request.give(k, static_cast<float>(n));
            requests.post();
        }
        done.store(true, std::memory_order_release);
    });
    int32_t last = 0;
    uint32_t torn = 0;
    uint32_t taken = 0;
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        if (W6_StateRequest* request = requests.take()) {
            ++taken;
            if (request->program <= last) ++torn;
            last = request->program;
            for (int32_t k = 0; k < values; ++k)
                if (!request->gives(k) || request->values[k] != static_cast<float>(request->program)) ++torn;
        } else if (finished) {
            break;
        }
    }
    host.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(last, posts);   // the newest request is never lost
}

}   // namespace
