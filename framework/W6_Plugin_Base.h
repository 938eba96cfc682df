// The format-independent part of a plug-in instance: what it reports to the host, its parameter and
// program lists, the per-parameter value arrays and the table of virtual operations that
// the format layer (W6_Plugin_Vst) and the plug-in fill in. One chain per instance:
// W6_Plugin_Base -> W6_Plugin_Vst -> W6_Plugin -> the concrete plug-in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "framework/W6_Array.h"
#include "framework/W6_Vst2.h"

class W6_Parameter;
class W6_Program;

constexpr int32_t W6_MAX_PARAMETERS = 256;
constexpr int32_t W6_MAX_MIDI_OUT_EVENTS = 256;
constexpr int32_t W6_QUEUE_SIZE = 512;

// Plug-in flags (W6_Plugin_Base::flags).
constexpr uint32_t W6_PLUGIN_IS_SYNTH = 0x01;
constexpr uint32_t W6_PLUGIN_HAS_EDITOR = 0x02;
constexpr uint32_t W6_PLUGIN_HAS_CHUNKS = 0x08;
constexpr uint32_t W6_PLUGIN_NO_SOUND_IN_STOP = 0x10;
constexpr uint32_t W6_PLUGIN_DOUBLE_REPLACING = 0x20;
constexpr uint32_t W6_PLUGIN_SEND_MIDI = 0x40;
constexpr uint32_t W6_PLUGIN_RECEIVE_MIDI = 0x80;
// A shell: one module holding several plug-ins (effShellGetNextPlugin lists them, and the
// host's audioMasterCurrentId at creation names the one it wants).
constexpr uint32_t W6_PLUGIN_IS_SHELL = 0x100;

// Bits of W6_Plugin_Base::attention: what a block must do besides calling the plug-in.
constexpr uint32_t W6_ATTENTION_PARAMETERS = 1u;    // values were written since the last scan
constexpr uint32_t W6_ATTENTION_PLUGIN = 1u << 8;   // this bit and those above: the plug-in's own

// State-change codes handed to onStateChange.
constexpr int32_t W6_EVENT_OPEN = 1;
constexpr int32_t W6_EVENT_CLOSE = 2;
constexpr int32_t W6_EVENT_SAMPLE_RATE = 3;
constexpr int32_t W6_EVENT_BLOCK_SIZE = 4;
constexpr int32_t W6_EVENT_SUSPEND = 5;
constexpr int32_t W6_EVENT_RESUME = 6;
constexpr int32_t W6_EVENT_FIRST_RESUME = 7;
constexpr int32_t W6_EVENT_START_PROCESS = 8;
constexpr int32_t W6_EVENT_STOP_PROCESS = 9;
constexpr int32_t W6_EVENT_BYPASS_ON = 10;
constexpr int32_t W6_EVENT_BYPASS_OFF = 11;

// A fixed-capacity queue record of 32-bit entries; created and freed with the instance.
// Kept for plug-ins built on the framework (see queueA and queueB).
struct W6_Queue {
    int32_t* data;
    int32_t size;
    int32_t mask;
    std::atomic<int32_t> readPosition;
    std::atomic<int32_t> writePosition;

    void create(int32_t entries);
    void release();
};

struct W6_EditorRect {
    int32_t x;
    int32_t y;
    int32_t editorWidth;
    int32_t editorHeight;
};

// Threads. Which entry runs where, what may overlap what, and what the module assumes of
// hosts; every hook and service below carries the tag of the thread that calls it.
//
// [host]  A host's main or GUI thread: VSTPluginMain, effOpen and effClose; the program,
//         chunk, sample-rate, block-size, mains (suspend and resume), process start/stop and
//         editor opcodes; every name, text and capability query. Some hosts send a few of
//         these from threads of their own (mains from the audio thread between blocks, chunks
//         from a worker): they are [host] calls all the same, never inside a block.
// [audio] The host's real-time thread: processReplacing, and effProcessEvents, which hosts
//         send through the dispatcher just before processReplacing, on the same thread. What
//         runs here (onProcessBlock, onParameterChange, onMidiEvent) allocates, locks, logs
//         and calls the host never, the outgoing-MIDI flush excepted.
// [any]   setParameter and getParameter: any thread, at any time, beside everything else.
//         Values cross as relaxed atomics and the audio thread reads them once per block.
// [timer] The framework's timer (W6_Plugin::startTimer and onTimer), beside the other two:
//         it reports to the host the value changes that the audio thread must not report
//         itself, and feeds the synth's editor. It is stopped before the instance goes.
//
// What the module serialises itself, because DSSI's rules are stricter than a VST host's:
// - Every instantiation- and control-class call of one DSSI library (instantiate, activate,
//   deactivate, cleanup, configure, get_program, get_midi_controller_for_port) runs under
//   one process-wide lock per library, which every instance of it shares whatever thread
//   drives it.
// - select_program and the run calls (audio class) run only on the audio thread while the
//   instance is resumed. A program change or a chunk restore that arrives while resumed is
//   recorded and applied at the start of the next block, before the synth runs; while
//   suspended it is applied at once. connect_port, audio class too, runs on the audio
//   thread before each run call, and on a host thread only while no block can run.
//
// What it assumes of hosts: blocks of one instance never overlap each other, and come only
// between resume and suspend (one outside them is silence); effClose is the last call, with no
// other call of that instance still running. A sample rate or block size given while
// resumed is taken at the next resume.
class W6_Plugin_Base {
public:
    W6_Plugin_Base();
    virtual ~W6_Plugin_Base();
    W6_Plugin_Base(const W6_Plugin_Base&) = delete;
    W6_Plugin_Base& operator=(const W6_Plugin_Base&) = delete;

    // Instances are allocated zero-filled; a failed allocation yields null, not an exception.
    // Each block is noted (support/W6_ZeroFill.h) for members that rely on its zeros. The
    // aligned forms serve a plug-in that keeps members on cache lines of their own.
    static void* operator new(std::size_t size) noexcept;
    static void* operator new(std::size_t size, std::align_val_t alignment) noexcept;
    static void operator delete(void* memory) noexcept;
    static void operator delete(void* memory, std::align_val_t alignment) noexcept;

    // Format operations, filled in by the format layer.
    // [host] Binds the host and returns the format's record (null here).
    virtual AEffect* formatEntry(audioMasterCallback host);
    // [host]
    virtual void probeHost();
    // [audio] or [host]
    virtual void updateTimeInfo();
    // [audio] Queues one outgoing MIDI message.
    virtual void sendMidi(int32_t offset, int32_t status, int32_t data1, int32_t data2);
    // [host] or [timer] Tells the host a parameter's new normalised value; never [audio].
    virtual void updateHostParameter(int32_t index, float value);
    // [host]
    virtual void resizeEditor(int32_t width, int32_t height);

    // Parameter tracking, filled in by W6_Plugin.
    // [audio] Before every block.
    virtual void dispatchParameterChanges();
    // [audio] Mirror values: kept for plug-ins built on the framework; the wrapper keeps none.
    virtual void updateMirrorValues();
    // [host] Before the host first sees the instance.
    virtual void initParameterValues();
    // [audio]
    virtual void markAllParametersChanged();

    // Hooks of the concrete plug-in.
    // [host] Inside the entry point, before the host callback is bound.
    virtual void onCreate();
    // [host] Inside effClose, just before the instance is deleted.
    virtual void onDestroy();
    // [host] One W6_EVENT_* code per state change (effMainsChanged may come on the audio thread).
    virtual void onStateChange(int32_t code);
    // [audio] A changed parameter, value in its own range.
    virtual void onParameterChange(int32_t index, float value);
    // [audio] A changed parameter as the host set it (normalised); by default converted by
    // the parameter and handed to onParameterChange.
    virtual void onNormalisedChange(int32_t index, float normalised);
    // [audio] Incoming MIDI from effProcessEvents, just before the block; bytes zero-extended.
    virtual void onMidiEvent(int32_t offset, int32_t status, int32_t data1, int32_t data2);
    // [host] Runs while currentProgram still holds the old program.
    virtual void onProgramChange(int32_t index);
    // [audio] One block of at least one frame.
    virtual void onProcessBlock(float** inputs, float** outputs, int32_t frames);
    // [host] The editor, on the host's editor thread: open inside parent (an X window id,
    // may be null), false when there is nothing to show; close; idle calls while open.
    virtual bool onEditorOpen(void* parent);
    virtual void onEditorClose();
    virtual void onEditorIdle();
    virtual void reservedHook1();
    virtual void reservedHook2();
    virtual int32_t reservedHook3();
    virtual int32_t reservedHook4();
    virtual void reservedHook5();
    // (The five reserved hooks: kept for plug-ins built on the framework; nothing calls them.)

    // [host] Gives the parameter the next number and appends it. Refused (false) beyond
    // W6_MAX_PARAMETERS or for null; the caller still owns a refused parameter.
    bool appendParameter(W6_Parameter* parameter);
    // [host] Appends a program created with new; the instance deletes it. False when the
    // list cannot grow (the caller still owns the program).
    bool appendProgram(W6_Program* program);

    // [any] Guarded access by number: null outside the lists.
    W6_Parameter* param(int32_t index) const;
    W6_Program* program(int32_t index) const;
    // [any] Parameters that take part in tracking and host access (at most W6_MAX_PARAMETERS).
    int32_t parameterCount() const {
        const uint32_t count = parameters.getCount();
        return count > static_cast<uint32_t>(W6_MAX_PARAMETERS) ? W6_MAX_PARAMETERS : static_cast<int32_t>(count);
    }
    // [any] The programs a host sees: the list's by default. A plug-in that keeps many in a
    // table of its own answers both from it instead (no object per program).
    virtual int32_t programCount() const;
    // [any] Name of program index; null outside them.
    virtual const char* programName(int32_t index) const;
    // [any] Program index's name copied into text (at most limit characters, terminated);
    // false outside them. What the format layer answers hosts with: a plug-in whose list can
    // change while other threads ask copies the name while it holds the list.
    virtual bool copyProgramName(int32_t index, char* text, uint32_t limit) const;
    // One unsigned test: a negative index wraps past any count.
    bool validParameter(int32_t index) const {
        return static_cast<uint32_t>(index) < static_cast<uint32_t>(parameterCount());
    }
    bool validProgram(int32_t index) const { return index >= 0 && index < programCount(); }

    // [any] W6_ATTENTION_* bits, each set by whoever leaves work for the next block and
    // cleared by the audio thread as it takes that work. Every block reads it: the word
    // beside the vtable pointer, unless the plug-in keeps it on a line of its own.
    std::atomic<uint32_t>* attention;
    std::atomic<uint32_t> ownAttention{W6_ATTENTION_PARAMETERS};
    // [host] Before the first block: the bits move to word, which the plug-in keeps.
    void useAttentionWord(std::atomic<uint32_t>* word) {
        word->store(attention->load(std::memory_order_relaxed), std::memory_order_relaxed);
        attention = word;
    }
    const char* effectName;
    const char* vendorName;
    const char* productName;
    int32_t vendorVersion;
    int32_t uniqueId;
    int32_t latency;
    int32_t tailSize;
    uint32_t flags;
    int32_t numInputs;
    int32_t numOutputs;
    W6_EditorRect editorRect;
    std::atomic<bool> firstResumeDone;
    W6_Array parameters;
    W6_Array programs;
    // Normalised values as the host sets them ([any] thread, relaxed atomics), the values last
    // handed to onParameterChange and a second shadow; indexed by parameter number.
    std::atomic<float> parameterValues[W6_MAX_PARAMETERS];
    std::atomic<float> notifiedValues[W6_MAX_PARAMETERS];
    std::atomic<float> mirrorValues[W6_MAX_PARAMETERS];
    // [any] After writing parameterValues or notifiedValues for the block to hand on: the
    // next block's scan is skipped without.
    void markParametersWritten() { attention->fetch_or(W6_ATTENTION_PARAMETERS, std::memory_order_release); }
    // Two queues for plug-ins built on the framework to pass values between threads; the
    // wrapper uses neither.
    W6_Queue queueA;
    W6_Queue queueB;
};
