// The module's side of one helper process: the process, its set-up channel and the
// request/answer exchange over it. A request that gets no answer by its time-out, or an
// answer out of step, leaves the session broken (the channel closed): the helper is then
// ended, and a new session is the only way on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "hosting/W6_RemoteChannel.h"
#include "hosting/W6_RemoteProcess.h"

// Time-outs of the set-up channel: a request a synth carries out (instantiate, configure, the
// program list: a soundfont load takes seconds), and one the helper answers by itself.
constexpr int64_t W6_REMOTE_SYNTH_TIMEOUT = 20 * int64_t{1000000000};
constexpr int64_t W6_REMOTE_QUICK_TIMEOUT = 2 * int64_t{1000000000};

class W6_RemoteSession {
public:
    W6_RemoteSession() = default;
    ~W6_RemoteSession();
    W6_RemoteSession(const W6_RemoteSession&) = delete;
    W6_RemoteSession& operator=(const W6_RemoteSession&) = delete;

    // [host] Starts the helper at path and greets it; false (nothing left running) when it
    // cannot be started or does not answer as a helper of this build.
    bool start(const char* path);
    // [host] One request and its answer, within timeout nanoseconds. True only for an answer
    // that says W6_REMOTE_OK; the answer's fields then follow its status. Host threads may
    // call it together: one exchange at a time.
    // expected, when not 0: the process the caller's slot lives in (generation()); a request
    // meant for an earlier one is not sent (false) and leaves the session as it is.
    bool request(uint32_t type, const W6_RemoteMessage& message, W6_RemoteMessage& answer, int64_t timeout,
                 int passFd = -1, uint32_t expected = 0);
    // [any] Which process the session holds: a new number at each start, so that instances
    // sharing the session never send what was meant for an earlier process to a later one.
    uint32_t generation() const { return started.load(std::memory_order_acquire); }
    // [host] Asks the helper to end, waits until timeout for it to go, kills it past that and
    // reaps it. How it ended.
    W6_HelperStatus end(int64_t timeout);
    // [any but audio] Whether the helper lives and the channel is in step.
    bool working();
    // [any but audio] How the helper is, without waiting: running while a request is being
    // exchanged (a set-up call may take seconds; the next look tells).
    W6_HelperStatus statusNow();
    W6_RemoteProcess& process() { return helper; }

private:
    std::mutex exchange;
    W6_RemoteProcess helper;
    W6_RemoteChannel channel;
    uint32_t serial = 0;
    std::atomic<uint32_t> started{0};
};
