// Debian's synths in a helper process play what they play in this process, bit for bit, with
// Debian's synths in a helper process play what they play in this process, bit for bit, with
// notes, a program (whysynth's one whose sound does not hang on its threads' pace) and
// (fluidsynth-dssi, through its instance group) a soundfont; wsynth-dssi with "OSC1 Coarse" at
// its lowest crashes, in its helper, and this process plays on; the instances of a group share
// one helper and its engine, and come back from a fault together.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosting/W6_Dssi.h"
#include "hosting/W6_RemoteInstance.h"

#if defined(__SANITIZE_ADDRESS__)
// amsynth allocates per-instance objects it never frees on cleanup (tests/hosting/lsan.supp);
// its library is kept mapped below so that its frames can be named. fluidsynth-dssi's library,
// kept loaded for the process's life, brings libxkbcommon (through its audio drivers), whose
// tables are never freed.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:/usr/lib/dssi/amsynth_dssi.so\nleak:libxkbcommon.so\n";
}
#endif

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrames = 256;
constexpr int kBlocks = 40;
#define DSSI_DIR "/usr/lib/dssi/"

struct Synth {
    const char* library;
    int32_t program;            // of bank 0, selected first; -1 none
    const char* configureKey;   // null for none
    const char* configureValue;
};

// whysynth's program 0 has a PADsynth oscillator, whose table its worker thread renders with
// rand() while the audio path draws random() from the same process-wide generator, and which
// a voice takes up at whichever call finds it done: what it plays depends on the pace of the
// calls, in this process too (a pause between blocks changes it). Program 1 has none.
const Synth synths[] = {
    {DSSI_DIR "hexter.so", 0, nullptr, nullptr},
    {DSSI_DIR "amsynth_dssi.so", 0, nullptr, nullptr},
    {DSSI_DIR "whysynth.so", 1, nullptr, nullptr},
    {DSSI_DIR "fluidsynth-dssi.so", -1, "load", W6_TEST_SOUNDFONT},
};

snd_seq_event_t note(uint32_t tick, bool on) {
    snd_seq_event_t e{};
    e.type = on ? SND_SEQ_EVENT_NOTEON : SND_SEQ_EVENT_NOTEOFF;
    e.time.tick = tick;
    e.data.note.note = 60;
    e.data.note.velocity = on ? 100 : 0;
    return e;
}

// The block's events: a note on in the first, its note off in the twentieth.
uint32_t eventsOf(int block, snd_seq_event_t* events) {
    if (block == 0) events[0] = note(5, true);
    if (block == 20) events[0] = note(0, false);
    return block == 0 || block == 20 ? 1 : 0;
}

using Channels = std::vector<std::vector<float>>;

Channels playHere(const Synth& s) {
    W6_Dssi dssi;
    Channels out;
    if (!dssi.load(s.library) || !dssi.selectDescriptor(0)) return out;
    dssi.readPorts();
    dssi.instantiate(kRate);
    if (s.configureKey != nullptr) free(dssi.configure(s.configureKey, s.configureValue));
    std::vector<float> controls(dssi.numControlInputs), outputs(dssi.numControlOutputs + 1);
    for (uint32_t k = 0; k < dssi.numControlInputs; ++k) {
        controls[k] = dssi.ports[dssi.controlInputs[k]].defaultValue;
        dssi.connectPort(dssi.controlInputs[k], &controls[k]);
    }
    for (uint32_t k = 0; k < dssi.numControlOutputs; ++k) dssi.connectPort(dssi.controlOutputs[k], &outputs[k]);
    std::vector<std::vector<float>> block(dssi.numAudioOutputs, std::vector<float>(kFrames));
    for (uint32_t k = 0; k < dssi.numAudioOutputs; ++k) dssi.connectPort(dssi.audioOutputs[k], block[k].data());
    out.resize(dssi.numAudioOutputs);
    dssi.activate();
    if (s.program >= 0) dssi.selectProgram(0, static_cast<uint32_t>(s.program));
    for (int b = 0; b < kBlocks; ++b) {
        dssi.numMidiEvents = eventsOf(b, dssi.midiEvents);
        dssi.runPiece(kFrames);
        for (uint32_t k = 0; k < dssi.numAudioOutputs; ++k)
            out[k].insert(out[k].end(), block[k].begin(), block[k].end());
    }
    dssi.deactivate();
    dssi.cleanup();
    dssi.unload();
    return out;
}

struct Remote {
    W6_RemoteInstance synth;
    std::vector<float> controls, outputs;
    std::vector<uint32_t> ports;   // of each control input
    std::vector<std::vector<float>> block;

    bool start(const char* library, uint32_t index = 0) {
        if (!synth.load(W6_TEST_HELPER, library, index) || !synth.instantiate(kRate, kFrames)) return false;
        // Compared sample for sample: every call is heard, however busy the machine.
        synth.setPatience(int64_t{2} * 1000000000);
        const W6_RemoteDescription& d = synth.description();
        uint32_t in = 0, out = 0, audio = 0;
        controls.assign(d.numPorts, 0.0f);
        outputs.assign(d.numPorts, 0.0f);
        block.assign(d.numPorts, std::vector<float>(kFrames));
        for (uint32_t port = 0; port < d.numPorts; ++port) {
            const uint32_t flags = d.ports[port].flags;
            if ((flags & W6_PORT_CONTROL) && (flags & W6_PORT_INPUT)) {
                controls[in] = d.ports[port].defaultValue;
                ports.push_back(port);
                synth.connectControlInput(in, &controls[in]);
                ++in;
            } else if (flags & W6_PORT_CONTROL) {
                synth.connectControlOutput(out, &outputs[out]);
                ++out;
            } else if (flags & W6_PORT_OUTPUT) {
                synth.connectAudioOutput(audio, block[audio].data());
                ++audio;
            }
        }
        block.resize(audio);
        return true;
    }
    // Control input k named name; -1 without one.
    int control(const char* name) const {
        const W6_RemoteDescription& d = synth.description();
        int k = 0;
        for (uint32_t port = 0; port < d.numPorts; ++port) {
            const uint32_t flags = d.ports[port].flags;
            if (!(flags & W6_PORT_CONTROL) || !(flags & W6_PORT_INPUT)) continue;
            if (strcmp(d.ports[port].name, name) == 0) return k;
            ++k;
        }
        return -1;
    }
};

Channels playThere(const Synth& s) {
    Remote remote;
    Channels out;
    EXPECT_TRUE(remote.start(s.library));
    if (s.configureKey != nullptr) free(remote.synth.configure(s.configureKey, s.configureValue));
    EXPECT_TRUE(remote.synth.activate());
    if (s.program >= 0) {
        EXPECT_TRUE(remote.synth.select(s.program));
    }
    out.resize(remote.block.size());
    snd_seq_event_t events[1];
    for (int b = 0; b < kBlocks; ++b) {
        const uint32_t count = eventsOf(b, events);
        // A real synth on a loaded machine: time enough for every call (the deadline is the
        // module's choice for a host's block; here each call must be heard).
        if (remote.synth.run(kFrames, events, count, W6_REMOTE_NO_PROGRAM) != W6_RemoteOutcome::answered) {
            ADD_FAILURE() << s.library << ": block " << b << " unanswered";
            return {};
        }
        for (size_t k = 0; k < remote.block.size(); ++k)
            out[k].insert(out[k].end(), remote.block[k].begin(), remote.block[k].end());
    }
    return out;
}

// amsynth reads its presets from HOME once it copied them there: a folder that does not exist
// keeps it on its factory banks, in this process and in the helper (which takes this
// environment) alike.
void keepAwayFromHome() {
    setenv("HOME", W6_TEST_HOME, 1);
#if defined(__SANITIZE_ADDRESS__)
    for (const Synth& s : synths) dlopen(s.library, RTLD_LAZY | RTLD_NODELETE);
#endif
}

// In a process of its own, as ctest runs it: run again in the same process, hexter's new voices
// get blocks freed before (tests/separate/filled_heap.h) and fluidsynth-dssi's one engine of
// the process carries on from the first run, neither of which a fresh helper has.
TEST(RealSynthsSeparate, PlayBitForBitAsInThisProcess) {
    keepAwayFromHome();
    for (const Synth& s : synths) {
        SCOPED_TRACE(s.library);
        ASSERT_EQ(access(s.library, R_OK), 0) << "missing: run scripts/bootstrap.sh";
        const Channels here = playHere(s);
        const Channels there = playThere(s);
        ASSERT_FALSE(here.empty());
        ASSERT_EQ(here.size(), there.size());
        float peak = 0;
        for (size_t k = 0; k < here.size(); ++k) {
            ASSERT_EQ(here[k].size(), there[k].size());
            EXPECT_EQ(memcmp(here[k].data(), there[k].data(), here[k].size() * sizeof(float)), 0) << "channel " << k;
            for (float x : here[k]) peak = std::max(peak, std::fabs(x));
        }
        EXPECT_GT(peak, 0.001f);   // it played
    }
}

// wsynth-dssi reads outside its tables for an oscillator tuned below its middle; where it
// lands differs from run to run, so a few instances are played until one crashes.
TEST(RealSynthsSeparate, WsynthsLowOscillatorCrashesItsHelperOnly) {
    ASSERT_EQ(access(DSSI_DIR "wsynth-dssi.so", R_OK), 0) << "missing: run scripts/bootstrap.sh";
    keepAwayFromHome();
    bool crashed = false;
    for (int attempt = 0; attempt < 30 && !crashed; ++attempt) {
        Remote remote;
        ASSERT_TRUE(remote.start(DSSI_DIR "wsynth-dssi.so"));
        const int coarse = remote.control("OSC1 Coarse");
        ASSERT_GE(coarse, 0);
        ASSERT_TRUE(remote.synth.activate());
        remote.controls[coarse] = -static_cast<float>(6 + attempt % 17);
        snd_seq_event_t events[1] = {note(0, true)};
        W6_RemoteOutcome outcome = remote.synth.run(kFrames, events, 1, W6_REMOTE_NO_PROGRAM);
        for (int b = 0; b < kBlocks && outcome == W6_RemoteOutcome::answered; ++b)
            outcome = remote.synth.run(kFrames, nullptr, 0, W6_REMOTE_NO_PROGRAM);
        if (outcome == W6_RemoteOutcome::answered) continue;
        crashed = true;
        EXPECT_EQ(outcome, W6_RemoteOutcome::late);
        for (int k = 0; k < 2000 && remote.synth.watch() == W6_RemoteFault::none; ++k) poll(nullptr, 0, 5);
        EXPECT_EQ(remote.synth.fault(), W6_RemoteFault::signalled);
        EXPECT_EQ(remote.synth.faultCode(), SIGSEGV);
        for (const std::vector<float>& channel : remote.block)
            for (float x : channel) ASSERT_EQ(x, 0.0f);
    }
    EXPECT_TRUE(crashed);
}

double energy(const Remote& remote) {
    double sum = 0;
    for (const std::vector<float>& channel : remote.block)
        for (float x : channel) sum += static_cast<double>(x) * x;
    return sum;
}

// Plays blocks on every member, a note on member 0 at the first: the energy each one played.
std::vector<double> playMembers(std::vector<Remote*> members, int blocks) {
    std::vector<double> heard(members.size(), 0.0);
    for (int b = 0; b < blocks; ++b)
        for (size_t m = 0; m < members.size(); ++m) {
            snd_seq_event_t events[1] = {note(0, true)};
            const uint32_t count = m == 0 && b == 0 ? 1 : 0;
            EXPECT_EQ(members[m]->synth.run(kFrames, events, count, W6_REMOTE_NO_PROGRAM), W6_RemoteOutcome::answered);
            heard[m] += energy(*members[m]);
        }
    return heard;
}

bool alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

// fluidsynth-dssi offers run_multiple_synths only: its instances share one helper, one engine
// and one soundfont, play one host block late together (told as their latency), fall silent
// together, and come back together in one new helper. hexter's each have one of their own.
TEST(RealSynthsSeparate, AGroupsInstancesShareOneHelperAndComeBackTogether) {
    ASSERT_EQ(access(DSSI_DIR "fluidsynth-dssi.so", R_OK), 0) << "missing: run scripts/bootstrap.sh";
    keepAwayFromHome();
    Remote solo[2];
    for (Remote& r : solo) ASSERT_TRUE(r.start(DSSI_DIR "hexter.so"));
    EXPECT_NE(solo[0].synth.helperPid(), solo[1].synth.helperPid());
    EXPECT_FALSE(solo[0].synth.sharesHelper());

    auto* members = new Remote[2];
    for (int m = 0; m < 2; ++m) {
        Remote& r = members[m];
        ASSERT_TRUE(r.start(DSSI_DIR "fluidsynth-dssi.so"));
        free(r.synth.configure("load", W6_TEST_SOUNDFONT));
        r.synth.setBlockFrames(kFrames);
        ASSERT_TRUE(r.synth.activate());
    }
    const pid_t first = members[0].synth.helperPid();
    EXPECT_EQ(members[1].synth.helperPid(), first);
    EXPECT_TRUE(members[0].synth.sharesHelper());
    EXPECT_EQ(members[0].synth.latency(), kFrames);
    EXPECT_EQ(members[1].synth.latency(), kFrames);
    std::vector<double> heard = playMembers({&members[0], &members[1]}, 8);
    EXPECT_GT(heard[0], 0.01);
    EXPECT_EQ(heard[1], 0.0);

    // Killed from outside: both are silent, both see it.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    for (Remote* r : {&members[0], &members[1]}) {
        for (int k = 0; k < 2000 && r->synth.watch() == W6_RemoteFault::none; ++k) poll(nullptr, 0, 5);
        EXPECT_EQ(r->synth.fault(), W6_RemoteFault::signalled);
        EXPECT_EQ(r->synth.faultCode(), SIGKILL);
        EXPECT_NE(r->synth.run(kFrames, nullptr, 0, W6_REMOTE_NO_PROGRAM), W6_RemoteOutcome::answered);
    }
    // The first restart starts one helper; the other member joins it.
    ASSERT_TRUE(members[1].synth.restart());
    const pid_t second = members[1].synth.helperPid();
    EXPECT_NE(second, first);
    ASSERT_TRUE(members[0].synth.mayRestart());
    ASSERT_TRUE(members[0].synth.restart());
    EXPECT_EQ(members[0].synth.helperPid(), second);
    heard = playMembers({&members[0], &members[1]}, 8);
    EXPECT_GT(heard[0], 0.01);

    // One member leaves: the other plays on in the same helper; the last one ends it.
    members[0].synth.end();
    EXPECT_TRUE(alive(second));
    EXPECT_EQ(members[1].synth.run(kFrames, nullptr, 0, W6_REMOTE_NO_PROGRAM), W6_RemoteOutcome::answered);
    delete[] members;
    for (int k = 0; k < 200 && alive(second); ++k) poll(nullptr, 0, 5);
    EXPECT_FALSE(alive(second));
}

}   // namespace
