// A small VST 2.4 host for tests, tools and benchmarks. A Host loads one module by path,
// creates one instance through the module's entry point with a host callback whose answers
// are set in HostConfig, records every call the plug-in makes into the host, and drives the
// instance: dispatcher opcodes, event lists and audio blocks on buffers it owns.
//
//     vsthost::Host host;
//     host.config.product = "REAPER";
//     if (!host.load(path) || !host.instantiate()) { puts(host.error().c_str()); return 1; }
//     host.setSampleRate(48000); host.setBlockSize(256); host.open(); host.resume();
//     host.sendMidi({{0, 0x90, 60, 100}});
//     host.process(256);                 // host.output(0)[0..255] now holds the block
//     host.close();
//
// Failures are return values with a message in error(); nothing is thrown for a bad file.
// The plug-in may call the host from any thread; recording is guarded by a lock (this host
// is outside the module, where locks are fine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/W6_Vst2.h"

namespace vsthost {

using EntryProc = AEffect* (*)(audioMasterCallback);

struct MidiEvent {
    int32_t deltaFrames;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

// One call of the plug-in into the host, as it arrived, and the host's answer.
struct HostCall {
    int32_t opcode = 0;
    int32_t index = 0;
    VstIntPtr value = 0;
    float opt = 0.0f;
    bool nullEffect = false;         // the plug-in passed no effect record
    std::string text;                // the canDo text; or whatever a handler stored
    std::vector<MidiEvent> events;   // MIDI events of an audioMasterProcessEvents list
    VstIntPtr answer = 0;
};

// The host's answers. Change them before the plug-in asks.
struct HostConfig {
    VstIntPtr version = kVstVersion;
    std::optional<std::string> vendor = std::string("w6");        // none: the host answers 0
    std::optional<std::string> product = std::string("w6host");   // none: the host answers 0
    VstIntPtr vendorVersion = 1;
    std::map<std::string, VstIntPtr> canDo;   // answers to audioMasterCanDo by exact text
    VstIntPtr canDoDefault = 0;               // for every other text
    float sampleRate = 44100.0f;
    int32_t blockSize = 512;
    bool provideTime = true;                       // false: audioMasterGetTime answers null
    VstTimeInfo time{};                            // handed out for audioMasterGetTime
    int32_t midiByteSize = sizeof(VstMidiEvent);   // byteSize written into sent MIDI events
    bool unloadModule = true;                      // dlclose when the Host goes
    // Fixed answers by opcode; they take precedence over the built-in ones.
    std::map<int32_t, VstIntPtr> answers;
    // Has the first say on every call (under the host's lock: it must not call back into the
    // Host). An answer given here is returned and recorded; nullopt falls through.
    std::function<std::optional<VstIntPtr>(HostCall& call, void* ptr)> handler;
};

// A VstEvents list owned by the host. Entries keep their order; null entries are allowed.
class EventList {
public:
    EventList& midi(int32_t deltaFrames, uint8_t status, uint8_t data1, uint8_t data2,
                    int32_t byteSize = sizeof(VstMidiEvent));
    EventList& sysex(int32_t deltaFrames);
    EventList& null();
    size_t size() const { return entries.size(); }
    // The list as the plug-in reads it; valid until the next change of this EventList.
    VstEvents* get();

private:
    std::vector<VstMidiEvent> records;   // pointed at by get(), which rebuilds the list
    std::vector<int64_t> entries;        // index into records, -1 for a null entry
    std::vector<VstIntPtr> storage;
};

class Host {
public:
    // Guard byte of the buffers text() hands to the plug-in, and their size.
    static constexpr uint8_t kTextGuard = 0xA5;
    static constexpr size_t kTextBufferBytes = 512;

    explicit Host(HostConfig hostConfig = {});
    // Closes a live instance, then unloads the module.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    HostConfig config;

    // dlopen the module and find VSTPluginMain (or the legacy "main").
    bool load(const std::string& path);
    // Calls the entry point; null (and error()) for no module, a null effect or a bad magic.
    AEffect* instantiate();
    // load() and instantiate() in one.
    AEffect* create(const std::string& path);
    const std::string& error() const { return lastError; }
    const std::string& entryName() const { return foundEntry; }
    AEffect* effect() const { return instance; }

    // The dispatcher. effClose through here also forgets the instance.
    VstIntPtr dispatch(int32_t opcode, int32_t index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f);
    struct TextAnswer {
        VstIntPtr answer = 0;
        std::string text;     // up to the first zero byte
        size_t written = 0;   // bytes the plug-in changed, counted up to the last changed one
    };
    // A text opcode on a guarded buffer of kTextBufferBytes.
    TextAnswer text(int32_t opcode, int32_t index = 0, VstIntPtr value = 0);
    std::string effectName();
    std::string vendorString();
    std::string productString();
    std::string parameterName(int32_t index);
    std::string parameterLabel(int32_t index);
    std::string parameterDisplay(int32_t index);
    std::string programName();
    std::string programNameIndexed(int32_t index);
    VstIntPtr canDo(const std::string& what);

    VstIntPtr open();
    VstIntPtr close();
    VstIntPtr setSampleRate(float rate);
    VstIntPtr setBlockSize(int32_t frames);
    VstIntPtr resume();
    VstIntPtr suspend();
    VstIntPtr startProcess();
    VstIntPtr stopProcess();
    VstIntPtr setProgram(int32_t program);
    int32_t getProgram();
    // effGetChunk copied out (empty when the plug-in answers 0), and effSetChunk.
    std::vector<uint8_t> getChunk(int32_t index = 0);
    VstIntPtr setChunk(const std::vector<uint8_t>& chunk, int32_t index = 0);

    VstIntPtr sendEvents(EventList& list);
    VstIntPtr sendMidi(const std::vector<MidiEvent>& events);

    void setParameter(int32_t index, float value);
    float getParameter(int32_t index);

    // Audio buffers: set up for the effect's channel counts and config.blockSize at
    // instantiate(); process() grows them for longer blocks.
    void setupBuffers(int32_t inputs, int32_t outputs, int32_t frames);
    void fillOutputs(float value);
    void fillInputs(float value);
    void process(int32_t frames);
    void processDouble(int32_t frames);
    float* input(int32_t channel);
    float* output(int32_t channel);
    double* outputDouble(int32_t channel);
    int32_t inputCount() const { return static_cast<int32_t>(inputs.size()); }
    int32_t outputCount() const { return static_cast<int32_t>(outputs.size()); }

    // Calls of the plug-in into the host, oldest first.
    std::vector<HostCall> calls() const;
    std::vector<HostCall> calls(int32_t opcode) const;
    size_t countCalls(int32_t opcode) const;
    void clearCalls();

    // The C callback given to every entry point; routes to the Host of the effect record,
    // else to the Host calling into the plug-in on this thread (the entry point runs before
    // the record is known; some plug-ins pass a null effect). With neither, only the
    // version question is answered.
    static VstIntPtr callback(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr, float opt);

private:
    VstIntPtr answer(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr, float opt);
    VstIntPtr builtInAnswer(const HostCall& call, void* ptr);
    void forget();
    void ensureFrames(int32_t frames);

    void* library = nullptr;
    EntryProc entry = nullptr;
    std::string foundEntry;
    std::string lastError;
    AEffect* instance = nullptr;

    mutable std::recursive_mutex lock;
    std::vector<HostCall> recorded;
    VstTimeInfo timeAnswer{};

    int32_t capacityFrames = 0;
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<double>> inputsDouble;
    std::vector<std::vector<double>> outputsDouble;
    std::vector<float*> inputPointers;
    std::vector<float*> outputPointers;
    std::vector<double*> inputPointersDouble;
    std::vector<double*> outputPointersDouble;
    std::vector<float> spare;   // handed out when a side has no channels
    std::vector<double> spareDouble;
};

}   // namespace vsthost
