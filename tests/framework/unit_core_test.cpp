// The instance record, the lists, parameter change tracking and the entry point, driven
// directly on objects of the framework (no module, no host library).
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/W6_Entry.h"
#include "framework/W6_Plugin.h"

namespace {

// The destructors of the counted types below add to these two. Other tests delete counted
// parameters as well, so a test that reads the totals sets them to zero first.
int parametersDeleted = 0;
int programsDeleted = 0;

struct CountedParameter : W6_ParamFloat {
    // The default equals the minimum, so a fresh parameter with the range -1..1 starts at -1.
    CountedParameter(float min, float max) : W6_ParamFloat("counted", min, min, max, 0.0f) {}
    ~CountedParameter() override { parametersDeleted++; }
};

struct CountedProgram : W6_Program {
    using W6_Program::W6_Program;
    ~CountedProgram() override { programsDeleted++; }
};

// Records what the tracking hands to the plug-in.
struct TrackingPlugin : W6_Plugin {
    std::vector<std::pair<int32_t, float>> changes;
    // Keeps the calls in order of arrival, so tests can check the order and number of
    // notifications as well as the values.
    void onParameterChange(int32_t index, float value) override { changes.emplace_back(index, value); }
};

// Checks the bare base object before any layer above it has set channels or flags, which is why
// those are still zero here.
TEST(PluginBase, FreshRecordHoldsTheFrameworkDefaults) {
    auto* base = new W6_Plugin_Base;
    EXPECT_STREQ(base->effectName, "test plugin");
    EXPECT_STREQ(base->vendorName, "orvel.dunmarch");
    EXPECT_STREQ(base->productName, "w6 example plugin");
    EXPECT_EQ(base->uniqueId, 0x57360000);
    EXPECT_EQ(base->vendorVersion, 0);
    EXPECT_EQ(base->latency, 0);
    EXPECT_EQ(base->tailSize, 0);
    EXPECT_EQ(base->flags, 0u);
    EXPECT_EQ(base->numInputs, 0);
    EXPECT_EQ(base->numOutputs, 0);
    EXPECT_EQ(base->editorRect.x, 0);
    EXPECT_EQ(base->editorRect.y, 0);
    EXPECT_EQ(base->editorRect.editorWidth, 256);
    EXPECT_EQ(base->editorRect.editorHeight, 256);
    EXPECT_FALSE(base->firstResumeDone);
    EXPECT_EQ(base->parameters.getCount(), 0u);
    EXPECT_EQ(base->parameters.getCapacity(), 16u);
    EXPECT_EQ(base->programs.getCount(), 0u);
    EXPECT_EQ(base->programs.getCapacity(), 16u);
    for (int32_t i = 0; i < W6_MAX_PARAMETERS; i++) {
        ASSERT_EQ(base->parameterValues[i].load(), 0.0f) << i;
        ASSERT_EQ(base->notifiedValues[i].load(), 0.0f) << i;
        ASSERT_EQ(base->mirrorValues[i].load(), 0.0f) << i;
    }
    // The mask is the size minus one, which works as a wrap for a power of two: position 511 stays
    // 511, and 512 & 511 gives 0.
    for (W6_Queue* queue : {&base->queueA, &base->queueB}) {
        EXPECT_NE(queue->data, nullptr);
        EXPECT_EQ(queue->size, 512);
        EXPECT_EQ(queue->mask, 511);
        EXPECT_EQ(queue->readPosition.load(), 0);
        EXPECT_EQ(queue->writePosition.load(), 0);
    }
    // The base layer has no effect record to hand out, so its formatEntry answers null. The VST
    // layer overrides that.
    EXPECT_EQ(base->formatEntry(nullptr), nullptr);
    delete base;
}

// The VST layer's constructor replaces the base's zero channels and flags. The host callback and
// the record's magic stay empty, because formatEntry hasn't run yet.
TEST(PluginBase, VstLayerDefaults) {
    auto* plugin = new W6_Plugin;
    EXPECT_EQ(plugin->flags, W6_PLUGIN_HAS_CHUNKS | W6_PLUGIN_NO_SOUND_IN_STOP);
    EXPECT_EQ(plugin->numInputs, 2);
    EXPECT_EQ(plugin->numOutputs, 2);
    EXPECT_FALSE(plugin->isOpen);
    EXPECT_FALSE(plugin->isProcessing);
    EXPECT_TRUE(plugin->isSuspended);
    EXPECT_EQ(plugin->knobMode, 2);
    EXPECT_EQ(plugin->currentProgram, 0);
    EXPECT_STREQ(plugin->currentProgramName, "default");
    EXPECT_EQ(plugin->sampleRate, 0.0f);
    EXPECT_EQ(plugin->hostCallback, nullptr);
    EXPECT_EQ(plugin->effect.magic, 0);
    EXPECT_EQ(plugin->midiOut, nullptr);
    EXPECT_EQ(plugin->timer, nullptr);
    EXPECT_EQ(plugin->timerInterval, -1);
    delete plugin;
}

TEST(Array, GrowsByDoublingAndKeepsItsElements) {
    // Capacity starts at 16 and doubles when an append finds no room, not when the last slot is
    // filled: 16 appends leave it at 16, the 17th makes it 32, the 33rd makes it 64, and 100
    // appends end at 128.
    const struct {
        int appends;
        uint32_t capacity;
    } cases[] = {{0, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}, {100, 128}};
    for (const auto& c : cases) {
        W6_Array list(sizeof(int32_t));
        // Append copies the bytes behind the pointer. The same variable is passed each time, yet
        // the check below finds a different number in each slot.
        for (int32_t i = 0; i < c.appends; i++) ASSERT_TRUE(list.append(&i));
        EXPECT_EQ(list.getCount(), static_cast<uint32_t>(c.appends)) << c.appends;
        EXPECT_EQ(list.getCapacity(), c.capacity) << c.appends;
        for (int32_t i = 0; i < c.appends; i++) {
            ASSERT_EQ(*static_cast<int32_t*>(list.element(i)), i) << c.appends;
        }
        // A reset also gives up the grown storage: after 100 appends the capacity drops from 128
        // back to 16. The list could be filled again at this point.
        list.reset();
        EXPECT_EQ(list.getCount(), 0u);
        EXPECT_EQ(list.getCapacity(), 16u);
        // The second call checks that destroying an already destroyed list does no harm, so
        // cleanup paths may overlap.
        list.destroy();
        list.destroy();
        EXPECT_EQ(list.data, nullptr);
    }
}

// An index is the parameter's position in the list, given out by appendParameter. Accepted
// parameters belong to the plug-in and are deleted with it.
TEST(PluginBase, AppendParameterNumbersInOrderAndStopsAt256) {
    auto* plugin = new W6_Plugin;
    auto* first = new W6_Parameter;
    auto* second = new W6_Parameter;
    EXPECT_TRUE(plugin->appendParameter(first));
    EXPECT_TRUE(plugin->appendParameter(second));
    EXPECT_EQ(first->getIndex(), 0);
    EXPECT_EQ(second->getIndex(), 1);
    EXPECT_FALSE(plugin->appendParameter(nullptr));
    // Starts at 2 because two parameters are already in, and the refused null took no index. The
    // loop fills the table to exactly W6_MAX_PARAMETERS.
    for (int32_t i = 2; i < W6_MAX_PARAMETERS; i++) ASSERT_TRUE(plugin->appendParameter(new W6_Parameter));
    auto* refused = new W6_Parameter;
    EXPECT_FALSE(plugin->appendParameter(refused));
    // A refused parameter keeps the index -1 it was built with and stays the caller's, hence the
    // separate delete below.
    EXPECT_EQ(refused->getIndex(), -1);
    EXPECT_EQ(plugin->parameterCount(), W6_MAX_PARAMETERS);
    EXPECT_EQ(plugin->param(W6_MAX_PARAMETERS - 1)->getIndex(), W6_MAX_PARAMETERS - 1);
    // Lookups just past the end and below zero answer null instead of reading outside the list.
    EXPECT_EQ(plugin->param(W6_MAX_PARAMETERS), nullptr);
    EXPECT_EQ(plugin->param(-1), nullptr);
    delete refused;
    delete plugin;
}

TEST(PluginBase, DestroyDeletesParametersOnceSkippingNullsAndDeletesPrograms) {
    parametersDeleted = 0;
    programsDeleted = 0;
    auto* plugin = new W6_Plugin;
    plugin->appendParameter(new CountedParameter(0, 1));
    W6_Parameter* none = nullptr;
    // Goes straight to the array, because appendParameter refuses null. The list then holds three
    // slots with the null in the middle, and both real parameters, the one after the gap included,
    // must be deleted.
    plugin->parameters.append(&none);
    plugin->appendParameter(new CountedParameter(0, 1));
    // Built without a name, so it takes the framework's own, "default".
    plugin->appendProgram(new CountedProgram);
    plugin->appendProgram(new CountedProgram("named"));
    EXPECT_STREQ(plugin->program(0)->name, "default");
    EXPECT_STREQ(plugin->program(1)->name, "named");
    delete plugin;
    EXPECT_EQ(parametersDeleted, 2);
    EXPECT_EQ(programsDeleted, 2);
}

TEST(Tracking, FirstBlockPassesEveryDefaultInAscendingOrderThenNothing) {
    auto* plugin = new TrackingPlugin;
    plugin->appendParameter(new CountedParameter(-1, 1));
    plugin->appendParameter(new W6_ParamInt("int", 4, 1, 16));
    plugin->appendParameter(new W6_Parameter("plain", 0.5f));
    // Needs no host: with a null callback it still prepares the instance for tracking. It comes
    // after the appends, as in the entry point, where onCreate adds the parameters first.
    plugin->formatEntry(nullptr);
    plugin->dispatchParameterChanges();
    // The hook gets values in each parameter's own range, not 0..1: the counted one reports its
    // minimum -1, the integer one 4. The second dispatch then finds nothing new.
    const std::vector<std::pair<int32_t, float>> defaults = {{0, -1.0f}, {1, 4.0f}, {2, 0.5f}};
    EXPECT_EQ(plugin->changes, defaults);
    plugin->changes.clear();
    plugin->dispatchParameterChanges();
    EXPECT_TRUE(plugin->changes.empty());
    delete plugin;
}

// Changes are found by comparing values at dispatch, not by counting writes. Several writes
// between two blocks therefore give at most one call, with the last value, and none if that value
// equals the one passed before.
TEST(Tracking, HostWritesBetweenBlocks) {
    const struct {
        const char* what;
        std::vector<float> writes;   // to parameter 0 (range -1..1), in order
        int calls;
        // Value in the range -1..1, worked out as -1 + 2 * written: 0.7 gives 0.4, and 1.5 gives
        // 2.0 because the write isn't clamped. It is read just for rows that expect a call.
        float delivered;
    } cases[] = {
        {"same value", {0.0f}, 0, 0.0f},
        {"last of two", {0.2f, 0.7f}, 1, 0.4f},
        {"back to the old value", {0.9f, 0.0f}, 0, 0.0f},
        {"outside 0..1", {1.5f}, 1, 2.0f},
    };
    for (const auto& c : cases) {
        auto* plugin = new TrackingPlugin;
        plugin->appendParameter(new CountedParameter(-1, 1));
        plugin->formatEntry(nullptr);
        // Sets a known starting point: 0.0 is passed on as -1 and the record is cleared, so what
        // follows counts the writes of the row alone.
        plugin->setParameter(0, 0.0f);
        plugin->dispatchParameterChanges();
        plugin->changes.clear();
        for (float value : c.writes) plugin->setParameter(0, value);
        plugin->dispatchParameterChanges();
        ASSERT_EQ(plugin->changes.size(), static_cast<size_t>(c.calls)) << c.what;
        if (c.calls == 1) {
            EXPECT_FLOAT_EQ(plugin->changes[0].second, c.delivered) << c.what;
        }
        delete plugin;
    }
}

// NaN compares unequal even to itself, so the comparison with the last value passed on reports a
// change at each dispatch: three blocks, three calls. The result is checked with isnan for the
// same reason, as an equality check would fail.
TEST(Tracking, NotANumberIsPassedOnEveryBlock) {
    auto* plugin = new TrackingPlugin;
    plugin->appendParameter(new W6_Parameter("plain", 0.5f));
    plugin->formatEntry(nullptr);
    plugin->setParameter(0, std::nanf(""));
    for (int block = 0; block < 3; block++) plugin->dispatchParameterChanges();
    ASSERT_EQ(plugin->changes.size(), 3u);
    for (const auto& change : plugin->changes) EXPECT_TRUE(std::isnan(change.second));
    delete plugin;
}

TEST(Tracking, MarkAllAndMirror) {
    auto* plugin = new TrackingPlugin;
    plugin->appendParameter(new W6_Parameter("a", 0.1f));
    plugin->appendParameter(new W6_Parameter("b", 0.2f));
    plugin->formatEntry(nullptr);
    plugin->dispatchParameterChanges();
    plugin->setParameter(1, 0.6f);
    plugin->changes.clear();

    // Copies the current values into the mirror without calling the hook. Parameter 1 already
    // shows 0.6 there, although no dispatch has passed that value on yet.
    plugin->updateMirrorValues();
    EXPECT_TRUE(plugin->changes.empty());
    EXPECT_EQ(plugin->mirrorValues[0].load(), 0.1f);
    EXPECT_EQ(plugin->mirrorValues[1].load(), 0.6f);

    // Marking makes parameter 0 go out again although its value is the same. Parameter 1 has both
    // a pending write and the mark, and still goes out once.
    plugin->markAllParametersChanged();
    plugin->dispatchParameterChanges();
    const std::vector<std::pair<int32_t, float>> all = {{0, 0.1f}, {1, 0.6f}};
    EXPECT_EQ(plugin->changes, all);
    delete plugin;
}

// With an empty list each of the tracking calls must run through without touching the hook.
TEST(Tracking, NoParametersNoCalls) {
    auto* plugin = new TrackingPlugin;
    plugin->formatEntry(nullptr);
    plugin->markAllParametersChanged();
    plugin->updateMirrorValues();
    plugin->dispatchParameterChanges();
    EXPECT_TRUE(plugin->changes.empty());
    delete plugin;
}

// The entry point: version check first, then creation, onCreate, formatEntry.
int created = 0;
// One log shared by the host callback and the plug-in's hooks, so that the order between the two
// sides can be compared as a single list.
std::vector<std::string> entrySteps;
VstIntPtr versionAnswer = 0;

// Logs the opcode before answering. A versionAnswer of 0 plays a host that the entry point must
// turn down.
VstIntPtr entryHost(AEffect*, int32_t opcode, int32_t, VstIntPtr, void*, float) {
    entrySteps.push_back("host " + std::to_string(opcode));
    return opcode == audioMasterVersion ? versionAnswer : 0;
}

struct EntryPlugin : W6_Plugin {
    EntryPlugin() { created++; }
    void onCreate() override {
        // Nothing is bound yet: host services answer without calling, the record is zero.
        entrySteps.push_back("onCreate magic=" + std::to_string(effect.magic) +
                             " version=" + std::to_string(hostGetVersion()));
        appendParameter(new W6_Parameter("late", 0.75f));
    }
    // Logs, then leaves the work to the real implementation, so the returned record is usable.
    AEffect* formatEntry(audioMasterCallback host) override {
        entrySteps.push_back("formatEntry");
        return W6_Plugin::formatEntry(host);
    }
};

TEST(Entry, VersionZeroCreatesNothingOtherwiseCreateOnCreateFormatEntry) {
    auto create = []() -> W6_Plugin_Vst* { return new EntryPlugin; };
    created = 0;
    entrySteps.clear();
    versionAnswer = 0;
    // The version is asked for before the factory runs, so a host that answers 0 costs no
    // instance: created stays 0 and the log holds the one version call.
    EXPECT_EQ(W6_VstPluginMain(entryHost, create), nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(entrySteps, std::vector<std::string>{"host 1"});

    entrySteps.clear();
    versionAnswer = 2400;
    AEffect* effect = W6_VstPluginMain(entryHost, create);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(created, 1);
    // "host 1" is the entry's own version check. In onCreate hostGetVersion answers 1 rather than
    // 2400, and adds no second "host 1", because the callback isn't bound until formatEntry.
    const std::vector<std::string> steps = {"host 1", "onCreate magic=0 version=1", "formatEntry"};
    EXPECT_EQ(entrySteps, steps);
    // The parameter was appended in onCreate, so it counts in the record just because formatEntry
    // runs afterwards.
    EXPECT_EQ(effect->numParams, 1);
    EXPECT_EQ(effect->getParameter(effect, 0), 0.75f);
    EXPECT_EQ(W6_VstPluginMain(nullptr, create), nullptr);
    // Closing deletes the plug-in, and the record is part of it, so effect must not be used after
    // this line.
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
}

TEST(Entry, NullObjectAnswersZero) {
    // A zeroed record has no plug-in object behind it. The static callbacks must notice that and
    // answer zero. The three void calls at the end have no result to check; it is enough that they
    // return.
    AEffect record{};
    EXPECT_EQ(W6_Plugin_Vst::vstDispatcher(&record, effGetVstVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(W6_Plugin_Vst::vstDispatcher(nullptr, effGetVstVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(W6_Plugin_Vst::vstGetParameter(&record, 0), 0.0f);
    W6_Plugin_Vst::vstSetParameter(&record, 0, 1.0f);
    W6_Plugin_Vst::vstProcessReplacing(&record, nullptr, nullptr, 16);
    W6_Plugin_Vst::vstProcessDoubleReplacing(&record, nullptr, nullptr, 16);
}

}   // namespace

namespace {

// A host whose every answer is `hostAnswer`, recording opcodes.
VstIntPtr hostAnswer = 0;
std::vector<int32_t> hostOpcodes;
// Starts at -1 so that an empty list, which would store 0, can be told from no list at all.
int32_t flushedEvents = -1;
int32_t flushedByteSize = 0;

VstIntPtr fixedHost(AEffect*, int32_t opcode, int32_t, VstIntPtr, void* ptr, float) {
    // Details of the list are taken during the call, since flushMidi empties the queue once the
    // host returns.
    hostOpcodes.push_back(opcode);
    if (opcode == audioMasterProcessEvents && ptr != nullptr) {
        const auto* list = static_cast<const VstEvents*>(ptr);
        flushedEvents = list->numEvents;
        flushedByteSize = list->numEvents > 0 ? list->events[0]->byteSize : 0;
    }
    return hostAnswer;
}

// Runs each wrapper against one fixed answer. Version, automate and sample rate pass the number
// through, except that a version of 0 becomes 1. hostIoChanged takes any nonzero answer as yes,
// while the other yes-or-no calls accept exactly 1, so 5 and -1 mean no. Without a host the answer
// column has no effect.
TEST(HostCalls, AnswersWithoutAndWithAHost) {
    const struct {
        const char* what;
        VstIntPtr answer;
        bool bound;
        VstIntPtr version, automate, sampleRate;
        bool ioChanged, sizeWindow, canDo, beginEdit, productString;
    } cases[] = {
        {"no host", 5, false, 1, 0, 0, false, false, false, false, false},
        {"host answers 0", 0, true, 1, 0, 0, false, false, false, false, false},
        {"host answers 1", 1, true, 1, 1, 1, true, true, true, true, true},
        {"host answers 5", 5, true, 5, 5, 5, true, false, false, false, false},
        {"host answers -1", -1, true, -1, -1, -1, true, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto* plugin = new W6_Plugin;
        plugin->formatEntry(c.bound ? fixedHost : nullptr);
        hostAnswer = c.answer;
        hostOpcodes.clear();
        // fixedHost writes no text, so the marker must survive both string calls, even in the row
        // where they report success.
        char buffer[kVstMaxProductStrLen + 1] = "untouched";
        EXPECT_EQ(plugin->hostGetVersion(), c.version) << c.what;
        EXPECT_EQ(plugin->hostAutomate(0, 0.5f), c.automate) << c.what;
        EXPECT_EQ(plugin->hostGetSampleRate(), static_cast<float>(c.sampleRate)) << c.what;
        EXPECT_EQ(plugin->hostIoChanged(), c.ioChanged) << c.what;
        EXPECT_EQ(plugin->hostSizeWindow(640, 480), c.sizeWindow) << c.what;
        EXPECT_EQ(plugin->hostCanDo("offline"), c.canDo) << c.what;
        EXPECT_EQ(plugin->hostBeginEdit(2), c.beginEdit) << c.what;
        EXPECT_EQ(plugin->hostEndEdit(2), c.beginEdit) << c.what;
        EXPECT_EQ(plugin->hostGetProductString(buffer), c.productString) << c.what;
        EXPECT_EQ(plugin->hostGetVendorString(buffer), c.productString) << c.what;
        EXPECT_STREQ(buffer, "untouched") << c.what;
        // Shares the beginEdit column because it follows the same rule of exactly 1. The null list
        // is passed on to the host, which is why fixedHost checks ptr.
        EXPECT_EQ(plugin->hostProcessEvents(nullptr), c.beginEdit) << c.what;
        // Each of the eleven wrapper calls above reaches a bound host exactly once, and none does
        // without one. Opcodes from formatEntry don't count, as the log is cleared after it.
        EXPECT_EQ(hostOpcodes.size(), c.bound ? 11u : 0u) << c.what;
        delete plugin;
    }
}

TEST(HostCalls, ProbeAndTimeWithoutAHostKeepTheirNoHostValues) {
    auto* plugin = new W6_Plugin;
    plugin->formatEntry(nullptr);
    // A value set by hand shows that updateTimeInfo leaves the tempo alone when the host gives no
    // time, rather than resetting it.
    plugin->tempo = 90.0f;
    plugin->probeHost();
    plugin->updateTimeInfo();
    EXPECT_EQ(plugin->hostCapabilities, 0);
    EXPECT_EQ(plugin->hostId, 0);
    EXPECT_EQ(plugin->hostVendorVersion, 0);
    EXPECT_EQ(plugin->hostVstVersion, 1);
    EXPECT_EQ(plugin->tempo, 90.0f);
    EXPECT_EQ(plugin->hostGetTime(0), nullptr);
    delete plugin;
}

TEST(HostCalls, QueuedMidiIsHandedOverOnceInOrder) {
    auto* plugin = new W6_Plugin;
    plugin->sendMidi(0, 0x90, 60, 100);   // no queue before formatEntry: dropped
    // Has to be set before formatEntry, which makes the queue for plug-ins that carry this flag.
    plugin->flags |= W6_PLUGIN_SEND_MIDI;
    plugin->formatEntry(fixedHost);
    ASSERT_NE(plugin->midiOut, nullptr);
    hostAnswer = 0;   // whatever the host answers, the queue empties
    hostOpcodes.clear();
    // The status is cut to its low 8 bits, so 0x190 is stored as 0x90.
    plugin->sendMidi(0, 0x190, 60, 100);
    plugin->sendMidi(7, 0x80, 60, 0);
    plugin->sendMidi(9, 0xB0, 1, 0x17F);
    EXPECT_EQ(plugin->midiOut->list.numEvents, 3);
    const VstMidiEvent& last = plugin->midiOut->buffer[2];
    EXPECT_EQ(last.type, kVstMidiType);
    EXPECT_EQ(last.deltaFrames, 9);
    EXPECT_EQ(static_cast<uint8_t>(last.midiData[2]), 0x7F);   // low 8 bits
    EXPECT_EQ(static_cast<uint8_t>(plugin->midiOut->buffer[0].midiData[0]), 0x90);
    EXPECT_EQ(last.midiData[3], 0);
    // The list handed to the host holds pointers into the buffer beside it, entry n to slot n, so
    // the two must stay together.
    EXPECT_EQ(plugin->midiOut->list.events[1], reinterpret_cast<VstEvent*>(&plugin->midiOut->buffer[1]));
    plugin->flushMidi();
    EXPECT_EQ(flushedEvents, 3);
    EXPECT_EQ(flushedByteSize, 24);
    EXPECT_EQ(plugin->midiOut->list.numEvents, 0);
    plugin->flushMidi();
    // The second flush finds the queue empty and doesn't call the host, so the log still holds a
    // single opcode.
    EXPECT_EQ(hostOpcodes, std::vector<int32_t>{audioMasterProcessEvents});
    // Ten events more than fit. The queue keeps the earliest and drops the late ones: the last
    // slot still has the offset W6_MAX_MIDI_OUT_EVENTS - 1, with nothing overwritten or written
    // past the end.
    for (int32_t i = 0; i < W6_MAX_MIDI_OUT_EVENTS + 10; i++) plugin->sendMidi(i, 0x90, 1, 1);
    EXPECT_EQ(plugin->midiOut->list.numEvents, W6_MAX_MIDI_OUT_EVENTS);
    EXPECT_EQ(plugin->midiOut->buffer[W6_MAX_MIDI_OUT_EVENTS - 1].deltaFrames, W6_MAX_MIDI_OUT_EVENTS - 1);
    delete plugin;
}

}   // namespace
