// A plug-in on the framework that reports every hook, with its arguments, to the host
// that loaded it (see test_protocol.h). Built as a module only for the tests.
#include <cstdio>

#include "framework/W6_Entry.h"
#include "framework/W6_Plugin.h"
#include "tests/framework/test_protocol.h"

namespace {

// The host callback of the entry call in progress; each instance keeps its own copy, so
// that hooks before the callback is bound (onCreate) can report too.
audioMasterCallback entryHost = nullptr;

const char* const modeTexts[] = {"Off", "On"};

class TestPlugin : public W6_Plugin {
public:
    // Copies the global at construction, because a later entry call with another host overwrites
    // entryHost while this instance must go on reporting to its own.
    TestPlugin() : reportTo(entryHost) {}
    ~TestPlugin() override { report("deleted"); }

    // Asks for the configuration first, since the flags, tail size, editor size and number of
    // extra parameters below depend on it.
    void onCreate() override {
        if (reportTo != nullptr) {
            const VstIntPtr answer =
                reportTo(&effect, audioMasterVendorSpecific, w6test::kConfigMagic, 0, nullptr, 0.0f);
            // The struct is copied, so later hooks don't depend on the host's object. An answer of
            // 0 leaves the defaults of TestConfig in place.
            if (answer != 0) config = *reinterpret_cast<const w6test::TestConfig*>(answer);
        }
        // Clearing comes after adding, so a bit set in both masks ends up off.
        flags = (flags | config.addFlags) & ~config.clearFlags;
        tailSize = config.tailSize;
        editorRect.editorWidth = config.editorWidth;
        editorRect.editorHeight = config.editorHeight;
        // The order of the appends fixes the indices: Cutoff is 0, Voices 1, Mode 2, Mix 3 and
        // Steps 4, with the extras from 5 on.
        auto* cutoff = new W6_ParamFloat("Cutoff frequency ctl", 1000.0f, 20.0f, 20000.0f, 0.0f);
        cutoff->setLabel("Hz");
        appendParameter(cutoff);
        appendParameter(new W6_ParamInt("Voices", 4.0f, 1.0f, 16.0f));
        appendParameter(new W6_ParamText("Mode", 1, 2, modeTexts));
        appendParameter(new W6_Parameter("Mix", 0.5f));
        auto* steps = new W6_ParamFloat("Steps", 0.0f, 0.0f, 10.0f, 1.0f);
        steps->automatable = 0;
        appendParameter(steps);
        for (int32_t i = 0; i < config.extraParameters; i++) {
            auto* extra = new W6_Parameter("extra", 0.25f);
            // A refused parameter still belongs to the caller and would leak if it weren't deleted
            // here.
            if (!appendParameter(extra)) delete extra;
        }
        appendProgram(new W6_Program("Init"));
        appendProgram(new W6_Program("Bright lead with a very long name indeed"));
        appendProgram(new W6_Program("Pad"));
        report("create");
    }

    void onDestroy() override { report("destroy"); }

    void onStateChange(int32_t code) override {
        report("state %d", code);
        if (code == W6_EVENT_OPEN) {
            report("host caps=%d id=%d vendor=%d vst=%d", hostCapabilities, hostId, hostVendorVersion, hostVstVersion);
            // The sentinel is INT32_MIN rather than 0 or -1, so a test can pass those two on to
            // startTimer.
            if (config.timerInterval != w6test::kNoTimer) startTimer(config.timerInterval);
        }
    }

    void onParameterChange(int32_t index, float value) override {
        // Nine significant digits are enough to get the exact float back from the text.
        if (!config.quiet) report("param %d %.9g", index, static_cast<double>(value));
        for (int32_t i = 0; i < config.midiPerParameterChange; i++) sendMidi(i, 0xB0, index, 64);
    }

    void onMidiEvent(int32_t offset, int32_t status, int32_t data1, int32_t data2) override {
        report("midi %d %d %d %d", offset, status, data1, data2);
    }

    void onProgramChange(int32_t index) override {
        report("program %d current=%d", index, currentProgram.load());
        // The default index of -1 turns this off, and 0 is a valid parameter.
        if (config.reportParameter >= 0) updateHostParameter(config.reportParameter, config.reportValue);
    }

    void onProcessBlock(float** inputs, float** outputs, int32_t frames) override {
        if (!config.quiet) report("block %d", frames);
        // Output channel c carries input c plus (c + 1) / 8, so tests see both arrays used.
        for (int32_t c = 0; c < numOutputs; c++) {
            for (int32_t i = 0; i < frames; i++) {
                // A channel without a matching input counts as silence, so it carries the offset
                // alone: 0.125 on channel 0, 0.25 on channel 1.
                const float in = c < numInputs ? inputs[c][i] : 0.0f;
                outputs[c][i] = in + static_cast<float>(c + 1) / 8.0f;
            }
        }
        for (int32_t i = 0; i < config.midiPerBlock; i++) sendMidi(i, 0x90, 60, 100);
        if (config.readTime) {
            updateTimeInfo();
            report("time play=%d pos=%.9g rate=%.9g ppq=%.9g tempo=%.9g cycle=%.9g..%.9g", playState.load(),
                   static_cast<double>(samplePos.load()), static_cast<double>(sampleRate.load()),
                   static_cast<double>(ppqPos.load()), static_cast<double>(tempo.load()),
                   static_cast<double>(cycleStart.load()), static_cast<double>(cycleEnd.load()));
        }
    }

    void onTimer() override { report("timer"); }

private:
    template <typename... Args>
    void report(const char* format, Args... args) {
        if (reportTo == nullptr) return;
        char line[256];
        // Text without arguments goes through "%s", so a percent sign in it isn't read as a
        // conversion.
        if constexpr (sizeof...(Args) == 0) {
            std::snprintf(line, sizeof(line), "%s", format);
        } else {
            std::snprintf(line, sizeof(line), format, args...);
        }
        // The line lives on this stack frame, so the host has to copy it before the callback
        // returns. Text beyond 255 characters has been cut by snprintf.
        reportTo(&effect, audioMasterVendorSpecific, w6test::kLogMagic, 0, line, 0.0f);
    }

    audioMasterCallback reportTo;
    w6test::TestConfig config;
};

}   // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
    // Must be set before the framework's entry runs, because the TestPlugin constructor reads it
    // there.
    entryHost = host;
    return W6_VstPluginMain(host, []() -> W6_Plugin_Vst* { return new TestPlugin; });
}
