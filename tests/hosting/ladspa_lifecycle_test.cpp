/*
 * Drives a W6_Ladspa host through sequences of owner calls and compares what the recording fixture
 * logged with what the LADSPA rules allow. A table supplies the sequences, and one loop replays
 * each on a new host, then checks the logged calls, the host's two state flags and the fixture's
 * violation count. A second test checks the values passed along with the calls. The last one
 * bypasses the host and breaks the rules on purpose, to show that the fixture's violation count
 * can be relied on. All three read one log inside the fixture library, which RecordingLog empties
 * on construction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/hosting/hosting_test_support.h"

namespace {

// What an owner can ask of the host, one case each in the replay switch. These are not the logged
// kinds: CONNECT_ALL logs one connect per port, and SELECT, UNLOAD, PARK and UNPARK show only
// through the calls they cause or hold back. The switch has no default, so an operation added here
// without a case there would silently do nothing.
enum Op {
    INSTANTIATE,
    CONNECT_ALL,
    CONNECT,
    ACTIVATE,
    RUN,
    RUN_ADDING,
    GAIN,
    DEACTIVATE,
    CLEANUP,
    SELECT,
    UNLOAD,
    PARK,
    UNPARK
};
struct Step {
    Op op;
    // Read according to op: sample rate for INSTANTIATE, port for CONNECT, frames for RUN and
    // RUN_ADDING, gain for GAIN, descriptor index for SELECT. The other operations ignore it.
    uint32_t arg = 0;
};

// Used directly as descriptor indices, so the values must match the order in which the fixture
// library hands out its descriptors.
enum Variant { FULL = 0, BARE = 1 };

// Short forms of the logged kinds, to keep the expected lists readable. CONNECT_ALL appears as
// five C, one for each port of the fixture.
constexpr int I = FIXTURE_INSTANTIATE, C = FIXTURE_CONNECT_PORT, A = FIXTURE_ACTIVATE, R = FIXTURE_RUN,
              RA = FIXTURE_RUN_ADDING, G = FIXTURE_SET_RUN_ADDING_GAIN, D = FIXTURE_DEACTIVATE, X = FIXTURE_CLEANUP;

// The expectations describe the moment after the last step, before the loop's own tear-down. So
// "second activate ignored" ends in A with both flags true, although a deactivate and a cleanup
// still follow.
struct LifeCase {
    const char* name;
    uint32_t variant;
    std::vector<Step> steps;
    std::vector<int> calls;   // what reaches the plug-in, in order
    bool instantiated, activated;
};

// Sequences an owner may issue, and which calls the LADSPA rules let through.
const LifeCase lifeCases[] = {
    {"full life",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {RUN, 64}, {DEACTIVATE}, {CLEANUP}},
     {I, C, C, C, C, C, A, R, D, X},
     false,
     false},
    {"run before activate",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {RUN, 64}, {RUN_ADDING, 64}, {GAIN, 0}},
     {I, C, C, C, C, C},
     true,
     false},
    {"second activate ignored",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {ACTIVATE}},
     {I, C, C, C, C, C, A},
     true,
     true},
    {"repeated resumes pair up",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {DEACTIVATE}, {ACTIVATE}, {RUN, 8}, {DEACTIVATE}},
     {I, C, C, C, C, C, A, D, A, R, D},
     true,
     false},
    {"run after deactivate",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {DEACTIVATE}, {RUN, 64}},
     {I, C, C, C, C, C, A, D},
     true,
     false},
    {"deactivate without activate", FULL, {{INSTANTIATE, 44100}, {DEACTIVATE}}, {I}, true, false},
    {"cleanup deactivates first",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {CLEANUP}},
     {I, C, C, C, C, C, A, D, X},
     false,
     false},
    {"nothing after cleanup",
     FULL,
     {{INSTANTIATE, 44100}, {CLEANUP}, {CONNECT, 2}, {ACTIVATE}, {RUN, 8}, {DEACTIVATE}, {CLEANUP}},
     {I, X},
     false,
     false},
    {"instantiate again replaces cleanly",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {INSTANTIATE, 48000}},
     {I, C, C, C, C, C, A, D, X, I},
     true,
     false},
    {"failed instantiate", FULL, {{INSTANTIATE, FIXTURE_FAIL_RATE}, {CONNECT, 0}, {ACTIVATE}}, {I}, false, false},
    {"rate 0 refused", FULL, {{INSTANTIATE, 0}, {ACTIVATE}}, {}, false, false},
    {"ports past the count ignored",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT, FIXTURE_PORT_COUNT}, {CONNECT, 4}},
     {I, C},
     true,
     false},
    {"adding and gain while active",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {GAIN, 1}, {RUN_ADDING, 16}, {DEACTIVATE}},
     {I, C, C, C, C, C, A, G, RA, D},
     true,
     false},
    // No activate/deactivate: activate only opens the gate, deactivate closes it again.
    {"no activate function",
     BARE,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {RUN, 8}, {ACTIVATE}, {RUN, 8}, {RUN_ADDING, 8}, {DEACTIVATE}, {RUN, 8}},
     {I, C, C, C, C, C, R},
     true,
     false},
    {"no activate function, cleanup", BARE, {{INSTANTIATE, 44100}, {ACTIVATE}, {CLEANUP}}, {I, X}, false, false},
    {"switching descriptor ends the instance",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {SELECT, 1}, {RUN, 8}},
     {I, C, C, C, C, C, A, D, X},
     false,
     false},
    {"reselecting the same descriptor keeps it",
     FULL,
     {{INSTANTIATE, 44100}, {ACTIVATE}, {SELECT, FULL}},
     {I, A},
     true,
     true},
    {"unload ends the instance first",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {UNLOAD}, {RUN, 8}},
     {I, C, C, C, C, C, A, D, X},
     false,
     false},
    // A parked instance (kept for later, never activated) sees no call until it is back.
    {"a parked instance sees nothing until unparked",
     FULL,
     {{INSTANTIATE, 44100}, {PARK}, {CONNECT_ALL}, {ACTIVATE}, {RUN, 8}, {UNPARK}, {CONNECT_ALL}, {ACTIVATE}, {RUN, 8}},
     {I, C, C, C, C, C, A, R},
     true,
     true},
    {"cleanup ends a parked instance", FULL, {{INSTANTIATE, 44100}, {PARK}, {CLEANUP}, {UNPARK}}, {I, X}, false, false},
    {"a new instance ends the parked one first",
     FULL,
     {{INSTANTIATE, 44100}, {PARK}, {INSTANTIATE, 48000}, {UNPARK}},
     {I, X, I},
     true,
     false},
    {"another descriptor ends a parked instance",
     FULL,
     {{INSTANTIATE, 44100}, {PARK}, {SELECT, 1}},
     {I, X},
     false,
     false},
    {"unload ends a parked instance", FULL, {{INSTANTIATE, 44100}, {PARK}, {UNLOAD}}, {I, X}, false, false},
    {"an active instance is not parked",
     FULL,
     {{INSTANTIATE, 44100}, {CONNECT_ALL}, {ACTIVATE}, {PARK}, {RUN, 8}},
     {I, C, C, C, C, C, A, R},
     true,
     true},
};

TEST(LadspaLifecycle, CallsFollowTheLadspaRules) {
    for (const LifeCase& c : lifeCases) {
        // Declared before the host so that it is destroyed after it. Its own library handle keeps
        // the log mapped when the host unloads, and its constructor gives each case an empty log.
        RecordingLog rec;
        ASSERT_NE(rec.log, nullptr);
        auto host = std::make_unique<W6_Ladspa>();
        // A failed ASSERT leaves the whole test, so the remaining cases are not run; the EXPECT
        // checks after the steps let the loop go on.
        ASSERT_TRUE(host->load(W6_FIXTURE_RECORDING)) << c.name;
        ASSERT_TRUE(host->selectDescriptor(c.variant)) << c.name;
        host->readPorts();
        // The plug-in is given pointers into these buffers, so they must stay alive until the
        // instance is cleaned up at the end of the iteration.
        PortBuffers buffers;
        for (const Step& s : c.steps) {
            switch (s.op) {
            case INSTANTIATE:
                host->instantiate(s.arg);
                break;
            case CONNECT_ALL:
                buffers.connectAll(*host);
                break;
            case CONNECT:
                // One control value stands in for whichever port is named. That is enough because
                // in no case does a run reach the plug-in after a CONNECT step.
                host->connectPort(s.arg, &buffers.controls[0]);
                break;
            case ACTIVATE:
                host->activate();
                break;
            case RUN:
                // A count in the table must not exceed PortBuffers::FRAMES (256), the length of
                // each connected audio buffer.
                host->run(s.arg);
                break;
            case RUN_ADDING:
                host->runAdding(s.arg);
                break;
            case GAIN:
                host->setRunAddingGain(static_cast<float>(s.arg));
                break;
            case DEACTIVATE:
                host->deactivate();
                break;
            case CLEANUP:
                host->cleanup();
                break;
            case SELECT:
                // The result is not checked here; the case's call list shows whether the old
                // instance was ended (index 1) or kept (the same index).
                host->selectDescriptor(s.arg);
                break;
            case UNLOAD:
                host->unload();
                break;
            case PARK:
                host->park();
                break;
            case UNPARK:
                host->unpark();
                break;
            }
        }
        // Compared as text, so a failure prints call names instead of numbers. It must come before
        // the tear-down, which would add calls such as D and X to the log.
        EXPECT_EQ(describeKinds(rec.kinds()), describeKinds(c.calls)) << c.name;
        EXPECT_EQ(host->instantiated, c.instantiated) << c.name;
        EXPECT_EQ(host->activated, c.activated) << c.name;
        EXPECT_EQ(rec.log->violations, 0u) << c.name << ": " << rec.violation();
        // Cases such as "run before activate" still hold a live instance, which has to go before
        // the live count can be 0. For "full life" this is a second cleanup, and the violation
        // check below covers that too.
        host->cleanup();
        host->unload();
        EXPECT_EQ(rec.log->liveInstances, 0u) << c.name;
        EXPECT_EQ(rec.log->violations, 0u) << c.name << " at tear-down: " << rec.violation();
    }
}

// The arguments that reach the plug-in: the rate, the exact port pointers, the counts.
TEST(LadspaLifecycle, ArgumentsReachThePlugin) {
    RecordingLog rec;
    auto host = std::make_unique<W6_Ladspa>();
    ASSERT_TRUE(host->load(W6_FIXTURE_RECORDING));
    ASSERT_TRUE(host->selectDescriptor(FULL));
    host->readPorts();
    host->instantiate(48000);
    ASSERT_TRUE(host->instantiated);
    // The log was emptied above, so entry 0 is the instantiate and the connects start at entry 1.
    EXPECT_EQ(rec.log->calls[0].arg1, 48000u);
    EXPECT_EQ(rec.log->calls[0].instance, 1);

    PortBuffers buffers;
    buffers.connectAll(*host);
    for (unsigned k = 1; k <= FIXTURE_PORT_COUNT; ++k) {
        const FixtureCall& call = rec.log->calls[k];
        // connectAll connects controls before audio, so entry k is not port k - 1. The logged port
        // number picks the expected buffer: ports 0 and 1 are audio, the rest are controls.
        const void* expected = call.arg1 < 2 ? static_cast<const void*>(buffers.audio[call.arg1].data())
                                             : static_cast<const void*>(&buffers.controls[call.arg1]);
        EXPECT_EQ(call.pointer, expected) << "port " << call.arg1;
        EXPECT_EQ(call.instance, 1);
    }
    // Has to come first: the host holds back a gain set before activation, as "run before
    // activate" shows, and last() would then return some other call.
    host->activate();
    host->setRunAddingGain(0.5f);
    EXPECT_FLOAT_EQ(rec.last().gain, 0.5f);
    host->run(PortBuffers::FRAMES);
    EXPECT_EQ(rec.last().arg1, PortBuffers::FRAMES);
    // No note is held, so Out L is silent and Out R carries Level (default 1).
    EXPECT_EQ(buffers.peak(0), 0.0f);
    // connectAudio zeroed the buffer, so a 1 in the last frame (255) shows that the run filled the
    // block to its end.
    EXPECT_FLOAT_EQ(buffers.audio[1][PortBuffers::FRAMES - 1], 1.0f);
    host->cleanup();
    host->unload();
    EXPECT_EQ(rec.log->violations, 0u) << rec.violation();
}

// The fixture itself notices a host that breaks the rules, so a clean log means something.
TEST(LadspaLifecycle, FixtureCatchesRuleBreaks) {
    RecordingLog rec;
    // Calls the plug-in's descriptor directly, because W6_Ladspa would hold back the very calls
    // this test needs to make.
    auto descriptorOf = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(rec.library, "ladspa_descriptor"));
    ASSERT_NE(descriptorOf, nullptr);
    const LADSPA_Descriptor* d = descriptorOf(FULL);
    LADSPA_Handle h = d->instantiate(d, 44100);
    ASSERT_NE(h, nullptr);
    d->run(h, 16);
    // violation() reports the first breach only, so the later ones are read from their own log
    // entries below.
    EXPECT_EQ(rec.violation(), "run while not activated");
    d->activate(h);
    d->activate(h);
    d->cleanup(h);
    d->deactivate(h);
    // Entry 0 is the instantiate and entry 2 the legitimate activate. The four breaches are entry
    // 1 (run), 3 (second activate), 4 (cleanup while active) and 5 (deactivate after cleanup).
    EXPECT_EQ(rec.log->violations, 4u);
    EXPECT_STREQ(rec.log->calls[3].violation, "activate twice without deactivate");
    EXPECT_STREQ(rec.log->calls[4].violation, "cleanup of an activated instance");
    EXPECT_STREQ(rec.log->calls[5].violation, "call on an instance after cleanup");
}

}   // namespace
