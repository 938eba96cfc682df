// The wrapper: a VST instrument whose sound comes from the DSSI plug-in named in the
// ".cfg" file beside the module.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/W6_Plugin.h"
#include "hosting/W6_Dssi.h"
#include "plugin/W6_ConfigureStore.h"
#include "plugin/W6_LibraryLock.h"
#include "plugin/W6_Shell.h"
#include "plugin/W6_State.h"
#include "plugin/W6_Tokenizer.h"
#include "support/W6_File.h"

#if W6_WITH_EDITOR
#include "hosting/W6_DssiGui.h"
#include "hosting/W6_DssiGuiPanel.h"

constexpr uint64_t W6_GUI_PROGRAM_VALID = uint64_t{1} << 63;
#endif

// Rate of the instance that set-up makes to read the programs until a host names one in the
// process (then that one); also the rate used when a host resumes without ever naming one.
constexpr uint32_t W6_DSSI_SETUP_RATE = 44100;

// Sample rates an instance is made at; anything else a host names (or NaN, or infinity)
// is refused and the previous rate kept: synths size buffers by the rate.
constexpr float W6_RATE_MIN = 1000.0f;
constexpr float W6_RATE_MAX = 768000.0f;

// Table index of "no program" in a state chunk.
constexpr uint32_t W6_STATE_NO_PROGRAM = 0xFFFFFFFFu;
// Flag of myPlugin::sharedRequest: the slot holds a request the audio thread has not taken.
constexpr uint32_t W6_REQUEST_FRESH = 4;

// The wrapper's bits of W6_Plugin_Base::attention, set by host threads.
constexpr uint32_t W6_ATTENTION_REQUEST = W6_ATTENTION_PLUGIN;    // a program or state request posted
constexpr uint32_t W6_ATTENTION_GUI = W6_ATTENTION_PLUGIN << 1;   // the editor's channel brought MIDI
// Bits of W6_BlockHot::audioWork, the audio thread's own.
// Apart from the attention bits: a block reads both as one.
constexpr uint32_t W6_AUDIO_EVENTS = 1u << 24;   // MIDI is queued
constexpr uint32_t W6_AUDIO_HELD = 1u << 25;     // a request or MIDI program change waits for the library lock

// What the usual block (no events, no changes, the host's channels as before) reads: one
// cache line, so that a host playing many instances keeps the synths' own data in cache.
struct alignas(64) W6_BlockHot {
    // The instance's W6_ATTENTION_* bits (W6_Plugin_Base::attention points here).
    std::atomic<uint32_t> attention;
    // run_synth while a block may go straight to it (activated, scratch made, no audio
    // inputs, one or two outputs); null sends every block down the full path.
    void (*call)(LADSPA_Handle, unsigned long, snd_seq_event_t*, unsigned long);
    LADSPA_Handle instance;
    // What the first two outputs were last connected to: set with every connection of the
    // scratch ports, which each new instance and each new scratch buffer get.
    float* left;
    float* right;
    uint32_t pieceFrames;   // the longest synth call: the announced block size, within bounds
    uint32_t audioWork;     // W6_AUDIO_* bits
    bool mono;              // one output, heard in both channels
};

// A program change or a state restore for the audio thread to apply at the start of its
// next block, before the synth runs (select_program must never overlap run_synth).
struct W6_StateRequest {
    int32_t program;   // table index to select first; -1 none
    bool hasValues;
    uint64_t given[W6_MAX_PARAMETERS / 64];   // bit k: values[k] is to be set
    float values[W6_MAX_PARAMETERS];          // normalised, as the host holds them
    // The host's values when the request was made: one the host moves afterwards wins.
    uint32_t seen[W6_MAX_PARAMETERS];
};

// Frames of the scratch buffers (silent input, outputs past the first two): at least the
// announced block size within these bounds; longer host blocks are rendered in pieces.
constexpr uint32_t W6_PIECE_MIN_FRAMES = 256;
constexpr uint32_t W6_PIECE_MAX_FRAMES = 8192;
constexpr uint32_t W6_PIECE_DEFAULT_FRAMES = 1024;

// What a copy that wraps nothing calls itself: effect name and product string start with the
// prefix (the reason follows), within the VST limits of 32 and 64 characters; a name of this
// form is how tools tell an unconfigured copy.
constexpr const char* W6_UNCONFIGURED_PREFIX = "w6dssi: ";
constexpr const char* W6_UNCONFIGURED_VENDOR = "w6dssi";
constexpr uint32_t W6_UNCONFIGURED_NAME_SIZE = 32;      // 31 characters and the terminator
constexpr uint32_t W6_UNCONFIGURED_PRODUCT_SIZE = 64;   // 63 characters and the terminator
// A shell's instance without a synth names itself within the same limits.
static_assert(W6_SHELL_EFFECT_NAME_SIZE == W6_UNCONFIGURED_NAME_SIZE &&
              W6_SHELL_PRODUCT_SIZE == W6_UNCONFIGURED_PRODUCT_SIZE);

// Control ports past the parameters still need somewhere to read and write.
constexpr uint32_t W6_EXTRA_CONTROL_INPUTS = W6_MAX_CONTROL_PORTS - W6_MAX_PARAMETERS;

// The DSSI program table keeps as much of a name as a VST host reads: one limit, checked
// here where the two layers meet (hosting/ cannot see the VST headers).
static_assert(W6_PROGRAM_NAME_LENGTH == kVstMaxProgNameLen);

// How a parameter's normalised value becomes its control input's value in one step, for a
// continuous parameter: value * scale + offset, held in lower..upper (the port's bounds, or
// the float range on an open side), NaN replaced by fallback. As the parameter's mapping
// and clampControl together give it.
struct W6_ControlMap {
    double scale;
    double offset;
    double lower;
    double upper;
    float fallback;
    bool linear;   // false: the parameter maps it (stepped values)
};

// The bounds a control input's value is kept in, from its LADSPA range hint: a side
// without a bound is open. fallback replaces a NaN.
struct W6_ControlRange {
    float lower;
    float upper;
    float fallback;
    bool boundedBelow;
    bool boundedAbove;
};

#if W6_WITH_EDITOR
// The synth's own GUI is the editor; the instance answers its channel (W6_DssiGuiClient).
class myPlugin : public W6_Plugin, public W6_DssiGuiClient {
#else
class myPlugin : public W6_Plugin {
#endif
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
    // [audio] Selects program table entry tableIndex on the synth now (select_program),
    // keeps the values it writes inside their ports' bounds, makes them the parameters'
    // values, marks them for one report and makes the entry the current program. Ignored
    // past the table. Also [host] while no block can run.
    void selectProgramNow(int32_t tableIndex);
    // [host] Keeps the pair and hands it to the instance at once (configure is control
    // class: it may run while the synth plays, under the library lock), then selects the
    // current program again (on the audio thread while resumed) and tells the host of the
    // program list. Every instance made later gets it too. False for a null text or when
    // nothing could be stored.
    bool setConfigure(const char* key, const char* value);
    // [timer] Reports the values marked since the last tick.
    void onTimer() override;
    // [any] The synth's program table is the program list (no framework object per program).
    int32_t programCount() const override;
    // [host] A shell's listing: the next synth it holds (see W6_Shell).
    int32_t onShellNextPlugin(char* name) override;
    const char* programName(int32_t index) const override;
    // [host] The state chunk: identity, program, values, configure pairs.
    VstIntPtr onSaveState(void** data) override;
    // [host] Takes a chunk of this synth (either format); applied like a program change.
    int32_t onRestoreState(const uint8_t* bytes, size_t size) override;
    // [audio] Runs the synth into the host's two channels (silence when it cannot run).
    void onProcessBlock(float** inputs, float** outputs, int32_t frames) override;

    // First of the wrapper's members, on a line of its own, after the framework's effect
    // record and before the values the synth's control inputs read: a usual block touches
    // the record's line, this one and the first of the values, all on one page.
    W6_BlockHot hot;
    float controlValues[W6_MAX_PARAMETERS];         // control input k, parameter k's value
    float controlOutputValues[W6_MAX_PARAMETERS];   // control output k writes here
#if W6_WITH_EDITOR
    // [host] Starts or shows the synth's GUI and puts a panel in the host's window;
    // false without a display or a GUI program.
    bool onEditorOpen(void* parent) override;
    // [host] Hides the GUI (it keeps running until the instance closes).
    void onEditorClose() override;
    // [host] Programs and configure pairs the GUI asked for, and the panel's events.
    void onEditorIdle() override;

    // [osc] The GUI channel's questions (see W6_DssiGuiClient).
    uint32_t guiControlCount() override;
    uint32_t guiControlPort(uint32_t k) override;
    float guiControlStored(uint32_t k) override;
    float guiControlPortValue(uint32_t k, float stored) override;
    int32_t guiSetControl(uint32_t port, float value, float* stored) override;
    bool guiCurrentProgram(uint32_t* bank, uint32_t* program) override;
    uint32_t guiProgramSerial() override;
    float guiProgramValue(uint32_t k) override;
    uint32_t guiSampleRate() override;

    // The GUI program (set-up only tells whether there is one), the channel and the panel,
    // made at the first effEditOpen; the audio thread takes the GUI's MIDI through guiChannel.
    char* guiProgram;
    W6_DssiGui* gui;
    std::atomic<W6_DssiGui*> guiChannel;
    W6_DssiGuiPanel* panel;
    // Moves at every program selection, after the values it set are stored in both.
    std::atomic<uint32_t> programSerial;
    std::atomic<float> programValues[W6_MAX_PARAMETERS];
    // The current program's bank << 32 | number, W6_GUI_PROGRAM_VALID set; 0 for none.
    std::atomic<uint64_t> programEntry;
#endif

    W6_Tokenizer configTokens;
    W6_Config config;          // what the .cfg says; its texts live in configTokens
    bool configRead = false;   // a .cfg was found and read
    // The names of a copy that wraps nothing (see describeUnconfigured).
    char unconfiguredName[W6_UNCONFIGURED_NAME_SIZE];
    char unconfiguredProduct[W6_UNCONFIGURED_PRODUCT_SIZE];
    W6_Dssi dssi;

    // Control inputs past W6_MAX_PARAMETERS read their defaults here; control outputs past
    // it share one slot that nothing reads.
    float extraControlValues[W6_EXTRA_CONTROL_INPUTS];
    float extraOutputValue;
    W6_ControlRange controlRanges[W6_MAX_PARAMETERS];
    // One per parameter with a control input, made with the effect record; null before.
    W6_ControlMap* controlMaps;
    uint32_t numControlMaps;
    // True when the descriptor can be played (W6_DssiCanPlay).
    bool playable;
    // Scratch channels: 0 the silent input, then outputs past the first two, then two
    // stand-ins for null host channels. Sized at the first resume and on block-size
    // changes, never on the audio path.
    float* scratch;
    uint32_t scratchFrames;
    uint32_t scratchChannels;
    bool resizePending;
    // Set by the first resume until its program has been selected (see adoptProgram).
    bool adoptPending;
    // The rate the set-up instance was made at while it is parked for the first resume; 0
    // once that resume took it or made another.
    uint32_t parkedRate;

    // Serialises this library's instantiation- and control-class calls process-wide.
    W6_LibraryLock libraryLock;
    // Host threads' side of state changes (resume, suspend, program and state requests):
    // whether a request is applied at once or left for the audio thread is decided under
    // it. The audio thread never takes it.
    std::mutex stateMutex;
    bool running;   // between resume and suspend; under stateMutex
    // The rate of the live instance (0: none yet), and the last rate a host named that an
    // instance can be made at (0: none).
    uint32_t instanceRate;
    // Bank << 32 | program of a restored program not in the table yet; -1 none.
    int64_t unresolvedProgram;
    // [audio] A MIDI program change (table index) that found the library lock taken; -1 none.
    int32_t heldMidiProgram;
    // [audio] The audio slot holds a request not applied yet (the lock was taken).
    bool requestHeld;
    // [host] The program list was read again; the host is told outside the library lock.
    std::atomic<bool> displayChanged;
    // [host] configure ran while the synth played: the program list is read at the next resume.
    bool programsStale;
    std::atomic<uint32_t> namedRate;
    // Triple buffer of requests: the host fills its slot and swaps it into the shared one
    // (a newer request replaces one not yet taken), the audio thread swaps the shared one
    // out. Nothing allocated, nothing waited for.
    W6_StateRequest requests[3];
    std::atomic<uint32_t> sharedRequest;   // slot index, | W6_REQUEST_FRESH when not yet taken
    uint32_t hostRequest;
    uint32_t audioRequest;
    // Configure pairs of this instance: from the .cfg, a restored chunk; handed to every
    // instance made.
    W6_ConfigureStore configureStore;
    // A copy whose .cfg says "shell": its lines, and which synth this instance is.
    W6_ShellConfig shellConfig;
    W6_Shell shell;
    bool isShell = false;
    // The last effGetChunk answer.
    W6_StateWriter stateChunk;

private:
#if W6_WITH_EDITOR
    void findEditor();
    // [host] The GUI program beside the synth, into out; false for none.
    bool findGuiProgram(char* out, size_t size) const;
    bool libraryPath(char* out, size_t size) const;
    void applyGuiRequests();
    uint32_t takeGuiMidi();
    void updatePanel();
    void closeEditor();
    void notePrograms(int32_t tableIndex);
#endif
    bool readConfiguration();
    void chooseShellSynth();
    void makeParameters();
    void makePrograms();
    void listPrograms();
    void describe();
    void describeUnconfigured();
    void firstResume();
    void makeInstance(uint32_t rate);
    void connectControlPorts();
    uint32_t wantedRate() const;
    void captureConfigure();
    void applyConfigure();
    void configureOne(const char* key, const char* value);
    void readProgramsAgain();
    void tellDisplayChanged();
    W6_StateRequest& hostSlot();
    void postOrApply(W6_StateRequest& request);
    W6_StateRequest* takeRequest();
    void applyBlockRequest();
    void selectHeldProgram(int32_t tableIndex);
    void applyRequest(const W6_StateRequest& request);
    void selectEntry(int32_t tableIndex);
    void publishControls(const W6_StateRequest* request);
    void showValues(W6_StateRequest& request);
    int32_t restoreEarlierState(const uint8_t* bytes, size_t size);
    int32_t restoreState(const uint8_t* bytes, size_t size);
    void sizeBuffers(bool connectAlways = false);
    void connectScratchPorts();
    void refreshBlockHot();
    void makeControlMaps();
    void noteAudioWork();
    void clampAllControls();
    bool adoptProgram();
    float clampControl(uint32_t k, float value) const;
    float* scratchChannel(uint32_t channel) const;
    void runPiece(float* left, float* right, uint32_t frames);
    void runPieces(float* left, float* right, uint32_t frames);
    void applyPortChange(const W6_PortChange& change);
    void publishParameter(int32_t index, float normalised);
};
