// The synth played in this process: W6_Synth over W6_Dssi (and, for a synth that only has
// run_multiple_synths, its instance group). Owns the loaded library, the descriptor, the port
// table, the program table and the MIDI queue of one wrapper instance. Threads as W6_Synth
// says; every DSSI call is made here: instantiation class (instantiate, activate, deactivate,
// cleanup, get_midi_controller_for_port), control class (configure, get_program) under the
// caller's library lock, audio class (connect_port, select_program, run_synth /
// run_multiple_synths) from the audio thread or while no block runs.
#pragma once

#include "hosting/W6_Dssi.h"
#include "plugin/W6_Synth.h"

static_assert(sizeof(snd_seq_event_t) == sizeof(snd_seq_event));

class W6_LocalSynth final : public W6_Synth {
public:
    // [host] Inside a zero-filled wrapper instance (the framework's operator new): the
    // queue keeps the zeros there are.
    explicit W6_LocalSynth(W6_ZeroFilledStorage zeros) : dssi(zeros) {}

    bool load(const char* path, uint32_t descriptorIndex, uint32_t channel) override;
    void unload() override;
    bool loaded() const override { return dssi.loaded; }
    W6_FileId libraryId() const override;
    W6_SynthMissing missing() const override;
    W6_LoadFailure loadFailure() const override { return dssi.failure; }
    const char* name() const override;
    const char* maker() const override;
    const char* label() const override;
    uint64_t uniqueId() const override;
    bool playable() const override { return canPlay; }
    bool hasPrograms() const override;
    uint32_t numAudioInputs() const override { return dssi.numAudioInputs; }
    uint32_t numAudioOutputs() const override { return dssi.numAudioOutputs; }
    uint32_t numControlInputs() const override { return dssi.numControlInputs; }
    uint32_t numControlOutputs() const override { return dssi.numControlOutputs; }
    W6_SynthPort controlInput(uint32_t k) const override;
    const uint32_t* controlOutputPorts() const override { return dssi.controlOutputs; }
    uint32_t controlInputPort(uint32_t k) const override;

    void readPrograms() override { dssi.readPrograms(); }
    uint32_t programCount() const override { return dssi.numDssiPrograms; }
    const char* programName(uint32_t k) const override { return dssi.getProgramName(k); }
    uint32_t programBank(uint32_t k) const override;
    uint32_t programNumber(uint32_t k) const override;
    int32_t findProgram(uint32_t bank, uint32_t number) const override { return dssi.findProgram(bank, number); }
    void selectProgram(uint32_t k) override;

    bool wouldStartEngine() override { return dssi.wouldStartEngine(); }
    void instantiate(uint32_t rate) override { dssi.instantiate(rate); }
    bool park() override { return dssi.park(); }
    bool unpark() override { return dssi.unpark(); }
    bool hasParked() const override { return dssi.hasParked(); }
    void activate() override { dssi.activate(); }
    void deactivate() override { dssi.deactivate(); }
    void cleanup() override { dssi.cleanup(); }
    bool instantiated() const override { return dssi.instantiated; }
    bool activated() const override { return dssi.activated; }
    char* configure(const char* key, const char* value) override { return dssi.configure(key, value); }

    void connectControlInput(uint32_t k, float* value) override;
    void connectControlOutput(uint32_t k, float* value) override;
    void connectAudioInput(uint32_t k, float* channel) override;
    void connectAudioOutput(uint32_t k, float* channel) override;

    W6_MidiQueue& midi() override { return dssi.midi; }
    void clearMidi() override { dssi.clearMidiEvents(); }
    void beginBlock(uint32_t frames, uint32_t maxPiece) override { dssi.beginBlock(frames, maxPiece); }
    bool nextPiece(W6_MidiPiece& piece) override { return dssi.nextPiece(piece); }
    void runPiece(uint32_t frames) override { dssi.runPiece(frames); }
    W6_SynthFastRun fastRun() override;

    bool libraryPath(char* out, size_t size) const override;
    bool findGui(char* out, size_t size) const override;

private:
    W6_Dssi dssi;
    bool canPlay = false;   // W6_DssiCanPlay of the selected descriptor
};
