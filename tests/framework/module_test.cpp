// The framework as a host sees it: the test plug-in module loaded and driven through our
// host library, with the plug-in reporting every hook it receives.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/W6_Plugin_Base.h"
#include "framework/W6_Plugin_Vst.h"
#include "framework/W6_Thread.h"
#include "tests/framework/test_host.h"

namespace {

using Lines = std::vector<std::string>;
using w6test::TestHost;

// The five parameters of the test plug-in and their defaults in their own range.
const Lines defaultChanges = {"param 0 1000", "param 1 4", "param 2 1", "param 3 0.5", "param 4 0"};

// Checks the record field by field before any dispatcher call, since a host may read it as soon as
// the entry point returns.
TEST(EffectRecord, WhatAHostSeesAfterTheEntryPoint) {
    TestHost t;
    AEffect* effect = t.create();
    ASSERT_NE(effect, nullptr) << t.host.error();
    EXPECT_EQ(t.host.entryName(), "VSTPluginMain");
    EXPECT_EQ(std::memcmp(&effect->magic, "PtsV", 4), 0);   // "VstP" read big-endian
    EXPECT_EQ(effect->magic, kEffectMagic);
    // 0x230 is 0x10 for replacing processing, 0x20 for program chunks and 0x200 for no sound in
    // stop. The test plug-in sets the last two through its own flags, as the next test shows by
    // clearing them.
    EXPECT_EQ(effect->flags, 0x230);
    EXPECT_EQ(effect->uniqueID, 0x57360000);
    EXPECT_EQ(effect->version, 0);
    EXPECT_EQ(effect->numInputs, 2);
    EXPECT_EQ(effect->numOutputs, 2);
    EXPECT_EQ(effect->numParams, 5);
    EXPECT_EQ(effect->numPrograms, 3);
    EXPECT_EQ(effect->process, nullptr);
    EXPECT_NE(effect->processReplacing, nullptr);
    // The double entry is filled in although flag 0x1000 is not set. The flag is what announces
    // double processing to a host, not the pointer.
    EXPECT_NE(effect->processDoubleReplacing, nullptr);
    EXPECT_NE(effect->object, nullptr);
    EXPECT_EQ(effect->user, nullptr);
    EXPECT_EQ(effect->resvd1, 0);
    EXPECT_EQ(effect->resvd2, 0);
    EXPECT_EQ(effect->initialDelay, 0);
    const char zero[sizeof(effect->future)] = {};
    EXPECT_EQ(std::memcmp(effect->future, zero, sizeof(zero)), 0);
    // The only host call during creation is the version question, with no effect record.
    const auto calls = t.hostCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].opcode, audioMasterVersion);
    EXPECT_TRUE(calls[0].nullEffect);
    EXPECT_EQ(t.log(), Lines{"create"});
}

TEST(EffectRecord, FlagsMappedFromThePluginFlags) {
    // Each row changes the plug-in's own flags before creation and gives the record flags
    // expected. Synth adds 0x100, the editor 0x1 and double replacing 0x1000. Sending MIDI has no
    // bit in the record, so that row stays at 0x230; hosts learn of it through effCanDo.
    const struct {
        uint32_t add, clear;
        int32_t effectFlags;
    } cases[] = {
        {0, 0, 0x230},
        {W6_PLUGIN_IS_SYNTH | W6_PLUGIN_RECEIVE_MIDI, 0, 0x330},
        {W6_PLUGIN_HAS_EDITOR, 0, 0x231},
        {W6_PLUGIN_DOUBLE_REPLACING, 0, 0x1230},
        {W6_PLUGIN_SEND_MIDI, 0, 0x230},
        {0, W6_PLUGIN_HAS_CHUNKS | W6_PLUGIN_NO_SOUND_IN_STOP, 0x10},
    };
    for (const auto& c : cases) {
        TestHost t;
        t.plugin.addFlags = c.add;
        t.plugin.clearFlags = c.clear;
        AEffect* effect = t.create();
        ASSERT_NE(effect, nullptr);
        EXPECT_EQ(effect->flags, c.effectFlags) << std::hex << c.add << " " << c.clear;
    }
}

TEST(EffectRecord, HostAnsweringVersionZeroGetsNothing) {
    TestHost t;
    // Must be set before create, because the entry point asks for the version first. The empty log
    // shows that the plug-in was not even constructed: a "create" line would otherwise be there.
    t.host.config.version = 0;
    EXPECT_EQ(t.create(), nullptr);
    EXPECT_EQ(t.host.error(), "the entry point returned no effect");
    EXPECT_TRUE(t.log().empty());
}

TEST(EffectRecord, AtMost256ParametersAreAnnounced) {
    TestHost t;
    // 300 extra parameters on top of the usual five make 305, of which 256 are announced. Index
    // 255 is thus the last one that can be reached; a write to 256 is dropped and reading it gives
    // 0.
    t.plugin.extraParameters = 300;
    AEffect* effect = t.create();
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->numParams, W6_MAX_PARAMETERS);
    EXPECT_EQ(t.host.getParameter(255), 0.25f);
    t.host.setParameter(256, 0.9f);
    EXPECT_EQ(t.host.getParameter(256), 0.0f);
}

TEST(Dispatcher, NumericAnswers) {
    // Expected answers by opcode, index and value. Of the five parameters, 4 is the one that is
    // not automatable, and indices outside the list must get the same 0 instead of reaching past
    // it. Opcodes below and above the known range also answer 0.
    const struct {
        const char* what;
        int32_t opcode, index;
        VstIntPtr value, answer;
    } cases[] = {
        {"identify", effIdentify, 0, 0, 0x4E764566},
        {"vst version", effGetVstVersion, 0, 0, 2},
        {"category of an effect", effGetPlugCategory, 0, 0, kPlugCategEffect},
        {"vendor version", effGetVendorVersion, 0, 0, 0},
        {"tail", effGetTailSize, 0, 0, 0},
        {"knob mode", effSetEditKnobMode, 0, 1, 1},
        {"bypass on", effSetBypass, 0, 1, 1},
        {"bypass off", effSetBypass, 0, 0, 1},
        {"program", effGetProgram, 0, 0, 0},
        {"automatable", effCanBeAutomated, 0, 0, 1},
        {"not automatable", effCanBeAutomated, 4, 0, 0},
        {"automatable, stray index", effCanBeAutomated, 99, 0, 0},
        {"automatable, negative index", effCanBeAutomated, -1, 0, 0},
        {"start process", effStartProcess, 0, 0, 0},
        {"stop process", effStopProcess, 0, 0, 0},
        {"vu", effGetVu, 0, 0, 0},
        {"edit open", effEditOpen, 0, 0, 0},
        {"edit close", effEditClose, 0, 0, 0},
        {"edit idle", effEditIdle, 0, 0, 0},
        {"string to parameter, null text: typing is supported", effString2Parameter, 0, 0, 1},
        {"vendor specific", effVendorSpecific, 0, 0, 0},
        {"parameter properties", effGetParameterProperties, 0, 0, 0},
        {"set total samples", effSetTotalSampleToProcess, 0, 0, 0},
        {"midi input channels", effGetNumMidiInputChannels, 0, 0, 0},
        {"negative opcode", -1, 0, 0, 0},
        {"far opcode", 1000, 0, 0, 0},
    };
    // One instance serves all rows and is not opened first, so these answers may not depend on
    // effOpen.
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    for (const auto& c : cases) {
        EXPECT_EQ(t.host.dispatch(c.opcode, c.index, c.value), c.answer) << c.what;
    }
}

TEST(Dispatcher, TailAndCategoryFollowThePluginFields) {
    // In VST, a tail answer of 1 means no tail and 0 means that the plug-in gives no information.
    // The field uses -1 for no tail, which must therefore become 1, while 0 and real lengths such
    // as 4410 pass through unchanged.
    const struct {
        int32_t tail;
        VstIntPtr answer;
    } tails[] = {{-1, 1}, {0, 0}, {4410, 4410}, {1, 1}};
    for (const auto& c : tails) {
        TestHost t;
        t.plugin.tailSize = c.tail;
        t.plugin.addFlags = W6_PLUGIN_IS_SYNTH;
        ASSERT_NE(t.create(), nullptr);
        EXPECT_EQ(t.host.dispatch(effGetTailSize), c.answer) << c.tail;
        EXPECT_EQ(t.host.dispatch(effGetPlugCategory), kPlugCategSynth);
    }
}

TEST(Dispatcher, TextsAreCutToTheirLimits) {
    // The answer and the text are checked separately: vendor and product answer 0 although they do
    // write their text. Parameter names are cut to 8 characters, as in "Cutoff f", and program
    // names to 24. A stray index answers 0 and writes an empty text, so a host that ignores the
    // answer does not show what its buffer held before.
    const struct {
        const char* what;
        int32_t opcode, index;
        VstIntPtr answer;
        const char* text;
    } cases[] = {
        {"effect name", effGetEffectName, 0, 1, "test plugin"},
        {"vendor", effGetVendorString, 0, 0, "orvel.dunmarch"},
        {"product", effGetProductString, 0, 0, "w6 example plugin"},
        {"20-character parameter name", effGetParamName, 0, 1, "Cutoff f"},
        {"parameter name", effGetParamName, 1, 1, "Voices"},
        {"label", effGetParamLabel, 0, 1, "Hz"},
        {"empty label", effGetParamLabel, 1, 1, ""},
        {"float display", effGetParamDisplay, 0, 1, "1000"},
        {"int display", effGetParamDisplay, 1, 1, "4"},
        {"text display", effGetParamDisplay, 2, 1, "On"},
        {"plain display", effGetParamDisplay, 3, 1, "0.500"},
        {"stray parameter name", effGetParamName, 5, 0, ""},
        {"negative parameter label", effGetParamLabel, -1, 0, ""},
        {"stray parameter display", effGetParamDisplay, 1000, 0, ""},
        {"current program name", effGetProgramName, 0, 1, "default"},
        {"program 0", effGetProgramNameIndexed, 0, 1, "Init"},
        {"long program name", effGetProgramNameIndexed, 1, 1, "Bright lead with a very "},
        {"stray program", effGetProgramNameIndexed, 3, 0, ""},
        {"negative program", effGetProgramNameIndexed, -1, 0, ""},
    };
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    for (const auto& c : cases) {
        // Besides the text this reports how many bytes were written. For a stray index that is 1,
        // the closing zero alone.
        const auto got = t.host.text(c.opcode, c.index);
        EXPECT_EQ(got.answer, c.answer) << c.what;
        EXPECT_EQ(got.text, c.text) << c.what;
        // The text and its zero, never a byte more.
        EXPECT_EQ(got.written, std::strlen(c.text) + 1) << c.what;
    }
}

TEST(Dispatcher, NullBuffersAreRefused) {
    const int32_t opcodes[] = {
        effSetProgramName,      effGetProgramName, effGetParamLabel,   effGetParamDisplay,       effGetParamName,
        effEditGetRect,         effGetChunk,       effSetChunk,        effGetProgramNameIndexed, effGetInputProperties,
        effGetOutputProperties, effGetEffectName,  effGetVendorString, effGetProductString,      effCanDo};
    TestHost t;
    // With the synth flag set, events would be delivered, so the refusal of effProcessEvents below
    // comes from the null list.
    t.plugin.addFlags = W6_PLUGIN_IS_SYNTH;
    ASSERT_NE(t.create(), nullptr);
    // The value 16 gives effSetChunk a plausible size, which leaves the null pointer as the reason
    // to refuse.
    for (int32_t opcode : opcodes) EXPECT_EQ(t.host.dispatch(opcode, 0, 16, nullptr), 0) << opcode;
    EXPECT_EQ(t.host.dispatch(effProcessEvents, 0, 0, nullptr), 0);
    // The null rename from the loop must not have cleared the name.
    EXPECT_EQ(t.host.programName(), "default");
}

TEST(Dispatcher, LifeCycleRaisesOneEventPerStateChange) {
    // The order of a host that sets the rate and block size and asks the category before
    // effOpen, opens twice, suspends without a resume and sends events before resuming.
    TestHost t;
    t.plugin.addFlags = W6_PLUGIN_IS_SYNTH;
    ASSERT_NE(t.create(), nullptr);
    // Drops the "create" line, so the expected list starts with the first call below.
    t.takeLog();
    EXPECT_EQ(t.host.setSampleRate(48000.0f), 0);
    EXPECT_EQ(t.host.setBlockSize(256), 0);
    EXPECT_EQ(t.host.dispatch(effGetPlugCategory), kPlugCategSynth);
    EXPECT_EQ(t.host.open(), 0);
    // A second effOpen is not filtered out: it raises state 1 again and the host is questioned
    // again, hence the two host lines.
    EXPECT_EQ(t.host.open(), 0);
    EXPECT_EQ(t.host.suspend(), 0);
    // Events sent while suspended are delivered at once and are not held back until the resume.
    EXPECT_EQ(t.host.sendMidi({{3, 0x90, 60, 100}}), 1);
    EXPECT_EQ(t.host.resume(), 0);
    EXPECT_EQ(t.host.resume(), 0);
    EXPECT_EQ(t.host.suspend(), 0);
    EXPECT_EQ(t.host.resume(), 0);
    EXPECT_EQ(t.host.startProcess(), 0);
    EXPECT_EQ(t.host.stopProcess(), 0);
    EXPECT_EQ(t.host.dispatch(effSetBypass, 0, 1), 1);
    EXPECT_EQ(t.host.dispatch(effSetBypass, 0, 0), 1);
    EXPECT_EQ(t.host.close(), 0);
    const std::string host = "host caps=0 id=0 vendor=1 vst=2400";
    // The trace follows the calls above: 3 for the rate, 4 for the block size, nothing for the
    // category, 1 for each open, 5 for a suspend. State 7 appears once, ahead of the first 6; the
    // later resumes add a plain 6, even without a suspend between them. States 8 to 11 are start,
    // stop, bypass on and bypass off. Closing gives 2, and then the object goes.
    const Lines expected = {"state 3",           "state 4",  "state 1",  host,      "state 1", host,      "state 5",
                            "midi 3 144 60 100", "state 7",  "state 6",  "state 6", "state 5", "state 6", "state 8",
                            "state 9",           "state 10", "state 11", "state 2", "destroy", "deleted"};
    EXPECT_EQ(t.log(), expected);
    EXPECT_EQ(t.host.effect(), nullptr);
}

TEST(Dispatcher, ProgramChangesSeeTheOldProgramAndNameTheNewOne) {
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    t.takeLog();
    // The hook runs before the current program is replaced, so a plug-in can still save what
    // belongs to the old one. That is why the log has "program 2 current=0" although getProgram
    // answers 2 right after.
    t.host.setProgram(2);
    EXPECT_EQ(t.host.getProgram(), 2);
    EXPECT_EQ(t.host.programName(), "Pad");
    t.host.setProgram(2);   // the current program: no hook
    t.host.setProgram(1);
    EXPECT_EQ(t.host.getProgram(), 1);
    EXPECT_EQ(t.host.programName(), "Bright lead with a very ");   // 24 of the 31 kept
    // The record's object field holds the plug-in instance. Going through it shows the stored name
    // of up to 31 characters, where the host is given 24.
    auto* instance = static_cast<W6_Plugin_Vst*>(t.host.effect()->object);
    EXPECT_STREQ(instance->currentProgramName, "Bright lead with a very long na");
    t.host.setProgram(3);   // no such program: nothing changes
    t.host.setProgram(-1);
    // The largest int32 value, to catch a range check that adds to the index and overflows.
    t.host.setProgram(static_cast<int32_t>(0x7FFFFFFF));
    EXPECT_EQ(t.host.getProgram(), 1);
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(t.log(), (Lines{"program 2 current=0", "program 1 current=2"}));

    // A renaming is cut to 31 characters when stored and to 24 when read by the host. It changes
    // the current name and leaves the program number as it was.
    std::string renamed = "My own sound with a name longer than thirty-one";
    EXPECT_EQ(t.host.dispatch(effSetProgramName, 0, 0, renamed.data()), 0);
    EXPECT_EQ(t.host.programName(), "My own sound with a name");
    EXPECT_STREQ(instance->currentProgramName, "My own sound with a name longer");
    // The list itself keeps its names.
    EXPECT_EQ(t.host.programNameIndexed(1), "Bright lead with a very ");
}

TEST(Dispatcher, EditorRectangle) {
    // The rectangle is given with or without the editor flag. ERect has 16-bit fields, so the
    // width of 70000 is narrowed to 70000 - 65536 = 4464.
    const struct {
        int32_t width, height;
        uint32_t flags;
    } cases[] = {{256, 256, 0}, {640, 480, W6_PLUGIN_HAS_EDITOR}, {70000, 5, 0}};
    for (const auto& c : cases) {
        TestHost t;
        t.plugin.editorWidth = c.width;
        t.plugin.editorHeight = c.height;
        t.plugin.addFlags = c.flags;
        ASSERT_NE(t.create(), nullptr);
        // The plug-in stores the address of a rectangle in this pointer, so the host passes a
        // pointer to a pointer and provides no storage.
        ERect* rect = nullptr;
        EXPECT_EQ(t.host.dispatch(effEditGetRect, 0, 0, &rect), 1);
        ASSERT_NE(rect, nullptr);
        EXPECT_EQ(rect->top, 0);
        EXPECT_EQ(rect->left, 0);
        EXPECT_EQ(rect->bottom, static_cast<int16_t>(c.height));
        EXPECT_EQ(rect->right, static_cast<int16_t>(c.width));
    }
}

TEST(Dispatcher, CanDoAnswers) {
    // Expected answers for three plug-ins: without MIDI flags, sending and receiving. Sending and
    // receiving are independent, and a missing ability answers 0, not -1. Texts must match
    // exactly: another case, a missing letter or a trailing blank gives 0.
    const struct {
        const char* text;
        VstIntPtr plain, sending, receiving;
    } cases[] = {
        {"sendVstEvents", 0, 1, 0},
        {"sendVstMidiEvent", 0, 1, 0},
        {"receiveVstEvents", 0, 0, 1},
        {"receiveVstMidiEvent", 0, 0, 1},
        {"receiveVstTimeInfo", 1, 1, 1},
        {"bypass", 1, 1, 1},
        {"Bypass", 0, 0, 0},
        {"bypas", 0, 0, 0},
        {"bypass ", 0, 0, 0},
        {"", 0, 0, 0},
        {"sendVstTimeInfo", 0, 0, 0},
    };
    TestHost plain, sending, receiving;
    sending.plugin.addFlags = W6_PLUGIN_SEND_MIDI;
    receiving.plugin.addFlags = W6_PLUGIN_RECEIVE_MIDI;
    ASSERT_NE(plain.create(), nullptr);
    ASSERT_NE(sending.create(), nullptr);
    ASSERT_NE(receiving.create(), nullptr);
    for (const auto& c : cases) {
        EXPECT_EQ(plain.host.canDo(c.text), c.plain) << c.text;
        EXPECT_EQ(sending.host.canDo(c.text), c.sending) << c.text;
        EXPECT_EQ(receiving.host.canDo(c.text), c.receiving) << c.text;
    }
}

TEST(Dispatcher, PinProperties) {
    // The label ends in one hexadecimal digit, the pin's lowest four bits: 10 gives A, 17 gives 1,
    // 16 gives 0 and -1 gives F. Flag 1 marks an active pin and flag 2 the first of a stereo pair,
    // so even pins have 3 and odd ones 1. Pins beyond the two real inputs and outputs are answered
    // as well.
    const struct {
        int32_t opcode, pin;
        const char* label;
        int32_t flags;
    } cases[] = {
        {effGetInputProperties, 0, "input 0", 3},    {effGetInputProperties, 1, "input 1", 1},
        {effGetInputProperties, 2, "input 2", 3},    {effGetInputProperties, 3, "input 3", 1},
        {effGetInputProperties, 10, "input A", 3},   {effGetInputProperties, 17, "input 1", 1},
        {effGetOutputProperties, 16, "output 0", 3}, {effGetOutputProperties, 15, "output F", 1},
        {effGetOutputProperties, -1, "output F", 1},
    };
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    for (const auto& c : cases) {
        VstPinProperties pin;
        // A known pattern in each byte, so that fields the plug-in must leave alone can be
        // recognised afterwards, such as 0x5A5A5A5A in a 32-bit field.
        std::memset(&pin, 0x5A, sizeof(pin));
        EXPECT_EQ(t.host.dispatch(c.opcode, c.pin, 0, &pin), 1) << c.label;
        EXPECT_STREQ(pin.label, c.label);
        EXPECT_EQ(pin.flags, c.flags) << c.label;
        // Everything else stays as the host filled it.
        EXPECT_EQ(pin.label[std::strlen(c.label) + 1], 0x5A) << c.label;
        EXPECT_EQ(pin.arrangementType, 0x5A5A5A5A) << c.label;
        EXPECT_EQ(pin.shortLabel[0], 0x5A) << c.label;
    }
}

TEST(Events, MidiReachesTheHookInListOrderOthersAreSkipped) {
    TestHost synth, receiver, effect;
    synth.plugin.addFlags = W6_PLUGIN_IS_SYNTH;
    receiver.plugin.addFlags = W6_PLUGIN_RECEIVE_MIDI;
    // A synth and a MIDI receiver get the events, a plain effect does not. The answer is 1 for all
    // three, so a host cannot tell from it whether events were used.
    for (TestHost* t : {&synth, &receiver, &effect}) {
        ASSERT_NE(t->create(), nullptr);
        t->takeLog();
        vsthost::EventList list;
        // The offsets 10, 0, 5 are out of order on purpose: events are handed on as listed, not
        // sorted by time. The sysex and the null entry between them must not stop the walk. The
        // bytes 255, 128 and 200 must arrive as unsigned values, without being cut to 7 bits.
        list.midi(10, 0x90, 60, 100).sysex(0).null().midi(0, 0xB0, 7, 127, 24).midi(5, 0xFF, 0x80, 200);
        EXPECT_EQ(t->host.sendEvents(list), 1);
        vsthost::EventList none;
        EXPECT_EQ(t->host.sendEvents(none), 1);
    }
    const Lines delivered = {"midi 10 144 60 100", "midi 0 176 7 127", "midi 5 255 128 200"};
    EXPECT_EQ(synth.log(), delivered);
    EXPECT_EQ(receiver.log(), delivered);
    EXPECT_TRUE(effect.log().empty());
}

TEST(Audio, ParameterChangesComeOncePerBlockInAscendingOrderWithTheLastValue) {
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    t.takeLog();
    // The first block delivers every default, although the host has set nothing, so the plug-in
    // can set itself up from its parameter hook alone. The changes come before the block that uses
    // them.
    t.host.process(64);
    Lines first = defaultChanges;
    first.push_back("block 64");
    EXPECT_EQ(t.takeLog(), first);
    t.host.process(64);
    EXPECT_EQ(t.takeLog(), Lines{"block 64"});

    // Set as 3, 1, 1 and delivered as 1, 3: the order comes from the index, not from the time of
    // the call. The 0.2 for parameter 1 is overwritten before the block and is not seen; the 0.7
    // arrives as 12 in the parameter's own range.
    t.host.setParameter(3, 0.2f);
    t.host.setParameter(1, 0.2f);
    t.host.setParameter(1, 0.7f);
    t.host.setParameter(0, t.host.getParameter(0));   // unchanged: no call
    EXPECT_FLOAT_EQ(t.host.getParameter(1), 0.7f);
    t.host.process(32);
    // 0.200000003 is the float nearest to 0.2, written with nine digits.
    EXPECT_EQ(t.takeLog(), (Lines{"param 1 12", "param 3 0.200000003", "block 32"}));
}

TEST(Audio, ZeroFrameBlocksDeliverChangesButRunNoBlock) {
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    t.takeLog();
    // Some hosts send empty blocks to flush parameters. The changes are delivered, but the
    // plug-in's block hook is not called with zero frames, nor with the negative count below.
    t.host.process(0);
    EXPECT_EQ(t.takeLog(), defaultChanges);
    t.host.setParameter(2, 0.0f);
    t.host.process(-5);
    EXPECT_EQ(t.takeLog(), Lines{"param 2 0"});
}

TEST(Audio, NotANumberIsDeliveredEveryBlockAndValuesAreStoredUnclamped) {
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    // Uses up the defaults, so the log below holds just what this test sets.
    t.host.process(0);
    t.takeLog();
    const float values[] = {1.5f, -3.0f, 0.123456789f, std::numeric_limits<float>::infinity()};
    // Values outside 0 to 1, infinity included, must read back exactly as written. None of them is
    // in the log at the end, because no block runs before the next one replaces it.
    for (float value : values) {
        t.host.setParameter(3, value);
        EXPECT_EQ(t.host.getParameter(3), value);
    }
    t.host.setParameter(3, std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(t.host.getParameter(3)));
    // NaN is unequal even to itself, so a comparison with the last delivered value finds a change
    // each time. Two blocks therefore give two lines.
    t.host.process(0);
    t.host.process(0);
    EXPECT_EQ(t.takeLog(), (Lines{"param 3 nan", "param 3 nan"}));
    // One index below and one above the five parameters: the writes are ignored, so the log
    // checked above would not be the place to look for them; the reads give 0.
    t.host.setParameter(-1, 0.5f);
    t.host.setParameter(5, 0.5f);
    EXPECT_EQ(t.host.getParameter(-1), 0.0f);
    EXPECT_EQ(t.host.getParameter(5), 0.0f);
}

TEST(Audio, BlocksWriteTheOutputsAndTheDoubleEntryWritesNothing) {
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    // 0.5, 0.625 and 0.75 are exact in binary, so the samples can be compared without a tolerance.
    t.host.fillInputs(0.5f);
    t.host.process(16);
    for (int32_t i = 0; i < 16; i++) {
        ASSERT_EQ(t.host.output(0)[i], 0.625f);
        ASSERT_EQ(t.host.output(1)[i], 0.75f);
    }
    t.host.fillOutputs(0.3f);
    t.host.processDouble(16);
    for (int32_t c = 0; c < 2; c++) {
        // The expected value is the float 0.3 widened to double. That differs from the double 0.3,
        // so comparing with the latter would fail even on untouched outputs.
        for (int32_t i = 0; i < 16; i++) ASSERT_EQ(t.host.outputDouble(c)[i], static_cast<double>(0.3f));
    }
}

TEST(MidiOut, FlushedAfterTheBlockOnlyWithSendMidi) {
    // MIDI queued per block and what must reach the host. An empty queue makes no host call at
    // all, and without the send flag queued events do not go out. Of 300 events the first 256 are
    // kept.
    const struct {
        uint32_t flags;
        int32_t perBlock;
        size_t flushes, events;
    } cases[] = {
        {W6_PLUGIN_SEND_MIDI, 3, 1, 3},
        {W6_PLUGIN_SEND_MIDI, 0, 0, 0},
        {0, 3, 0, 0},
        {W6_PLUGIN_SEND_MIDI, 300, 1, 256},   // a full queue drops the rest
    };
    for (const auto& c : cases) {
        TestHost t;
        t.plugin.addFlags = c.flags;
        t.plugin.midiPerBlock = c.perBlock;
        t.plugin.quiet = 1;
        std::vector<int32_t> sizes;
        // A copy of the handler already installed. The wrapper below passes each call on to it and
        // returns its answer, so the host keeps behaving as before.
        auto handler = t.host.config.handler;
        t.host.config.handler = [&sizes, handler](vsthost::HostCall& call, void* ptr) {
            if (call.opcode == audioMasterProcessEvents && ptr != nullptr) {
                // The list is read during the call and just the sizes are copied, so nothing
                // depends on the plug-in's event memory after the callback returns.
                const auto* list = static_cast<const VstEvents*>(ptr);
                for (int32_t i = 0; i < list->numEvents; i++) sizes.push_back(list->events[i]->byteSize);
            }
            return handler(call, ptr);
        };
        ASSERT_NE(t.create(), nullptr);
        t.host.process(64);
        const auto flushes = t.host.calls(audioMasterProcessEvents);
        ASSERT_EQ(flushes.size(), c.flushes) << c.perBlock;
        // Without a flush there is no call to index below.
        if (c.flushes == 0) continue;
        ASSERT_EQ(flushes[0].events.size(), c.events);
        for (size_t i = 0; i < c.events; i++) {
            // Offsets count up from 0 in the order of queueing. With 300 events this also shows
            // that it is the late ones, 256 to 299, that are lost.
            EXPECT_EQ(flushes[0].events[i].deltaFrames, static_cast<int32_t>(i));
            EXPECT_EQ(flushes[0].events[i].status, 0x90);
            EXPECT_EQ(flushes[0].events[i].data1, 60);
            EXPECT_EQ(flushes[0].events[i].data2, 100);
            EXPECT_EQ(sizes[i], 24);
        }
        // The queue is empty after each flush.
        t.host.clearCalls();
        t.host.process(64);
        ASSERT_EQ(t.host.calls(audioMasterProcessEvents).size(), 1u);
        EXPECT_EQ(t.host.calls(audioMasterProcessEvents)[0].events.size(), c.events);
    }
}

TEST(MidiOut, ZeroFrameBlockStillFlushes) {
    TestHost t;
    t.plugin.addFlags = W6_PLUGIN_SEND_MIDI;
    // The events are queued from the parameter hook, which runs for an empty block too. The queue
    // must be flushed even when no block hook was called, or these events would wait for a later
    // block.
    t.plugin.midiPerParameterChange = 1;
    t.plugin.quiet = 1;
    ASSERT_NE(t.create(), nullptr);
    t.host.process(0);
    const auto flushes = t.host.calls(audioMasterProcessEvents);
    ASSERT_EQ(flushes.size(), 1u);
    ASSERT_EQ(flushes[0].events.size(), 5u);   // one per parameter change
    // The fifth event belongs to parameter 4, so the MIDI order follows the ascending order of the
    // changes.
    EXPECT_EQ(flushes[0].events[4].status, 0xB0);
    EXPECT_EQ(flushes[0].events[4].data1, 4);
}

TEST(HostServices, CapabilitiesFromTheCanDoAnswers) {
    // Each yes sets the bit at its text's position: "sendVstEvents" is bit 0, "sizeWindow" bit 7,
    // giving 0x80, and the fourteenth text bit 13, giving 0x2000. Fourteen times yes is 0x3FFF. An
    // answer counts as yes when it is exactly 1, so neither -1 nor 2 sets a bit.
    const struct {
        const char* what;
        VstIntPtr everything;
        std::map<std::string, VstIntPtr> answers;
        int32_t capabilities;
    } cases[] = {
        {"yes to everything", 1, {}, 0x3FFF},
        {"no to everything", 0, {}, 0},
        {"refuses everything", -1, {}, 0},
        {"size window only", 0, {{"sizeWindow", 1}}, 0x80},
        {"last and first", 0, {{"sendVstEvents", 1}, {"sendVstMidiEventFlagIsRealtime", 1}}, 0x2001},
        {"an answer of 2 is no yes", 0, {{"offline", 2}}, 0},
    };
    for (const auto& c : cases) {
        TestHost t;
        t.host.config.canDoDefault = c.everything;
        t.host.config.canDo = c.answers;
        ASSERT_NE(t.create(), nullptr);
        t.host.open();
        EXPECT_EQ(t.logOf("host").at(0), "host caps=" + std::to_string(c.capabilities) + " id=0 vendor=1 vst=2400")
            << c.what;
        // Each of the fourteen texts is asked once, in order.
        const auto asked = t.host.calls(audioMasterCanDo);
        ASSERT_EQ(asked.size(), 14u) << c.what;
        // The position in this table is also the bit number, so changing the order of the texts
        // would change the meaning of the mask.
        for (size_t i = 0; i < asked.size(); i++) EXPECT_EQ(asked[i].text, W6_HOST_CAPABILITY_TEXTS[i]);
    }
}

TEST(HostServices, HostIdFromTheExactProductString) {
    // The product text must match as a whole: another case, a trailing blank or just the first
    // word gives id 0. So does a host that answers nothing or fills the whole 64 characters.
    const struct {
        std::optional<std::string> product;
        int32_t id;
    } cases[] = {
        {"REAPER", 2},        {"energyXT", 3},
        {"Live", 4},          {"Fruity Wrapper", 5},
        {"Qtractor", 6},      {"Carla", 7},
        {"Bitwig Studio", 8}, {"Multi Host 4 Linux", 9},
        {"reaper", 0},        {"REAPER ", 0},
        {"Bitwig", 0},        {"", 0},
        {std::nullopt, 0},    {std::string(64, 'x'), 0},
    };
    for (const auto& c : cases) {
        TestHost t;
        t.host.config.product = c.product;
        t.host.config.vendorVersion = 1234;
        ASSERT_NE(t.create(), nullptr);
        t.host.open();
        EXPECT_EQ(t.logOf("host").at(0), "host caps=0 id=" + std::to_string(c.id) + " vendor=1234 vst=2400")
            << c.product.value_or("(none)");
    }
}

TEST(HostServices, VersionAfterOpen) {
    const struct {
        VstIntPtr answer;
        int32_t recorded;
    } cases[] = {{2400, 2400}, {2300, 2300}};
    for (const auto& c : cases) {
        // The zero must come after creation, as a host answering 0 to the entry point gets no
        // effect. Opening asks again and records 1 for the answer 0; a second open picks up the
        // new version, so the value is not fixed by the first.
        TestHost t;
        ASSERT_NE(t.create(), nullptr);
        t.host.config.version = 0;   // after creation: the probe records 1
        t.host.open();
        EXPECT_EQ(t.logOf("host").at(0), "host caps=0 id=0 vendor=1 vst=1");
        t.host.config.version = c.answer;
        t.host.open();
        EXPECT_EQ(t.logOf("host").at(1), "host caps=0 id=0 vendor=1 vst=" + std::to_string(c.recorded));
    }
}

TEST(HostServices, TimeInfoIsNarrowedToFloat) {
    TestHost t;
    t.plugin.readTime = 1;
    t.plugin.quiet = 1;
    VstTimeInfo& time = t.host.config.time;
    // Floats of this size are 8 apart, so 123456789.25 becomes 123456792 in the expected line. In
    // the same way 0.1 shows up as 0.100000001.
    time.samplePos = 123456789.25;
    time.sampleRate = 96000.0;
    time.ppqPos = 1.5;
    time.tempo = 120.0;
    time.cycleStartPos = 0.1;
    time.cycleEndPos = 16.0;
    // Of these flags the playing bit, worth 2, is what the log shows as play=2. The cycle
    // positions come through although no flag here marks them as valid.
    time.flags = kVstTransportPlaying | kVstTempoValid | kVstPpqPosValid | kVstNanosValid;
    ASSERT_NE(t.create(), nullptr);
    // Differs from the 96000 in the time info, so the logged rate shows which of the two sources
    // was used.
    t.host.setSampleRate(44100.0f);
    t.host.process(8);
    EXPECT_EQ(t.logOf("time"), Lines{"time play=2 pos=123456792 rate=96000 ppq=1.5 tempo=120 cycle=0.100000001..16"});
    const auto asked = t.host.calls(audioMasterGetTime);
    ASSERT_EQ(asked.size(), 1u);
    // The value of this call tells the host which fields the plug-in wants; a host may leave the
    // others unfilled.
    EXPECT_EQ(asked[0].value, 0x1600);

    // Without an answer every field keeps its value.
    t.host.config.provideTime = false;
    t.host.process(8);
    EXPECT_EQ(t.logOf("time").at(1), t.logOf("time").at(0));
}

TEST(HostServices, UpdateHostParameterMakesExactlyThreeCalls) {
    TestHost t;
    t.plugin.reportParameter = 3;
    t.plugin.reportValue = 0.5f;
    ASSERT_NE(t.create(), nullptr);
    t.host.config.answers[audioMasterBeginEdit] = 0;   // whatever the host answers
    // Removes the version question from creation, so the three calls below are the whole record.
    t.host.clearCalls();
    // The program change is what makes the test plug-in report its parameter. Begin and end must
    // enclose the new value so that a host can record it as one gesture, and the 0 answered to the
    // begin must not cut the sequence short.
    t.host.setProgram(1);
    const auto calls = t.hostCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].opcode, audioMasterBeginEdit);
    EXPECT_EQ(calls[0].index, 3);
    EXPECT_EQ(calls[1].opcode, audioMasterAutomate);
    EXPECT_EQ(calls[1].index, 3);
    EXPECT_EQ(calls[1].opt, 0.5f);
    EXPECT_EQ(calls[2].opcode, audioMasterEndEdit);
    EXPECT_EQ(calls[2].index, 3);
    for (const auto& call : calls) EXPECT_FALSE(call.nullEffect);
}

// The chunk of a plug-in in program 2 with parameters 0 and 3 moved.
std::vector<uint8_t> savedState(TestHost& t) {
    // 0.25 and 0.875 are exact as floats, so they survive the chunk and can be compared for
    // equality. Parameters 1, 2 and 4 keep their defaults.
    t.host.setProgram(2);
    t.host.setParameter(0, 0.25f);
    t.host.setParameter(3, 0.875f);
    return t.host.getChunk(0);
}

// Reads four bytes as a little-endian number; offset + 3 must lie inside the chunk. The top byte
// is widened first because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t wordAt(const std::vector<uint8_t>& chunk, size_t offset) {
    return chunk[offset] | chunk[offset + 1] << 8 | chunk[offset + 2] << 16 |
           static_cast<uint32_t>(chunk[offset + 3]) << 24;
}

TEST(Chunk, RoundTripRestoresProgramThenValues) {
    TestHost source;
    ASSERT_NE(source.create(), nullptr);
    const std::vector<uint8_t> chunk = savedState(source);
    // Four header words, 16 bytes, hold magic, version, program and parameter count. One 4-byte
    // value per parameter follows, so five parameters make 36 bytes.
    ASSERT_EQ(chunk.size(), 16u + 5 * 4);
    EXPECT_EQ(wordAt(chunk, 0), W6_CHUNK_MAGIC);
    EXPECT_EQ(wordAt(chunk, 4), W6_CHUNK_VERSION);
    EXPECT_EQ(wordAt(chunk, 8), 2u);
    EXPECT_EQ(wordAt(chunk, 12), 5u);
    EXPECT_EQ(source.host.getChunk(1), chunk);   // the program chunk holds the same state

    TestHost target;
    ASSERT_NE(target.create(), nullptr);
    // Delivers the defaults now, so the log after loading shows just what the chunk changed.
    target.host.process(0);
    target.takeLog();
    EXPECT_EQ(target.host.setChunk(chunk), 1);
    EXPECT_EQ(target.host.getProgram(), 2);
    EXPECT_EQ(target.host.programName(), "Pad");
    for (int32_t i = 0; i < 5; i++) EXPECT_EQ(target.host.getParameter(i), source.host.getParameter(i)) << i;
    target.host.process(0);
    // The program hook runs while the chunk is being loaded and the values follow with the next
    // block. Parameter 0 runs from 20 to 20000, so 0.25 arrives as 20 + 0.25 * 19980 = 5015. The
    // three parameters that equal their defaults are not reported.
    EXPECT_EQ(target.takeLog(), (Lines{"program 2 current=0", "param 0 5015", "param 3 0.875"}));
}

TEST(Chunk, StorageStaysValidUntilTheNextRequest) {
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    void* first = nullptr;
    void* second = nullptr;
    // The plug-in keeps ownership of the bytes and hands out a pointer, so the host has to copy
    // them before it asks again.
    const VstIntPtr size = t.host.dispatch(effGetChunk, 0, 0, &first);
    ASSERT_GT(size, 0);
    const std::vector<uint8_t> before(static_cast<uint8_t*>(first), static_cast<uint8_t*>(first) + size);
    t.host.setParameter(1, 1.0f);
    t.host.process(32);
    // Changed parameters and processing must not show through in a chunk already handed out.
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(first), static_cast<uint8_t*>(first) + size), before);
    EXPECT_EQ(t.host.dispatch(effGetChunk, 1, 0, &second), size);
    // The next request reuses the same storage, so the bytes behind the first pointer now describe
    // the new state. An index other than 0 or 1 answers 0.
    EXPECT_EQ(second, first);
    EXPECT_EQ(t.host.dispatch(effGetChunk, 2, 0, &second), 0);
}

TEST(Chunk, ForeignOrDamagedChunksChangeNothing) {
    TestHost source;
    ASSERT_NE(source.create(), nullptr);
    const std::vector<uint8_t> good = savedState(source);
    TestHost wider;
    wider.plugin.extraParameters = 1;
    ASSERT_NE(wider.create(), nullptr);
    const std::vector<uint8_t> sixParameters = wider.host.getChunk(0);

    // Copies the valid chunk and replaces one byte. Words are little-endian, so offsets 4, 8 and
    // 12 hit the low bytes of version, program and count. Changing one at a time shows that each
    // check works without help from the others.
    auto with = [&good](size_t offset, uint8_t byte) {
        std::vector<uint8_t> changed = good;
        changed[offset] = byte;
        return changed;
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    const struct {
        const char* what;
        std::vector<uint8_t> chunk;
    } cases[] = {
        {"empty", {}},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 16)},
        {"short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"longer", longer},
        {"foreign magic", with(0, 'X')},
        {"other version", with(4, 2)},
        {"other parameter count", with(12, 4)},
        {"another plug-in's count", sixParameters},
        {"no such program", with(8, 7)},
    };
    for (const auto& c : cases) {
        TestHost t;
        ASSERT_NE(t.create(), nullptr);
        t.host.process(0);
        t.takeLog();
        EXPECT_EQ(t.host.setChunk(c.chunk), 0) << c.what;
        EXPECT_EQ(t.host.getProgram(), 0) << c.what;
        // The default of 1000 in the range 20 to 20000: 980 / 19980, about 0.049.
        EXPECT_FLOAT_EQ(t.host.getParameter(0), 980.0f / 19980.0f) << c.what;
        // A chunk applied in part would leave changes waiting, and this empty block would bring
        // them into the log.
        t.host.process(0);
        EXPECT_TRUE(t.log().empty()) << c.what;
    }
    TestHost t;
    ASSERT_NE(t.create(), nullptr);
    // 36 is the right size for this plug-in, so the null pointer alone must cause the refusal.
    EXPECT_EQ(t.host.dispatch(effSetChunk, 0, 36, nullptr), 0);
}

TEST(Survival, HostScribblesAndAbandonedInstances) {
    // A scanner creates an instance, queries it and walks away; another host writes its
    // own pointers into user and resvd1. Neither disturbs a later instance.
    TestHost abandoned;
    ASSERT_NE(abandoned.create(), nullptr);
    EXPECT_EQ(abandoned.host.dispatch(effGetPlugCategory), kPlugCategEffect);
    EXPECT_EQ(abandoned.host.effectName(), "test plugin");

    TestHost t;
    t.plugin.addFlags = W6_PLUGIN_IS_SYNTH;
    AEffect* effect = t.create();
    ASSERT_NE(effect, nullptr);
    // These fields now hold pointers to unrelated objects. The whole life cycle below must work
    // without the plug-in taking either one for its own data.
    effect->user = &t;
    effect->resvd1 = reinterpret_cast<VstIntPtr>(&abandoned);
    t.host.setSampleRate(44100.0f);
    t.host.open();
    t.host.resume();
    t.host.sendMidi({{0, 0x90, 64, 90}});
    t.host.process(128);
    t.host.suspend();
    EXPECT_EQ(t.host.close(), 0);
    // The plug-in is destroyed exactly once, and "deleted" is the last thing logged.
    EXPECT_EQ(t.logOf("destroy").size(), 1u);
    EXPECT_EQ(t.log().back(), "deleted");
    // The abandoned one is still intact; closing without ever opening is fine too.
    EXPECT_EQ(abandoned.host.programNameIndexed(2), "Pad");
    EXPECT_EQ(abandoned.host.close(), 0);
    EXPECT_EQ(abandoned.log().back(), "deleted");
}

TEST(Timer, OnceWithMinusOneAndNoTickAfterClose) {
    TestHost once;
    // An interval of -1 asks for a single tick; the 10 below repeats.
    once.plugin.timerInterval = -1;
    ASSERT_NE(once.create(), nullptr);
    once.host.open();
    TestHost periodic;
    periodic.plugin.timerInterval = 10;
    ASSERT_NE(periodic.create(), nullptr);
    periodic.host.open();

    // Waits until both timers have done enough, for about 10 seconds at most. Polling ends early
    // on a fast machine and still passes on a loaded one, where a fixed pause might be too short.
    for (int i = 0; i < 2000 && (periodic.logOf("timer").size() < 5 || once.logOf("timer").empty()); i++) {
        W6_Sleep(5);
    }
    ASSERT_GE(periodic.logOf("timer").size(), 5u);
    // By now the periodic timer has ticked several more times; the single shot never again.
    const size_t ticks = periodic.logOf("timer").size();
    // Three further ticks of the periodic timer give the single shot time in which a wrong second
    // tick would show.
    for (int i = 0; i < 2000 && periodic.logOf("timer").size() < ticks + 3; i++) W6_Sleep(5);
    EXPECT_EQ(once.logOf("timer").size(), 1u);

    periodic.host.close();
    // Taken after close has returned. 40 ms are four intervals of 10 ms, so a timer still running
    // would add lines, possibly calling into an object that is gone.
    const Lines closed = periodic.log();
    EXPECT_EQ(closed.back(), "deleted");
    W6_Sleep(40);
    EXPECT_EQ(periodic.log(), closed);
    once.host.close();
    EXPECT_EQ(once.logOf("timer").size(), 1u);
}

}   // namespace
