// The VST 2.4 face of a plug-in instance: the effect record handed to the host, the
// dispatcher, the calls back into the host and the audio and parameter entries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "framework/W6_Plugin_Base.h"
#include "framework/W6_Vst2.h"

// Characters kept of the name a host gives with effSetProgramName (plus the terminating
// zero). Not the VST limit (kVstMaxProgNameLen, 24) on purpose: this is the framework's own
// copy of what a host gave, and each answer to a host is cut to the VST limit on the way out.
constexpr uint32_t W6_PROGRAM_NAME_CHARS = 31;
// Room for the host's product and vendor texts while probing; hosts write at most 64 + 1.
constexpr uint32_t W6_HOST_TEXT_BYTES = 256;
// The buffer a host hands with effShellGetNextPlugin, terminator included.
constexpr uint32_t W6_SHELL_NAME_BYTES = kVstMaxProductStrLen;

// State chunk: magic, format version, current program, parameter count, then one
// normalised value per parameter; every word little-endian.
constexpr uint32_t W6_CHUNK_MAGIC = 0x57364348;   // "W6CH"
constexpr uint32_t W6_CHUNK_VERSION = 1;
constexpr uint32_t W6_CHUNK_HEADER_BYTES = 16;
constexpr uint32_t W6_CHUNK_MAX_BYTES = W6_CHUNK_HEADER_BYTES + 4 * W6_MAX_PARAMETERS;

// The capability bits of hostCapabilities, in the order they are asked.
constexpr int32_t W6_HOST_CAPABILITY_COUNT = 14;
extern const char* const W6_HOST_CAPABILITY_TEXTS[W6_HOST_CAPABILITY_COUNT];
// Host products recognised by probeHost; hostId is 2 + the row.
constexpr int32_t W6_HOST_PRODUCT_COUNT = 8;
extern const char* const W6_HOST_PRODUCT_TEXTS[W6_HOST_PRODUCT_COUNT];
constexpr int32_t W6_HOST_REAPER = 2;
constexpr int32_t W6_HOST_ENERGYXT = 3;
constexpr int32_t W6_HOST_LIVE = 4;
constexpr int32_t W6_HOST_FRUITY = 5;
constexpr int32_t W6_HOST_QTRACTOR = 6;
constexpr int32_t W6_HOST_CARLA = 7;
constexpr int32_t W6_HOST_BITWIG = 8;
constexpr int32_t W6_HOST_MULTIHOST = 9;

constexpr int32_t W6_VST_IDENTIFY = 0x4E764566;   // "NvEf"
constexpr int32_t W6_VST_DISPATCH_VERSION = 2;
constexpr VstIntPtr W6_TIME_REQUEST = kVstPpqPosValid | kVstTempoValid | kVstCyclePosValid;
constexpr int32_t W6_MIDI_EVENT_BYTES = 24;

// A VstEvents list with room for the whole outgoing queue (same layout as VstEvents).
struct W6_VstEventList {
    int32_t numEvents;
    VstIntPtr reserved;
    VstEvent* events[W6_MAX_MIDI_OUT_EVENTS];
};
static_assert(offsetof(W6_VstEventList, events) == offsetof(VstEvents, events));

// The outgoing queue and the events it lists.
struct W6_MidiOut {
    W6_VstEventList list;
    VstMidiEvent buffer[W6_MAX_MIDI_OUT_EVENTS];
};

class W6_Plugin_Vst : public W6_Plugin_Base {
public:
    W6_Plugin_Vst();
    ~W6_Plugin_Vst() override;

    AEffect* formatEntry(audioMasterCallback host) override;
    void probeHost() override;
    void updateTimeInfo() override;
    // [audio] Dropped when W6_MAX_MIDI_OUT_EVENTS are already queued, and by a plug-in that
    // does not say it sends MIDI (W6_PLUGIN_SEND_MIDI when formatEntry runs).
    void sendMidi(int32_t offset, int32_t status, int32_t data1, int32_t data2) override;
    // [host] or [timer] Begin edit, automate, end edit: always all three; never [audio].
    void updateHostParameter(int32_t index, float value) override;
    void resizeEditor(int32_t width, int32_t height) override;

    // [host] The opcode switch behind the effect record's dispatcher; effProcessEvents alone
    // comes on the audio thread.
    VstIntPtr dispatch(int32_t opcode, int32_t index, VstIntPtr value, void* ptr, float opt);
    // [audio] Parameter changes, then the block, then the MIDI flush.
    void processReplacing(float** inputs, float** outputs, int32_t frames);
    // [audio] Not offered: leaves the outputs untouched.
    void processDoubleReplacing(double** inputs, double** outputs, int32_t frames);
    // [any] Stray indices are ignored (set) or read as 0 (get).
    void setParameter(int32_t index, float value);
    float getParameter(int32_t index);
    // [audio] Hands queued outgoing MIDI to the host and empties the queue.
    void flushMidi();

    // [audio] The MIDI events of an effProcessEvents list, in its order; each one handed to
    // onMidiEvent unless a plug-in takes the list itself.
    virtual void onMidiEvents(VstEvent* const* events, int32_t count);

    // [host] A plug-in with a state format of its own writes effGetChunk's answer here: the
    // bytes (valid until its next call or effClose) and their count; 0 leaves the answer to
    // the framework's format.
    virtual VstIntPtr onSaveState(void** data);
    // [host] effSetChunk offered to the plug-in first: 1 taken, 0 refused, -1 to let the
    // framework's format read it.
    virtual int32_t onRestoreState(const uint8_t* bytes, size_t size);
    // [host] effShellGetNextPlugin of a shell (W6_PLUGIN_IS_SHELL): the id of the next plug-in
    // it holds, its name written into name (W6_SHELL_NAME_BYTES, zero-filled); 0 once none is
    // left. By default a plug-in holds none.
    virtual int32_t onShellNextPlugin(char* name);
    // [host] At effClose, after onDestroy and before the instance is deleted: ends what the
    // framework runs for it on other threads (the timer), while the whole instance exists.
    virtual void stopBackgroundWork();

    // [any] Host calls, on the calling thread; each answers its no-host value while no
    // callback is bound.
    VstIntPtr hostAutomate(int32_t index, float value);
    VstIntPtr hostGetVersion();
    // Also in onCreate, before the callback is bound: asked then as at the entry point, with
    // no effect record (a shell's choice of plug-in is made there).
    VstIntPtr hostCurrentId();
    VstIntPtr hostIdle();
    // [host] audioMasterGetCurrentProcessLevel: 4 while the host renders offline.
    VstIntPtr hostProcessLevel();
    VstTimeInfo* hostGetTime(int32_t filter);
    bool hostProcessEvents(VstEvents* events);
    bool hostIoChanged();
    bool hostSizeWindow(int32_t width, int32_t height);
    float hostGetSampleRate();
    // buffer: at least kVstMaxVendorStrLen + 1 (product: kVstMaxProductStrLen + 1) bytes.
    bool hostGetVendorString(char* buffer);
    bool hostGetProductString(char* buffer);
    VstIntPtr hostGetVendorVersion();
    bool hostCanDo(const char* text);
    bool hostBeginEdit(int32_t index);
    bool hostEndEdit(int32_t index);
    // [host] The plug-in's program list or names changed.
    bool hostUpdateDisplay();

    // The five entries stored in the effect record; each answers 0 for a record without object.
    // [host] dispatcher, [any] parameters, [audio] process.
    static VstIntPtr vstDispatcher(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr,
                                   float opt);
    static void vstSetParameter(AEffect* effect, int32_t index, float value);
    static float vstGetParameter(AEffect* effect, int32_t index);
    static void vstProcessReplacing(AEffect* effect, float** inputs, float** outputs, int32_t frames);
    static void vstProcessDoubleReplacing(AEffect* effect, double** inputs, double** outputs, int32_t frames);

    // VST state; written by the dispatcher, readable from any hook.
    std::atomic<bool> isOpen;
    std::atomic<bool> isProcessing;
    std::atomic<bool> isSuspended;
    int32_t knobMode;
    std::atomic<int32_t> currentProgram;
    // Written and read byte by byte as relaxed atomics under programNameSequence (odd while
    // a host thread writes it): see nameProgram.
    char currentProgramName[W6_PROGRAM_NAME_CHARS + 1];
    std::atomic<uint32_t> programNameSequence;
    std::atomic<float> sampleRate;
    std::atomic<int32_t> blockSize;
    // Transport at the last updateTimeInfo.
    std::atomic<int32_t> playState;
    std::atomic<float> samplePos;
    std::atomic<float> tempo;
    std::atomic<float> ppqPos;
    std::atomic<float> cycleStart;
    std::atomic<float> cycleEnd;
    // What probeHost learnt at effOpen.
    int32_t hostCapabilities;
    int32_t hostId;
    int32_t hostVendorVersion;
    int32_t hostVstVersion;
    audioMasterCallback hostCallback;
    // The callback of the entry call that made this instance, known from before onCreate.
    audioMasterCallback entryCallback;
    // Made by formatEntry for a plug-in that sends MIDI: no other instance holds its 10 KiB.
    W6_MidiOut* midiOut;
    ERect editRect;
    // Storage of the last effGetChunk answer; valid until the next effGetChunk or effClose.
    uint8_t chunkData[W6_CHUNK_MAX_BYTES];
    // Last, on lines of its own: a host reads it at every call, and a derived plug-in's first
    // members follow it, so that what a block reads can lie together (a few lines, one page).
    alignas(64) AEffect effect;

protected:
    // [host] The values of a chunk in the framework's format when it fits count parameters
    // (null otherwise) and the program it names in *savedProgram.
    static const uint8_t* frameworkChunkValues(const uint8_t* bytes, size_t size, int32_t count, int32_t* savedProgram);
    // [any] The normalised value at entry k of frameworkChunkValues' answer.
    static float frameworkChunkValue(const uint8_t* values, int32_t k);
    // [host] Makes index the current program and names it, without onProgramChange: for a
    // plug-in that selected the program itself.
    void nameCurrentProgram(int32_t index);

private:
    VstIntPtr callHost(int32_t opcode, int32_t index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f);
    VstIntPtr getChunk(int32_t index, void* ptr);
    VstIntPtr setChunk(VstIntPtr size, const void* ptr);
    void selectProgram(int32_t index);
    // [host] The current program's name: hosts ask for it from their UI thread while
    // automation or a preset load names another program on a thread of their own, and some
    // select programs from the audio thread between blocks, so neither side takes a lock.
    // A writer that finds another one writing leaves that name standing; a reader copies
    // again until no writer came between.
    void nameProgram(const char* name);
    void readProgramName(char* text);
    VstIntPtr processEvents(const VstEvents* events);
    VstIntPtr canDo(const char* text) const;
    VstIntPtr shellNextPlugin(char* text);
    VstIntPtr pinProperties(const char* word, int32_t index, void* ptr) const;
    uint32_t effectFlags() const;
    VstIntPtr parameterText(int32_t opcode, int32_t index, char* text);
    VstIntPtr parameterProperties(int32_t index, VstParameterProperties* properties);
};
