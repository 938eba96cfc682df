/*
 * Drives one helper through its life: start spawns and greets it, request exchanges messages, end
 * says goodbye and reaps it. The exchange mutex keeps a request and its answer together and guards
 * against a restart in between. A failed exchange closes the channel, after which requests fail
 * until the next start.
 */
#include "hosting/W6_RemoteSession.h"

#include "hosting/W6_RemoteBlock.h"
#include "hosting/W6_RemoteProtocol.h"

W6_RemoteSession::~W6_RemoteSession() {
    end(W6_REMOTE_QUICK_TIMEOUT);
}

bool W6_RemoteSession::start(const char* path) {
    end(W6_REMOTE_QUICK_TIMEOUT);
    {
        // Held in a block of its own: request below takes the same mutex and would deadlock.
        std::lock_guard<std::mutex> one(exchange);
        started.fetch_add(1, std::memory_order_acq_rel);
        if (!helper.start(path, channel)) return false;
    }
    W6_RemoteMessage hello, answer;
    uint32_t protocol = 0, pid = 0;
    if (request(W6_REMOTE_HELLO, hello, answer, W6_REMOTE_QUICK_TIMEOUT) && answer.getU32(protocol) &&
        answer.getU32(pid) && protocol == W6_REMOTE_PROTOCOL && static_cast<pid_t>(pid) == helper.pid())
        return true;
    // With no time allowed, end skips the goodbye and kills a helper still running.
    end(0);
    return false;
}

bool W6_RemoteSession::request(uint32_t type, const W6_RemoteMessage& message, W6_RemoteMessage& answer,
                               int64_t timeout, int passFd, uint32_t expected) {
    std::lock_guard<std::mutex> one(exchange);
    // Compared under the lock that start counts under: a caller holding 1 after a restart made it
    // 2 sends nothing.
    if (!channel.open() || (expected != 0 && expected != started.load(std::memory_order_relaxed))) return false;
    // Counted from here, so waiting for another thread's exchange does not use up the timeout.
    const int64_t deadline = W6_RemoteNow() + timeout;
    const uint32_t sent = ++serial;
    uint32_t type2 = 0, serial2 = 0, status = W6_REMOTE_REFUSED;
    if (!channel.send(type, sent, message, passFd, deadline) ||
        !channel.receive(type2, serial2, answer, nullptr, deadline) || type2 != (type | W6_REMOTE_ANSWER) ||
        serial2 != sent || !answer.getU32(status)) {
        // Out of step for good: a late answer would be read as the next request's.
        channel.reset(-1);
        return false;
    }
    // A refusal is still an answer in step, so the channel stays open.
    return status == W6_REMOTE_OK;
}

bool W6_RemoteSession::working() {
    std::lock_guard<std::mutex> one(exchange);
    return channel.open() && helper.status().state == W6_HelperState::running;
}

W6_HelperStatus W6_RemoteSession::statusNow() {
    std::unique_lock<std::mutex> one(exchange, std::try_to_lock);
    if (!one.owns_lock()) return {W6_HelperState::running, 0};
    return helper.status();
}

W6_HelperStatus W6_RemoteSession::end(int64_t timeout) {
    // One deadline for both steps: a goodbye taking 0.5 of 2 seconds leaves 1.5 for the exit.
    const int64_t deadline = W6_RemoteNow() + timeout;
    W6_RemoteMessage bye, answer;
    if (timeout > 0 && channel.open() && helper.status().state == W6_HelperState::running)
        request(W6_REMOTE_END, bye, answer, timeout);
    std::lock_guard<std::mutex> one(exchange);
    channel.reset(-1);
    return helper.finish(deadline);
}
