// The helper process against the fault fixtures (tests/fixtures/separate/w6fx_faults.cpp),
// driven as the module drives it: a healthy synth plays in it bit for bit as in this process;
// every fault ends in a helper that is gone (or, hung, killed) with what ended it known, calls
// that return by their deadline, and a neighbour helper that plays on; the helper gets no
// descriptor of ours, ends when its host process ends, and is reaped.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosting/W6_Dssi.h"
#include "hosting/W6_RemoteBlock.h"
#include "hosting/W6_RemoteProcess.h"
#include "hosting/W6_RemoteProtocol.h"
#include "hosting/W6_RemoteSession.h"
#include "tests/fixtures/separate/w6fx_faults.h"

namespace {

// Helper takes one helper process through start, load, instantiate, giveBlock and activate, in
// that order, since each step builds on the one before. Set-up requests travel as messages through
// the session, while audio calls go through a shared block that run() fills, posts with a deadline
// and reads back. The fault tests choose a fixture by descriptor index, set off its failure and
// compare the process status with the expected ending. Other tests compare the output with W6_Dssi
// hosting the same synth in this process, or look at processes and descriptors through the kernel.
constexpr int64_t kMillisecond = 1000000;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrames = 64;
using namespace w6fx;
using Fixture = Fault;

// One helper with one slot, as the module would set it up.
struct Helper {
    W6_RemoteSession session;
    uint32_t slot = 0;
    W6_RemoteDescription description;
    std::vector<int32_t> controllers;
    W6_RemoteBlock block;
    // Given the address of block in giveBlock(), so a Helper must stay where it is after that;
    // declared after block, it is destroyed before it.
    W6_RemoteCaller caller;

    bool start() { return session.start(W6_TEST_HELPER); }
    // The answer is read in sequence: the slot number first, then the description behind it. True
    // means that a description arrived, not that a synth was found: index 99 also returns true,
    // with the descriptor reported missing.
    bool load(uint32_t index) {
        W6_RemoteMessage m;
        m.putText(W6_TEST_FAULTS);
        m.putU32(index);
        return session.request(W6_REMOTE_LOAD, m, description.text, W6_REMOTE_SYNTH_TIMEOUT) &&
               description.text.getU32(slot) && W6_RemoteReadDescription(description);
    }
    // Starts a request that needs more than the slot number; the caller appends the rest, and the
    // order must match what the helper reads.
    W6_RemoteMessage onSlot() {
        W6_RemoteMessage m;
        m.putU32(slot);
        return m;
    }
    bool ask(uint32_t type, W6_RemoteMessage& answer) {
        W6_RemoteMessage m;
        m.putU32(slot);
        return session.request(type, m, answer, W6_REMOTE_SYNTH_TIMEOUT);
    }
    // The answer carries no count, so controllers are read until getI32 finds no more. HEALTHY
    // yields two, one for each control input.
    bool instantiate() {
        W6_RemoteMessage m, answer;
        m.putU32(slot);
        m.putU32(kRate);
        if (!session.request(W6_REMOTE_INSTANTIATE, m, answer, W6_REMOTE_SYNTH_TIMEOUT)) return false;
        controllers.clear();
        int32_t c;
        while (answer.getI32(c)) controllers.push_back(c);
        return true;
    }
    bool giveBlock() {
        // 64 frames, no audio input, one audio output, two control inputs and one control output,
        // as the fixture's four ports require.
        const W6_RemoteShape shape{kFrames, 0, 1, 2, 1};
        if (!block.create(shape)) return false;
        W6_RemoteMessage m, answer;
        m.putU32(slot);
        for (uint32_t v : {shape.maxFrames, shape.numAudioInputs, shape.numAudioOutputs, shape.numControlInputs,
                           shape.numControlOutputs})
            m.putU32(v);
        // The descriptor goes along with the sizes, so that both processes map the same memory and
        // lay it out alike.
        if (!session.request(W6_REMOTE_BLOCK, m, answer, W6_REMOTE_QUICK_TIMEOUT, block.fd())) return false;
        // The 0 is the hang time: a caller that has missed a deadline counts as hung without
        // further waiting.
        caller.begin(&block, 0);
        return true;
    }
    bool activate() {
        W6_RemoteMessage m, answer;
        m.putU32(slot);
        m.putU32(kFrames);
        return session.request(W6_REMOTE_ACTIVATE, m, answer, W6_REMOTE_SYNTH_TIMEOUT);
    }
    // Stops at the first step that fails, so no later request is sent to a helper that is not
    // ready for it.
    bool playing(uint32_t index) { return start() && load(index) && instantiate() && giveBlock() && activate(); }
    // One call: changes, a note-on at noteAt (none past the call), a program to select.
    W6_RemoteOutcome run(std::vector<W6_RemoteChange> changes, uint32_t noteAt = kFrames,
                         int64_t program = W6_REMOTE_NO_PROGRAM, int64_t wait = 10 * kSecond) {
        // When the caller is not ready the helper may still be using the block, so nothing is
        // written to it. A deadline of now only fetches the outcome, without waiting.
        if (!caller.ready()) return caller.call(W6_RemoteNow());
        W6_RemoteHeader& h = block.header();
        h.frames = kFrames;
        h.numChanges = static_cast<uint32_t>(changes.size());
        for (size_t k = 0; k < changes.size(); ++k) block.changes()[k] = changes[k];
        h.numEvents = 0;
        if (noteAt < kFrames) {
            // The event slots are reused from call to call, so the old contents are cleared before
            // the fields are set.
            snd_seq_event_t& e = block.events()[h.numEvents++];
            e = {};
            e.type = SND_SEQ_EVENT_NOTEON;
            // The tick holds a frame offset within this call, as DSSI wants it, not a musical
            // time.
            e.time.tick = noteAt;
            e.data.note.note = 60;
            e.data.note.velocity = 100;
        }
        h.program = program;
        // The deadline is an absolute time, taken after the block is filled, so the whole wait
        // belongs to the helper.
        const int64_t deadline = W6_RemoteNow() + wait;
        const W6_RemoteOutcome outcome = caller.call(deadline);
        // The one timing bound held: the host's thread comes back by the deadline (and a
        // loaded machine's scheduling).
        EXPECT_LT(W6_RemoteNow(), deadline + 2 * kSecond);
        return outcome;
    }
    // Waits (bounded) for the helper to end by itself; its status.
    W6_HelperStatus ended() {
        const int handle = session.process().handle();
        if (handle >= 0) {
            // A process handle becomes readable when the process ends. The wait is at most 20
            // seconds, and the status afterwards may still be running.
            pollfd gone{handle, POLLIN, 0};
            poll(&gone, 1, 20000);
        }
        const W6_HelperStatus status = session.process().status();
        // Stopping the caller makes later run() calls return stopped; it is left alone while the
        // helper still runs.
        if (status.state != W6_HelperState::running) caller.stop();
        return status;
    }
};

// Reads the last of the 64 frames, index 63, where a level set for the call must be in force. The
// tests use values such as 0.25 and 0.5, which a float holds exactly, so they can compare for
// equality.
float played(const Helper& helper) {
    return helper.block.audioOutput(0)[kFrames - 1];
}

TEST(Helper, DescribesAndPlaysAHealthySynthAsThisProcessDoes) {
    Helper remote;
    ASSERT_TRUE(remote.playing(HEALTHY));
    const W6_RemoteDescription& d = remote.description;
    EXPECT_EQ(d.missing, W6_RemoteMissing::none);
    EXPECT_TRUE(d.playable);
    EXPECT_FALSE(d.grouped);
    EXPECT_STREQ(d.label, "healthy");
    EXPECT_EQ(d.uniqueId, 7700u);
    ASSERT_EQ(d.numPorts, 4u);
    EXPECT_STREQ(d.ports[2].name, "After");
    EXPECT_EQ(d.ports[2].flags, W6_PORT_CONTROL | W6_PORT_INPUT | W6_PORT_INTEGER);
    EXPECT_EQ(d.ports[1].defaultValue, 0.5f);
    EXPECT_EQ(d.ports[2].defaultValue, 100.0f);
    EXPECT_EQ(d.ports[2].upperBound, 1000.0f);
    EXPECT_EQ(remote.controllers, (std::vector<int32_t>{DSSI_CC(7), DSSI_NONE}));
    EXPECT_TRUE(d.calls & W6_REMOTE_CALL_RUN_SYNTH);
    EXPECT_FALSE(d.calls & W6_REMOTE_CALL_RUN_MULTIPLE);

    // The same calls in this process, through the same hosting code.
    W6_Dssi local;
    ASSERT_TRUE(local.load(W6_TEST_FAULTS));
    ASSERT_TRUE(local.selectDescriptor(HEALTHY));
    local.readPorts();
    local.instantiate(kRate);
    // The local controls start at the defaults the description gave, 0.5 and 100, so both copies
    // begin in the same state.
    float controls[2] = {0.5f, 100.0f}, calls = 0, out[kFrames];
    local.connectPort(0, out);
    local.connectPort(1, &controls[LEVEL]);
    local.connectPort(2, &controls[AFTER]);
    local.connectPort(3, &calls);
    local.activate();
    const float levels[] = {0.5f, 0.125f, 0.9f, 0.3f};
    for (uint32_t n = 0; n < 4; ++n) {
        // Calls 1 and 2 carry a note at frames 10 and 20; calls 0 and 3 get 64, which lies past
        // the block and means no note.
        const uint32_t noteAt = n == 1 || n == 2 ? 10 * n : kFrames;
        ASSERT_EQ(remote.run({{LEVEL, levels[n]}}, noteAt), W6_RemoteOutcome::answered) << n;
        // The remote copy gets the level as a change in the block, the local one by a write to its
        // connected control; both happen before the piece runs.
        controls[LEVEL] = levels[n];
        snd_seq_event_t note{};
        note.type = SND_SEQ_EVENT_NOTEON;
        note.time.tick = noteAt;
        note.data.note.note = 60;
        note.data.note.velocity = 100;
        local.numMidiEvents = 0;
        if (noteAt < kFrames) local.midiEvents[local.numMidiEvents++] = note;
        local.runPiece(kFrames);
        // Compared as bytes: even a rounding difference between the two paths must fail.
        EXPECT_EQ(memcmp(out, remote.block.audioOutput(0), sizeof out), 0) << n;
        EXPECT_EQ(remote.block.controlOutputs()[0], calls) << n;
    }
    local.cleanup();
    local.unload();
}

TEST(Helper, AnswersTheSetUpRequestsOfItsSynth) {
    Helper remote;
    ASSERT_TRUE(remote.playing(HEALTHY));
    W6_RemoteMessage m = remote.onSlot(), answer;
    m.putText("say");
    m.putText("hello");
    const char* said = nullptr;
    ASSERT_TRUE(remote.session.request(W6_REMOTE_CONFIGURE, m, answer, W6_REMOTE_SYNTH_TIMEOUT));
    ASSERT_TRUE(answer.getText(said));
    EXPECT_STREQ(said, "said hello");
    // A new message, because m still holds the first key and value and further text would be
    // appended to them.
    W6_RemoteMessage other = remote.onSlot();
    other.putText("other");
    other.putText("x");
    ASSERT_TRUE(remote.session.request(W6_REMOTE_CONFIGURE, other, answer, W6_REMOTE_SYNTH_TIMEOUT));
    ASSERT_TRUE(answer.getText(said));
    // A synth that answers nothing must come through as null, which is distinct from an empty
    // text.
    EXPECT_EQ(said, nullptr);

    ASSERT_TRUE(remote.ask(W6_REMOTE_PROGRAMS, answer));
    // Bank and number start at 9, so the zeros expected below can only have come from the answer.
    uint32_t count = 0, bank = 9, number = 9;
    const char* name = nullptr;
    ASSERT_TRUE(answer.getU32(count));
    ASSERT_EQ(count, 2u);
    ASSERT_TRUE(answer.getU32(bank) && answer.getU32(number) && answer.getText(name));
    EXPECT_EQ(bank, 0u);
    EXPECT_EQ(number, 0u);
    EXPECT_STREQ(name, "Soft");

    W6_RemoteMessage select = remote.onSlot();
    select.putU32(0);
    select.putU32(1);
    float level = 0;
    ASSERT_TRUE(remote.session.request(W6_REMOTE_SELECT, select, answer, W6_REMOTE_SYNTH_TIMEOUT));
    // The first value in the answer is LEVEL as program 1 left it, 0.75; the selection below moves
    // it to 0.25.
    ASSERT_TRUE(answer.getF32(level));
    EXPECT_EQ(level, 0.75f);

    // A selection with a call: the values it wrote come back with the answer.
    ASSERT_EQ(remote.run({}, kFrames, 0), W6_RemoteOutcome::answered);
    EXPECT_EQ(remote.block.header().programSelected, 1u);
    EXPECT_EQ(remote.block.controlsBack()[LEVEL], 0.25f);
    EXPECT_EQ(played(remote), 0.25f);
    // A call without a program must clear the flag, or the host would take old values for newly
    // written ones.
    ASSERT_EQ(remote.run({}), W6_RemoteOutcome::answered);
    EXPECT_EQ(remote.block.header().programSelected, 0u);

    // Requests the helper cannot carry out are refused, and it goes on answering.
    W6_RemoteMessage none;
    // A slot number past the limit, then an unknown request type. Both return false as a lost
    // helper would, so working() is what tells a refusal from a dead session.
    none.putU32(W6_REMOTE_MAX_SLOTS + 3);
    EXPECT_FALSE(remote.session.request(W6_REMOTE_ACTIVATE, none, answer, W6_REMOTE_QUICK_TIMEOUT));
    EXPECT_FALSE(remote.session.request(999, none, answer, W6_REMOTE_QUICK_TIMEOUT));
    EXPECT_TRUE(remote.session.working());
    EXPECT_EQ(remote.session.end(W6_REMOTE_QUICK_TIMEOUT).state, W6_HelperState::exited);
}

struct RunFault {
    Fixture fixture;
    const char* what;
    W6_HelperState state;
    int code;
    int64_t program;   // selected with the failing call
};

// SEGV_PROGRAM alone needs a program with the failing call, since its fault sits in
// select_program. The code 0 of HANG_RUN is not compared: that row expects a helper that still
// runs until the test kills it.
const RunFault runFaults[] = {
    {SEGV_RUN, "invalid write in run_synth", W6_HelperState::signalled, SIGSEGV, W6_REMOTE_NO_PROGRAM},
    {ABORT_RUN, "abort() in run_synth", W6_HelperState::signalled, SIGABRT, W6_REMOTE_NO_PROGRAM},
    {EXIT_RUN, "_exit(7) in run_synth", W6_HelperState::exited, 7, W6_REMOTE_NO_PROGRAM},
    {KILL_RUN, "SIGKILL to itself in run_synth", W6_HelperState::signalled, SIGKILL, W6_REMOTE_NO_PROGRAM},
    {SEGV_PROGRAM, "invalid write in select_program", W6_HelperState::signalled, SIGSEGV, 1},
    {HANG_RUN, "run_synth never returns", W6_HelperState::running, 0, W6_REMOTE_NO_PROGRAM},
};

TEST(Helper, AFaultWhilePlayingEndsThatHelperAloneWithinTheDeadline) {
    // Started once and kept through all the cases, so damage from any one of the faults would show
    // in its next call.
    Helper neighbour;
    ASSERT_TRUE(neighbour.playing(HEALTHY));
    for (const RunFault& c : runFaults) {
        SCOPED_TRACE(c.what);
        Helper remote;
        ASSERT_TRUE(remote.playing(c.fixture));
        // AFTER is the number of calls the fixture survives: with 2, this call and the next are
        // answered and the third fails. The change is sent once and stays in force.
        ASSERT_EQ(remote.run({{AFTER, 2}}), W6_RemoteOutcome::answered);
        ASSERT_EQ(remote.run({}), W6_RemoteOutcome::answered);
        EXPECT_EQ(played(remote), 0.5f);
        // A crash and a hang look the same from here: the 50 ms pass without an answer. Only the
        // process status tells which it was.
        EXPECT_EQ(remote.run({}, kFrames, c.program, 50 * kMillisecond), W6_RemoteOutcome::late);
        if (c.state == W6_HelperState::running) {
            // Hung: every later call comes back at once, never posted; the caller calls it hung
            // (its hang time is 0 here), and killing it is the module's to do.
            EXPECT_EQ(remote.run({}), W6_RemoteOutcome::stopped);
            EXPECT_TRUE(remote.caller.hung());
            EXPECT_EQ(remote.session.process().status().state, W6_HelperState::running);
            remote.session.process().kill();
            const W6_HelperStatus killed = remote.ended();
            EXPECT_EQ(killed.state, W6_HelperState::signalled);
            EXPECT_EQ(killed.code, SIGKILL);
        } else {
            const W6_HelperStatus status = remote.ended();
            EXPECT_EQ(status.state, c.state);
            EXPECT_EQ(status.code, c.code);
            // ended() has stopped the caller, so this call returns without posting anything to the
            // dead helper.
            EXPECT_EQ(remote.run({}), W6_RemoteOutcome::stopped);
        }
        // Its set-up channel tells the same: no answer, never a wait past the time-out.
        W6_RemoteMessage answer;
        EXPECT_FALSE(remote.ask(W6_REMOTE_DEACTIVATE, answer));
        EXPECT_FALSE(remote.session.working());
        // Sent after the other helper is gone, with a new level, so the answer cannot be left over
        // from an earlier call.
        ASSERT_EQ(neighbour.run({{LEVEL, 0.25f}}), W6_RemoteOutcome::answered);
        EXPECT_EQ(played(neighbour), 0.25f);
    }
}

struct SetUpFault {
    Fixture fixture;
    const char* what;
    uint32_t request;
};

// No block is given to these helpers, because the faults strike in requests, before any audio
// call. Each case sends just what its request needs to reach the faulty function.
TEST(Helper, AFaultInASetUpCallFailsTheRequestAndEndsTheHelper) {
    const SetUpFault cases[] = {
        {SEGV_INSTANTIATE, "instantiate", W6_REMOTE_INSTANTIATE},
        {SEGV_CONFIGURE, "configure", W6_REMOTE_CONFIGURE},
        {SEGV_PROGRAMS, "get_program", W6_REMOTE_PROGRAMS},
        {SEGV_PROGRAM, "select_program", W6_REMOTE_SELECT},
    };
    for (const SetUpFault& c : cases) {
        SCOPED_TRACE(c.what);
        Helper remote;
        ASSERT_TRUE(remote.start());
        ASSERT_TRUE(remote.load(c.fixture));
        W6_RemoteMessage m = remote.onSlot(), answer;
        if (c.request == W6_REMOTE_INSTANTIATE) m.putU32(kRate);
        // The other three faults lie in calls on an existing instance, so that has to be made
        // first and must succeed.
        if (c.request != W6_REMOTE_INSTANTIATE) {
            ASSERT_TRUE(remote.instantiate());
        }
        if (c.request == W6_REMOTE_CONFIGURE) {
            m.putText("crash");
            m.putText("1");
        }
        if (c.request == W6_REMOTE_SELECT) {
            m.putU32(0);
            m.putU32(1);
        }
        // A refused request would return false as well; the signal checked below shows that the
        // helper really crashed.
        EXPECT_FALSE(remote.session.request(c.request, m, answer, W6_REMOTE_SYNTH_TIMEOUT));
        const W6_HelperStatus status = remote.ended();
        EXPECT_EQ(status.state, W6_HelperState::signalled);
        EXPECT_EQ(status.code, SIGSEGV);
    }
}

TEST(Helper, ALibraryThatIsNoSynthIsDescribedAsMissing) {
    Helper remote;
    ASSERT_TRUE(remote.start());
    W6_RemoteMessage m;
    m.putText("/nonexistent/synth.so");
    m.putU32(0);
    // Written out because load() always names the fixture library. The request itself succeeds
    // even so: the missing file is reported in the description, and a slot is still handed out.
    ASSERT_TRUE(remote.session.request(W6_REMOTE_LOAD, m, remote.description.text, W6_REMOTE_SYNTH_TIMEOUT));
    ASSERT_TRUE(remote.description.text.getU32(remote.slot));
    ASSERT_TRUE(W6_RemoteReadDescription(remote.description));
    EXPECT_EQ(remote.description.missing, W6_RemoteMissing::library);
    EXPECT_EQ(remote.description.failure, W6_LoadFailure::missing);
    // load() overwrites slot, so the release below names the slot of this second load.
    ASSERT_TRUE(remote.load(99));
    EXPECT_EQ(remote.description.missing, W6_RemoteMissing::descriptor);
    W6_RemoteMessage answer;
    // A slot without a synth must still be releasable, and the helper must go on working
    // afterwards.
    EXPECT_TRUE(remote.ask(W6_REMOTE_RELEASE, answer));
    EXPECT_TRUE(remote.session.working());
}

// Lists the open descriptor numbers of a process from /proc, leaving out the dot entries. The list
// is empty when the folder cannot be opened, for instance because the process has ended.
std::vector<std::string> descriptorsOf(pid_t pid) {
    std::vector<std::string> names;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* listing = opendir(folder.c_str())) {
        while (dirent* entry = readdir(listing))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(listing);
    }
    return names;
}

TEST(Helper, GetsNoDescriptorOfTheHostsButItsSocket) {
    // What a host leaves open without close-on-exec.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    Helper remote;
    // The extra descriptor is open before the start, so a helper that simply inherited everything
    // would hold it too.
    ASSERT_TRUE(remote.start());
    for (const std::string& name : descriptorsOf(remote.session.process().pid()))
        EXPECT_LE(std::stoi(name), W6_HELPER_SOCKET_FD) << name;
    close(leaked);
}

TEST(Helper, EndsWithItsHostProcessAndIsReaped) {
    // This process takes the orphaned helper in, so that it can see it end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        W6_RemoteSession session;
        // A failed start is reported as -1, which the parent's check for a positive number
        // catches.
        pid_t started = session.start(W6_TEST_HELPER) ? session.process().pid() : -1;
        if (write(report[1], &started, sizeof started) != sizeof started) _exit(1);
        raise(SIGKILL);   // the host killed: nothing of ours runs after this
    }
    // With its own write end closed, the parent reads end of file if the child dies before
    // reporting, instead of waiting forever.
    close(report[1]);
    pid_t helper = -1;
    ASSERT_EQ(read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
    close(report[0]);
    ASSERT_GT(helper, 0);
    int status = 0;
    // Once the host has ended, its helper is orphaned and becomes a child of this process, which
    // waitid below depends on.
    ASSERT_EQ(waitpid(host, &status, 0), host);
    // The number cannot have passed to another process: even an ended helper stays a zombie until
    // this process reaps it.
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, helper, 0));
    ASSERT_GE(handle, 0);
    pollfd gone{handle, POLLIN, 0};
    EXPECT_EQ(poll(&gone, 1, 20000), 1);
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(helper), &info, WEXITED), 0);
    // The helper must have noticed the loss of its host and exited by itself with 0, not been
    // ended by a signal.
    EXPECT_EQ(info.si_code, CLD_EXITED);
    EXPECT_EQ(info.si_status, 0);
    close(handle);
    // Undone so that later tests in this process do not take in orphans.
    prctl(PR_SET_CHILD_SUBREAPER, 0);

    // Ended by the module: reaped, no process left under its number.
    W6_RemoteSession session;
    ASSERT_TRUE(session.start(W6_TEST_HELPER));
    const pid_t pid = session.process().pid();
    EXPECT_EQ(session.end(W6_REMOTE_QUICK_TIMEOUT).state, W6_HelperState::exited);
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still
    // count as existing, so the failure shows that it was reaped.
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(Helper, RunByHandItSaysSoAndEnds) {
    // Descriptor 3 is closed for the command, so the helper finds no socket there even if this
    // process has something open under that number.
    const std::string command = std::string("'") + W6_TEST_HELPER + "' 3>&- 2>/dev/null";
    const int status = system(command.c_str());
    // The shell passes on the helper's exit status, so 2 must come from an orderly exit.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}   // namespace
