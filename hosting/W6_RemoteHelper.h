// A helper process as the instances in it hold it. The instances of a synth played through an
// instance group (run_multiple_synths only, W6_DssiGroup.h) share one engine only inside one
// process: every separate instance of such a synth in the host process, whichever copy of the
// module made it, goes into one helper, found through its library's meeting record
// (W6_Meeting.h); they fall silent together and come back together. Every other synth gets a
// helper per instance, so that one instance's fault never silences a neighbour.
//
// Threads: [host] the meeting, leave; [host] or [timer] renew (an instance keeps its own
// set-up and restart apart; the members of a group renew their helper one at a time).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "hosting/W6_RemoteReport.h"
#include "hosting/W6_RemoteSession.h"

struct W6_RemoteGroupRecord;

class W6_RemoteHelper {
public:
    W6_RemoteHelper() = default;
    W6_RemoteHelper(const W6_RemoteHelper&) = delete;
    W6_RemoteHelper& operator=(const W6_RemoteHelper&) = delete;

    W6_RemoteSession session;

    // [host] An instance is done with the helper: the last one ends the process (asking it
    // first, until timeout) and frees this; the others leave it running. True for the last.
    bool leave(int64_t timeout);
    // Whether instances of a group share it.
    bool shared() const { return record != nullptr; }

    // [host] or [timer] Starts the program at path in place of process seen (the session's
    // generation an instance's slot was made in), unless a member of the group did so since:
    // that one is then the helper to rejoin. How the process it replaced ended goes to
    // endedFault. False when no new process answers.
    bool renew(uint32_t seen, const char* path);
    // [host] The first start; when the helper's process was started, W6_RemoteNow's clock.
    bool start(const char* path);
    int64_t startedAt() const { return started.load(std::memory_order_acquire); }

    // [any but audio] An instance found the process hung and is killing it: the members that
    // see it ended by SIGKILL are told it hung.
    void killHung();
    // How a process that ended by SIGKILL ended, as the members tell it.
    W6_RemoteFault faultOf(W6_HelperState state, int code) const;
    // [any but audio] How the process before the one now running ended (none before a renew).
    W6_RemoteFault endedFault() const { return ended.load(std::memory_order_acquire); }
    int endedCode() const { return endedDetail.load(std::memory_order_relaxed); }

private:
    friend class W6_RemoteMeeting;

    W6_RemoteGroupRecord* record = nullptr;   // the group's, while it is its helper
    uint32_t users = 1;                       // instances holding it; under the record's lock
    std::mutex renewing;
    std::atomic<int64_t> started{0};
    std::atomic<bool> hung{false};
    std::atomic<W6_RemoteFault> ended{W6_RemoteFault::none};
    std::atomic<int> endedDetail{0};
};

// [host] The record the instances of descriptor index in the library at path meet at, held
// while a new instance finds or makes its helper: two instances of a group made at once must
// not start two helpers. Without a record (the file cannot be looked at, no memory), every
// instance gets a helper of its own: within DSSI's rules, since each is then alone in its
// process, at the cost of an engine each.
class W6_RemoteMeeting {
public:
    W6_RemoteMeeting(const char* path, uint32_t index);
    ~W6_RemoteMeeting();
    W6_RemoteMeeting(const W6_RemoteMeeting&) = delete;
    W6_RemoteMeeting& operator=(const W6_RemoteMeeting&) = delete;

    // The group's helper when one is running, now held by the caller too (leave() it); else
    // null: the caller starts one of its own.
    W6_RemoteHelper* join();
    // The synth the caller's new helper loaded is played through a group: later instances join
    // that helper. Otherwise they need not wait for each other: solo().
    void offer(W6_RemoteHelper* helper);
    void solo();

private:
    W6_RemoteGroupRecord* record = nullptr;
    bool held = false;
};
