// The wrapper: a VST instrument whose sound comes from the DSSI plug-in named in the
// ".cfg" file beside the module. myPlugin is the coordinator: each hook hands its work to the
// part that owns it (the parts, and who talks to whom, in README's architecture section), and
// the synth is reached through one seam, W6_Synth (here the in-process W6_LocalSynth).
#pragma once

#include <cstdint>
#include <mutex>

#include "framework/W6_Plugin.h"
#include "plugin/W6_AudioPath.h"
#include "plugin/W6_BlockHot.h"
#include "plugin/W6_Configuration.h"
#include "plugin/W6_Configure.h"
#include "plugin/W6_Controls.h"
#include "plugin/W6_Editor.h"
#include "plugin/W6_Instance.h"
#include "plugin/W6_LibraryLock.h"
#include "plugin/W6_LocalSynth.h"
#include "plugin/W6_Programs.h"
#include "plugin/W6_RemoteSynth.h"
#include "plugin/W6_Requests.h"
#include "plugin/W6_State.h"
#include "plugin/W6_SynthChoice.h"

// The most a copy without its synth keeps of a state chunk it is given.
constexpr size_t W6_HELD_STATE_LIMIT = size_t{64} << 20;

class myPlugin : public W6_Plugin {
public:
    myPlugin();
    ~myPlugin() override;

    // [host] The framework's record, with the wrapper's own audio entry.
    AEffect* formatEntry(audioMasterCallback host) override;
    // [audio] The effect record's processReplacing: the usual block straight to the synth,
    // anything else through the framework's entry.
    static void processEntry(AEffect* effect, float** inputs, float** outputs, int32_t frames);
    // [host] or [audio] The effect record's dispatcher: a block's MIDI straight into the
    // queue, every other opcode the framework's way.
    static VstIntPtr dispatchEntry(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr,
                                   float opt);

    // [host] Reads the configuration, loads the synth, makes parameters and programs.
    void onCreate() override;
    // [host] Cleans the instance up (deactivating it first) and closes the library.
    void onDestroy() override;
    // [host] Instantiates at the first resume, activates on resume, deactivates on suspend.
    void onStateChange(int32_t code) override;
    // [audio] Writes the value, kept inside its port's bounds, for the next synth call.
    void onParameterChange(int32_t index, float value) override;
    void onNormalisedChange(int32_t index, float normalised) override;
    // [audio] An effProcessEvents list into the synth's queue.
    void onMidiEvents(VstEvent* const* events, int32_t count) override;
    // [audio] Hands one MIDI message to the synth's queue for the next block.
    void onMidiEvent(int32_t offset, int32_t status, int32_t data1, int32_t data2) override;
    // [host] While resumed, records the program for the audio thread's next block; else
    // selects it at once. Either way the host is told the values it sets, each once.
    void onProgramChange(int32_t index) override;
    // [host] Keeps the pair and hands it to the instance at once (configure is control
    // class: it may run while the synth plays, under the library lock), then selects the
    // current program again (on the audio thread while resumed) and tells the host of the
    // program list. Every instance made later gets it too. False for a null text, a pair the
    // synth refused (not kept) or when nothing could be stored.
    bool setConfigure(const char* key, const char* value);
    // [timer] Reports the values marked since the last tick (the synth's own program changes
    // and mapped controllers, the GUI's moves, requests applied on the audio thread).
    void onTimer() override;
    // [any] The synth's program table is the program list (no framework object per program).
    int32_t programCount() const override;
    // [host] A shell's listing: the next synth it holds (see W6_Shell).
    int32_t onShellNextPlugin(char* name) override;
    const char* programName(int32_t index) const override;
    bool copyProgramName(int32_t index, char* text, uint32_t limit) const override;
    // [host] The state chunk: identity, program, values, configure pairs.
    VstIntPtr onSaveState(void** data) override;
    // [host] Takes a chunk of this synth (either format); applied like a program change.
    int32_t onRestoreState(const uint8_t* bytes, size_t size) override;
    // [audio] Runs the synth into the host's two channels (silence when it cannot run).
    void onProcessBlock(float** inputs, float** outputs, int32_t frames) override;
    // [host] The synth's own GUI (see W6_Editor).
    bool onEditorOpen(void* parent) override;
    void onEditorClose() override;
    void onEditorIdle() override;

    // Public for the benchmarks, which play the usual block as the fast entry does to measure
    // the synth alone. First of the wrapper's members, on a line of its own, after the
    // framework's effect record and before the values the synth's control inputs read: a usual
    // block touches the record's line, this one and the first of the values, all on one page.
    W6_BlockHot hot;

private:
    int32_t restoreEarlierState(const uint8_t* bytes, size_t size);
    int32_t restoreState(const uint8_t* bytes, size_t size);
    void resume();
    // kVstProcessLevelOffline, and how long a helper's block may take then: well below the
    // time after which a helper that does not answer counts as hung.
    static constexpr VstIntPtr W6_VST_PROCESS_LEVEL_OFFLINE = 4;
    static constexpr int64_t W6_OFFLINE_PATIENCE_NS = 500'000'000;
    bool takeLatency();
    void resolveRestoredProgram();
    void tellListTaken();
    uint32_t takeGuiMidi();
    void chooseSeparate(const W6_Config& config);
    void watchHelper();
    void allowHelperRestart();
    VstIntPtr reportHelper(W6_HelperReport& report);

    float controlValues[W6_MAX_PARAMETERS];         // control input k, parameter k's value
    float controlOutputValues[W6_MAX_PARAMETERS];   // control output k writes here
    // The synth, and the seam every part reaches it through: in this process, or (the .cfg's
    // "process separate") in a helper process, made only then.
    W6_LocalSynth localSynth;
    W6_RemoteSynth* remoteSynth;
    W6_SynthChoice choice;
    W6_Synth& synth;
    // Serialises this library's instantiation- and control-class calls process-wide.
    W6_LibraryLock libraryLock;
    // Host threads' side of state changes (resume, suspend, program and state requests):
    // whether a request is applied at once or left for the audio thread is decided under
    // it. The audio thread never takes it.
    std::mutex stateMutex;
    // The parts, each with its own job (see their headers), linked in the constructor.
    W6_Configuration configuration;
    W6_Controls controls;
    W6_Configure configure;
    W6_Requests requests;
    W6_Instance instance;
    W6_Editor editor;
    W6_Programs programs;
    W6_AudioPath audio;
    // The last effGetChunk answer.
    W6_StateWriter stateChunk;
    // The latency last put in the effect record ([host] at resume, [timer] while playing).
    std::atomic<int32_t> reportedLatency;
    // Without a synth (a copy whose library is gone, a shell's synth not found): the state a
    // host restored, handed back as it came (at most W6_HELD_STATE_LIMIT bytes).
    W6_StateWriter heldState;
};
