// The synth the wrapper's parts reach: the one its .cfg chose. The parts take their W6_Synth
// in the wrapper's constructor, before the .cfg is read; this stands in for the choice, in
// this process (W6_LocalSynth, until told otherwise) or in a helper (W6_RemoteSynth), and
// hands every operation to it. Chosen once, at set-up ([host], before the synth is loaded);
// the usual block does not come through here (W6_SynthFastRun).
#pragma once

#include "plugin/W6_Synth.h"

// Passes each call on through one pointer and keeps no other state, so loaded library, ports,
// programs and MIDI queue all belong to the synth behind it. Switching that pointer carries
// nothing across: a library loaded or a buffer connected earlier stays with the previous synth,
// which is why the choice has to come first. myPlugin builds this around its local synth, hands it
// to its parts, and in onCreate may switch to the remote one before calling load. The parts keep
// their reference throughout and never need to know which synth answers. Neither synth is owned
// here; myPlugin destroys the remote one itself.
class W6_SynthChoice final : public W6_Synth {
public:
    // Taking a reference means there is a target from the first moment, and the forwarders rely on
    // that: they dereference the pointer without a null check. Only the address is kept, so the
    // synth given here or to choose must outlive the last call made through this object.
    explicit W6_SynthChoice(W6_Synth& chosen) : to(&chosen) {}
    // [host] Before load, while nothing runs.
    void choose(W6_Synth& chosen) { to = &chosen; }

    // The target is looked up at the moment of the call, so load reaches whatever choose set last.
    // With "process separate" and a filename, onCreate runs chooseSeparate first and the library
    // path goes to the remote synth; if the memory for that synth cannot be had, choose is never
    // reached and the same call loads into the local one. On true, onCreate asks libraryId through
    // this same object to prepare the library lock, so both answers must come from one synth.
    bool load(const char* path, uint32_t index, uint32_t channel) override { return to->load(path, index, channel); }
    void unload() override { to->unload(); }
    bool loaded() const override { return to->loaded(); }
    W6_FileId libraryId() const override { return to->libraryId(); }
    W6_SynthMissing missing() const override { return to->missing(); }
    W6_LoadFailure loadFailure() const override { return to->loadFailure(); }
    const char* name() const override { return to->name(); }
    const char* maker() const override { return to->maker(); }
    const char* label() const override { return to->label(); }
    uint64_t uniqueId() const override { return to->uniqueId(); }
    bool playable() const override { return to->playable(); }
    bool hasPrograms() const override { return to->hasPrograms(); }
    uint32_t numAudioInputs() const override { return to->numAudioInputs(); }
    uint32_t numAudioOutputs() const override { return to->numAudioOutputs(); }
    uint32_t numControlInputs() const override { return to->numControlInputs(); }
    uint32_t numControlOutputs() const override { return to->numControlOutputs(); }
    W6_SynthPort controlInput(uint32_t k) const override { return to->controlInput(k); }
    const uint32_t* controlOutputPorts() const override { return to->controlOutputPorts(); }
    uint32_t controlInputPort(uint32_t k) const override { return to->controlInputPort(k); }
    void readPrograms() override { to->readPrograms(); }
    bool readProgramsAside() override { return to->readProgramsAside(); }
    bool takePrograms() override { return to->takePrograms(); }
    bool copyProgramName(uint32_t k, char* out, size_t size) const override {
        return to->copyProgramName(k, out, size);
    }
    uint32_t programCount() const override { return to->programCount(); }
    const char* programName(uint32_t k) const override { return to->programName(k); }
    uint32_t programBank(uint32_t k) const override { return to->programBank(k); }
    uint32_t programNumber(uint32_t k) const override { return to->programNumber(k); }
    int32_t findProgram(uint32_t bank, uint32_t number) const override { return to->findProgram(bank, number); }
    void selectProgram(uint32_t k) override { to->selectProgram(k); }
    bool wouldStartEngine() override { return to->wouldStartEngine(); }
    void instantiate(uint32_t rate) override { to->instantiate(rate); }
    bool park() override { return to->park(); }
    bool unpark() override { return to->unpark(); }
    bool hasParked() const override { return to->hasParked(); }
    void activate() override { to->activate(); }
    void deactivate() override { to->deactivate(); }
    void cleanup() override { to->cleanup(); }
    bool instantiated() const override { return to->instantiated(); }
    bool activated() const override { return to->activated(); }
    char* configure(const char* key, const char* value) override { return to->configure(key, value); }
    void setBlockFrames(uint32_t frames) override { to->setBlockFrames(frames); }
    uint32_t latency() const override { return to->latency(); }
    void connectControlInput(uint32_t k, float* value) override { to->connectControlInput(k, value); }
    void connectControlOutput(uint32_t k, float* value) override { to->connectControlOutput(k, value); }
    void connectAudioInput(uint32_t k, float* channel) override { to->connectAudioInput(k, channel); }
    void connectAudioOutput(uint32_t k, float* channel) override { to->connectAudioOutput(k, channel); }
    W6_MidiQueue& midi() override { return to->midi(); }
    void clearMidi() override { to->clearMidi(); }
    void beginBlock(uint32_t frames, uint32_t maxPiece) override { to->beginBlock(frames, maxPiece); }
    bool nextPiece(W6_MidiPiece& piece) override { return to->nextPiece(piece); }
    void runPiece(uint32_t frames) override { to->runPiece(frames); }
    W6_SynthFastRun fastRun() override { return to->fastRun(); }
    bool libraryPath(char* out, size_t size) const override { return to->libraryPath(out, size); }
    bool findGui(char* out, size_t size) const override { return to->findGui(out, size); }

private:
    W6_Synth* to;
};
