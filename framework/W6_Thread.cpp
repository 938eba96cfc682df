#include "framework/W6_Thread.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "support/W6_LateBound.h"

// Only a started timer calls these: a scan starts none.
namespace {
namespace late {
W6_LATE_BOUND(pthread_create, EAGAIN)
W6_LATE_BOUND(pthread_join, ESRCH)
W6_LATE_BOUND(pthread_cond_broadcast, EINVAL)
W6_LATE_BOUND(pthread_cond_wait, EINVAL)
W6_LATE_BOUND(pthread_cond_timedwait, EINVAL)
W6_LATE_BOUND(pthread_condattr_init, ENOMEM)
W6_LATE_BOUND(pthread_condattr_setclock, EINVAL)
W6_LATE_BOUND(pthread_cond_init, ENOMEM)
W6_LATE_BOUND(pthread_condattr_destroy, 0)
W6_LATE_BOUND(nanosleep, 0)   // as if slept: no caller loops on a failure
}   // namespace late
}   // namespace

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
    if (late::pthread_create(&thread, nullptr, threadMain, this) != 0) {
        running.store(false);
        return false;
    }
    joinable = true;
    return true;
}

void W6_Thread::stop() {
    running.store(false);
    if (joinable) {
        late::pthread_join(thread, nullptr);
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

namespace {

constexpr int64_t kNever = INT64_MAX;

// Every timer of this module image. Plain data with no destructor: nothing is torn down at
// exit while a worker may still wait on it.
struct TimerRegistry {
    pthread_mutex_t lock;
    pthread_cond_t changed;   // monotonic; made by the first start
    bool changedReady;
    W6_Timer* head;
    int32_t count;
    bool workerExists;
    pthread_t worker;
    // A worker serves while this is the value it was created with; the last stop moves it on.
    uint64_t generation;
};

TimerRegistry registry = {PTHREAD_MUTEX_INITIALIZER, {}, false, nullptr, 0, false, {}, 0};

int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t millisToNanos(int32_t milliseconds) {
    return static_cast<int64_t>(milliseconds) * 1000000;
}

// How late a tick may come so that timers due close together share one wake-up: an eighth
// of the interval, at most 2 ms.
int64_t slackNanos(int32_t milliseconds) {
    const int64_t eighth = millisToNanos(milliseconds) / 8;
    return eighth < 2000000 ? eighth : 2000000;
}

// [timer] Under the lock. The next due time after a tick that ended at `now`: one interval
// later, except that a periodic timer's first one moves (by less than an interval, once)
// onto the phase of another with the same interval, so many instances wake together.
void reschedule(W6_Timer* timer, int64_t now) {
    if (timer->interval < 0) {
        timer->dueNanos = kNever;
        return;
    }
    const int64_t period = millisToNanos(timer->interval);
    int64_t due = now + period;
    if (!timer->joined && period > 0) {
        timer->joined = true;
        for (W6_Timer* peer = registry.head; peer != nullptr; peer = peer->next) {
            if (peer == timer || !peer->joined || peer->stopping || peer->interval != timer->interval ||
                peer->dueNanos == kNever) {
                continue;
            }
            int64_t aligned = peer->dueNanos;
            if (aligned < due) aligned += (due - aligned + period - 1) / period * period;
            due = aligned;
            break;
        }
    }
    timer->dueNanos = due;
}

void* timerWorker(void* argument) {
    const auto mine = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(argument));
    pthread_mutex_lock(&registry.lock);
    while (registry.generation == mine) {
        const int64_t now = monotonicNanos();
        W6_Timer* due = nullptr;
        int64_t wake = kNever;
        for (W6_Timer* timer = registry.head; timer != nullptr; timer = timer->next) {
            if (timer->stopping || timer->busy || timer->dueNanos == kNever) continue;
            if (timer->dueNanos <= now && (due == nullptr || timer->dueNanos < due->dueNanos)) due = timer;
            const int64_t latest = timer->dueNanos + slackNanos(timer->interval);
            if (latest < wake) wake = latest;
        }
        if (due != nullptr) {
            // Marked busy, the timer stays listed and alive: its stop waits for this tick.
            due->busy = true;
            pthread_mutex_unlock(&registry.lock);
            due->onTick(due->user);
            pthread_mutex_lock(&registry.lock);
            due->busy = false;
            reschedule(due, monotonicNanos());
            if (due->stopping) late::pthread_cond_broadcast(&registry.changed);
            continue;
        }
        if (wake == kNever) {
            late::pthread_cond_wait(&registry.changed, &registry.lock);
        } else if (wake > now) {
            const timespec until{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
            late::pthread_cond_timedwait(&registry.changed, &registry.lock, &until);
        }
    }
    pthread_mutex_unlock(&registry.lock);
    return nullptr;
}

bool makeMonotonicCondition() {
    pthread_condattr_t attributes;
    if (late::pthread_condattr_init(&attributes) != 0) return false;
    const bool made = late::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      late::pthread_cond_init(&registry.changed, &attributes) == 0;
    late::pthread_condattr_destroy(&attributes);
    return made;
}

}   // namespace

W6_Timer::W6_Timer()
    : user(nullptr),
      interval(-1),
      dueNanos(kNever),
      listed(false),
      busy(false),
      stopping(false),
      joined(false),
      next(nullptr) {}

W6_Timer::~W6_Timer() {
    stop();
}

void W6_Timer::onTick(void*) {}

bool W6_Timer::start(void* tickUser, int32_t milliseconds) {
    pthread_mutex_lock(&registry.lock);
    if (!registry.changedReady) registry.changedReady = makeMonotonicCondition();
    if (listed || !registry.changedReady) {
        pthread_mutex_unlock(&registry.lock);
        return false;
    }
    if (!registry.workerExists) {
        // A worker that cannot be created leaves nothing listed: a later start tries again.
        void* generation = reinterpret_cast<void*>(static_cast<uintptr_t>(registry.generation));
        if (late::pthread_create(&registry.worker, nullptr, timerWorker, generation) != 0) {
            pthread_mutex_unlock(&registry.lock);
            return false;
        }
        registry.workerExists = true;
    }
    user = tickUser;
    interval = milliseconds;
    dueNanos = monotonicNanos();
    busy = false;
    stopping = false;
    joined = false;
    next = registry.head;
    registry.head = this;
    listed = true;
    registry.count++;
    late::pthread_cond_broadcast(&registry.changed);
    pthread_mutex_unlock(&registry.lock);
    return true;
}

void W6_Timer::stop() {
    pthread_mutex_lock(&registry.lock);
    if (!listed) {
        pthread_mutex_unlock(&registry.lock);
        return;
    }
    // Only this timer's own tick is waited for; the worker takes no new one for it.
    stopping = true;
    while (busy) late::pthread_cond_wait(&registry.changed, &registry.lock);
    for (W6_Timer** link = &registry.head; *link != nullptr; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
    next = nullptr;
    listed = false;
    registry.count--;
    bool join = false;
    pthread_t worker{};
    if (registry.count == 0 && registry.workerExists) {
        // The last timer: the worker ends, idle (no timer is left to tick), before the module
        // can be unloaded. A start meanwhile makes a new one.
        worker = registry.worker;
        join = true;
        registry.workerExists = false;
        registry.generation++;
        late::pthread_cond_broadcast(&registry.changed);
    }
    pthread_mutex_unlock(&registry.lock);
    if (join) late::pthread_join(worker, nullptr);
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
    while (late::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
