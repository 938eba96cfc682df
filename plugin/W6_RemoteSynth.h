// The synth played in a helper process of its own (the .cfg's "process separate"): W6_Synth
// over W6_RemoteInstance, so that a synth that crashes or hangs costs this wrapper its sound
// and never the host. No DSSI call is made in this process, and the synth's library is never
// loaded here. The description, the program table and the controller map come from the
// helper at set-up; the MIDI queue and the event list are the ones the wrapper's audio path
// fills (the in-process synth's, which the fast entry reads), cut into pieces here as there.
//
// Threads as W6_Synth says. [host] set-up calls block for the helper's answer, bounded by the
// set-up channel's time-outs; [audio] runPiece waits for the helper's answer at most the
// deadline of the piece's length (W6_RemoteDeadline) and is silent past it, or at once while
// the helper is down; selectProgram on the audio thread is a call of its own, of no frames, so
// that the values the selection wrote are there when it returns. [timer] remote() watches the
// helper and restarts it (see W6_RemoteInstance).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosting/W6_RemoteInstance.h"
#include "plugin/W6_Synth.h"

// Frames a piece may have at the most (the wrapper's scratch buffers are no longer).
constexpr uint32_t W6_REMOTE_PIECE_FRAMES = 8192;

class W6_RemoteSynth final : public W6_Synth {
public:
    // [host] queue and list: where the wrapper's audio path puts the block's MIDI.
    W6_RemoteSynth(W6_MidiQueue& queue, snd_seq_event* list);
    ~W6_RemoteSynth() override;
    W6_RemoteSynth(const W6_RemoteSynth&) = delete;
    W6_RemoteSynth& operator=(const W6_RemoteSynth&) = delete;

    // [host] The helper program to start (as W6_FindHelper found it), before load; with none,
    // load fails as a library that could not be loaded.
    void setHelper(const char* path);
    // [any] Whether load found no helper to start (or it did not answer as one).
    bool helperMissing() const { return noHelper; }
    // [host] At the end of effOpen's set-up: when the helper is why the copy plays nothing,
    // the reason into out ("no w6dssi-helper", "synth crashed (SIGSEGV)": none was found, or
    // it failed while the synth loaded, was instantiated, configured or listed its programs),
    // and the synth counts as missing from then on (the copy is the unconfigured instrument,
    // as for a library that does not load). False when set-up went well.
    bool takeSetUpFailure(char* out, size_t size);

    bool load(const char* path, uint32_t descriptorIndex, uint32_t channel) override;
    void unload() override;
    bool loaded() const override { return isLoaded; }
    W6_FileId libraryId() const override { return fileId; }
    W6_SynthMissing missing() const override;
    W6_LoadFailure loadFailure() const override;
    const char* name() const override;
    const char* maker() const override;
    const char* label() const override;
    uint64_t uniqueId() const override;
    bool playable() const override;
    bool hasPrograms() const override;
    uint32_t numAudioInputs() const override { return audioInputs; }
    uint32_t numAudioOutputs() const override { return audioOutputs; }
    uint32_t numControlInputs() const override { return controlInputs; }
    uint32_t numControlOutputs() const override { return controlOutputs; }
    W6_SynthPort controlInput(uint32_t k) const override;
    const uint32_t* controlOutputPorts() const override { return outputPorts; }
    uint32_t controlInputPort(uint32_t k) const override { return k < controlInputs ? inputPorts[k] : 0; }

    void readPrograms() override;
    // The list is read again only while no block runs (at the next resume).
    bool readProgramsAside() override { return false; }
    bool takePrograms() override { return false; }
    uint32_t programCount() const override { return numPrograms; }
    const char* programName(uint32_t k) const override;
    bool copyProgramName(uint32_t k, char* out, size_t size) const override;
    uint32_t programBank(uint32_t k) const override { return k < numPrograms ? banks[k] : 0; }
    uint32_t programNumber(uint32_t k) const override { return k < numPrograms ? numbers[k] : 0; }
    int32_t findProgram(uint32_t bank, uint32_t number) const override;
    void selectProgram(uint32_t k) override;

    // No engine of this process is started, but a group's engine in the helper is: it keeps
    // the rate of the first instance, which must not be a set-up instance's guess.
    bool wouldStartEngine() override;
    void instantiate(uint32_t rate) override;
    // Nothing is parked in a helper: a set-up instance costs a helper only while it lives.
    bool park() override { return false; }
    bool unpark() override { return false; }
    bool hasParked() const override { return false; }
    void activate() override;
    void deactivate() override;
    void cleanup() override;
    bool instantiated() const override { return isInstantiated; }
    bool activated() const override { return isActive; }
    char* configure(const char* key, const char* value) override;
    // The host's block length is what a selection alone may wait, and decides a group's latency.
    void setBlockFrames(uint32_t frames) override {
        synth.setSelectionFrames(frames);
        synth.setBlockFrames(frames);
    }
    // A group's latency in the helper, as its last answer said (0 outside a group).
    uint32_t latency() const override { return synth.latency(); }

    void connectControlInput(uint32_t k, float* value) override { synth.connectControlInput(k, value); }
    void connectControlOutput(uint32_t k, float* value) override { synth.connectControlOutput(k, value); }
    void connectAudioInput(uint32_t k, float* channel) override { synth.connectAudioInput(k, channel); }
    void connectAudioOutput(uint32_t k, float* channel) override { synth.connectAudioOutput(k, channel); }

    W6_MidiQueue& midi() override { return queue; }
    void clearMidi() override;
    void beginBlock(uint32_t frames, uint32_t maxPiece) override;
    bool nextPiece(W6_MidiPiece& piece) override;
    void runPiece(uint32_t frames) override;
    // Every block goes through runPiece.
    W6_SynthFastRun fastRun() override { return {nullptr, nullptr, reinterpret_cast<snd_seq_event*>(list)}; }

    bool libraryPath(char* out, size_t size) const override;
    bool findGui(char* out, size_t size) const override;

    // [host] See W6_RemoteInstance::setPatience.
    void setPatience(int64_t nanoseconds) { synth.setPatience(nanoseconds); }
    // [timer] The instance in its helper: its faults, its restart.
    W6_RemoteInstance& remote() { return synth; }

private:
    void describe();
    void mapControllers();
    void freePrograms();

    W6_MidiQueue& queue;
    snd_seq_event_t* list;
    uint32_t numEvents = 0;
    W6_RemoteInstance synth;
    char* helper = nullptr;
    bool noHelper = false;
    bool helperNotFound = false;
    bool setUpFailed = false;
    W6_LoadFailure libraryCheck = W6_LoadFailure::noPath;   // a look at the library's file
    bool isLoaded = false;
    bool isInstantiated = false;
    bool isActive = false;
    W6_FileId fileId{};
    uint32_t audioInputs = 0, audioOutputs = 0, controlInputs = 0, controlOutputs = 0;
    uint32_t inputPorts[W6_SYNTH_MAX_CONTROL_PORTS];
    uint32_t outputPorts[W6_SYNTH_MAX_CONTROL_PORTS];
    // The program table: bank, number and name of each (names in one pool, each terminated).
    uint32_t numPrograms = 0;
    uint32_t* banks = nullptr;
    uint32_t* numbers = nullptr;
    char** names = nullptr;
    W6_RemoteMessage programText;   // the answer the names lie in
};
