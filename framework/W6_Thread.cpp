#include "framework/W6_Thread.h"

#include <cerrno>
#include <ctime>

W6_Thread::W6_Thread() : running(false), interval(-1), user(nullptr), thread{}, joinable(false) {}

W6_Thread::~W6_Thread() {
    stop();
}

void W6_Thread::onTick(void*) {}

bool W6_Thread::start(void* tickUser, int32_t milliseconds) {
    if (joinable) return false;
    user.store(tickUser, std::memory_order_relaxed);
    interval.store(milliseconds, std::memory_order_relaxed);
    running.store(true);
    if (pthread_create(&thread, nullptr, threadMain, this) != 0) {
        running.store(false);
        return false;
    }
    joinable = true;
    return true;
}

void W6_Thread::stop() {
    running.store(false);
    if (joinable) {
        pthread_join(thread, nullptr);
        joinable = false;
    }
}

void* W6_Thread::threadMain(void* argument) {
    if (argument == nullptr) return nullptr;
    auto* self = static_cast<W6_Thread*>(argument);
    if (self->interval.load(std::memory_order_relaxed) < 0) {
        self->onTick(self->user.load(std::memory_order_relaxed));
        return nullptr;
    }
    if (!self->running.load()) return nullptr;
    do {
        self->onTick(self->user.load(std::memory_order_relaxed));
        W6_Sleep(self->interval.load(std::memory_order_relaxed));
    } while (self->running.load());
    return nullptr;
}

W6_Clock::Stamp W6_Clock::now() {
    timeval time{};
    gettimeofday(&time, nullptr);
    return Stamp{static_cast<int32_t>(time.tv_sec), static_cast<int32_t>(time.tv_usec)};
}

W6_Clock::W6_Clock() {
    createdAt = now();
    startedAt = now();
    lastReading = startedAt;
}

void W6_Clock::start() {
    startedAt = now();
}

int32_t W6_Clock::secondsBetween(Stamp from, Stamp to) {
    return static_cast<int32_t>(static_cast<int64_t>(to.seconds) - from.seconds);
}

int32_t W6_Clock::millisecondsBetween(Stamp from, Stamp to) {
    const int64_t seconds = static_cast<int64_t>(to.seconds) - from.seconds;
    const int64_t micros = static_cast<int64_t>(to.microseconds) - from.microseconds;
    return static_cast<int32_t>(seconds * 1000 + micros / 1000);
}

int32_t W6_Clock::microsecondsBetween(Stamp from, Stamp to) {
    const int64_t seconds = static_cast<int64_t>(to.seconds) - from.seconds;
    const int64_t micros = static_cast<int64_t>(to.microseconds) - from.microseconds;
    return static_cast<int32_t>(seconds * 1000000 + micros);
}

int32_t W6_Clock::elapsedSeconds() {
    lastReading = now();
    return secondsBetween(startedAt, lastReading);
}

int32_t W6_Clock::elapsedMilliseconds() {
    lastReading = now();
    return millisecondsBetween(startedAt, lastReading);
}

int32_t W6_Clock::elapsedMicroseconds() {
    lastReading = now();
    return microsecondsBetween(startedAt, lastReading);
}

void W6_Sleep(int32_t milliseconds) {
    if (milliseconds <= 0) return;
    // Computed in 64 bits: long sleeps do not overflow a 32-bit microsecond count.
    const int64_t micros = static_cast<int64_t>(milliseconds) * 1000;
    timespec wait{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
