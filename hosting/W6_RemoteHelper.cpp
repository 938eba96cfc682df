#include "hosting/W6_RemoteHelper.h"

#include <signal.h>

#include <cstdio>

#include "hosting/W6_Meeting.h"
#include "hosting/W6_RemoteBlock.h"
#include "hosting/W6_RemoteProtocol.h"

// In the meeting's storage, which is zero-filled when made: a zero pthread_mutex_t is glibc's
// PTHREAD_MUTEX_INITIALIZER. Every copy of the module reads and writes it under its lock.
struct W6_RemoteGroupRecord {
    pthread_mutex_t lock;
    W6_RemoteHelper* helper;   // the group's helper while any instance holds it
    uint32_t solo;             // the synth was found played without a group
};

bool W6_RemoteHelper::leave(int64_t timeout) {
    bool last = true;
    if (record != nullptr) {
        pthread_mutex_lock(&record->lock);
        last = --users == 0;
        if (last && record->helper == this) record->helper = nullptr;
        pthread_mutex_unlock(&record->lock);
    }
    if (!last) return false;
    session.end(timeout);
    delete this;
    return true;
}

bool W6_RemoteHelper::start(const char* path) {
    hung.store(false, std::memory_order_release);
    started.store(W6_RemoteNow(), std::memory_order_release);
    return session.start(path);
}

bool W6_RemoteHelper::renew(uint32_t seen, const char* path) {
    std::lock_guard<std::mutex> one(renewing);
    // Another member was first: its process is the one to rejoin, whether it came up or not.
    if (session.generation() != seen) return session.statusNow().state == W6_HelperState::running;
    // A member whose own set-up failed asks for a restart of a helper that plays on for the others.
    if (!hung.load(std::memory_order_acquire) && session.working()) return true;
    const W6_HelperStatus how = session.end(0);
    endedDetail.store(how.code, std::memory_order_relaxed);
    ended.store(faultOf(how.state, how.code), std::memory_order_release);
    return start(path);
}

void W6_RemoteHelper::killHung() {
    hung.store(true, std::memory_order_release);
    session.process().kill();
}

W6_RemoteFault W6_RemoteHelper::faultOf(W6_HelperState state, int code) const {
    switch (state) {
    case W6_HelperState::signalled:
        return code == SIGKILL && hung.load(std::memory_order_acquire) ? W6_RemoteFault::hung
                                                                       : W6_RemoteFault::signalled;
    case W6_HelperState::exited:
        return W6_RemoteFault::exited;
    case W6_HelperState::gone:
        return W6_RemoteFault::gone;
    default:
        return W6_RemoteFault::none;
    }
}

W6_RemoteMeeting::W6_RemoteMeeting(const char* path, uint32_t index) {
    // The helper's own layout in the name: copies of other builds keep to their own helpers.
    char label[64];
    snprintf(label, sizeof label, "\x1fw6 separate %u %zu %u", W6_REMOTE_PROTOCOL, sizeof(W6_RemoteHelper), index);
    record = static_cast<W6_RemoteGroupRecord*>(W6_MeetPlugin(W6_MeetLibrary(path), label, sizeof *record));
    if (record == nullptr) return;
    pthread_mutex_lock(&record->lock);
    held = true;
    if (record->solo != 0) {
        pthread_mutex_unlock(&record->lock);
        held = false;
    }
}

W6_RemoteMeeting::~W6_RemoteMeeting() {
    if (held) pthread_mutex_unlock(&record->lock);
}

W6_RemoteHelper* W6_RemoteMeeting::join() {
    if (!held || record->helper == nullptr) return nullptr;
    ++record->helper->users;
    return record->helper;
}

void W6_RemoteMeeting::offer(W6_RemoteHelper* helper) {
    if (!held || record->helper != nullptr) return;
    helper->record = record;
    record->helper = helper;
}

void W6_RemoteMeeting::solo() {
    if (held) record->solo = 1;
}
