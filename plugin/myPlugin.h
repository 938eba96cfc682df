// The wrapper: a VST instrument whose sound comes from the DSSI plug-in named in the
// ".cfg" file beside the module.
#pragma once

#include <cstdint>

#include "framework/W6_Plugin.h"
#include "hosting/W6_Dssi.h"
#include "plugin/W6_Tokenizer.h"
#include "support/W6_File.h"

#if W6_WITH_EDITOR
#include "hosting/W6_DssiGui.h"
#include "hosting/W6_DssiGuiPanel.h"
#endif

// Rate of the instance that set-up makes only to read the programs; also the rate used
// when a host resumes without ever naming one.
constexpr uint32_t W6_DSSI_SETUP_RATE = 44100;

// Frames of the scratch buffers (silent input, outputs past the first two): at least the
// announced block size within these bounds; longer host blocks are rendered in pieces.
constexpr uint32_t W6_PIECE_MIN_FRAMES = 256;
constexpr uint32_t W6_PIECE_MAX_FRAMES = 8192;
constexpr uint32_t W6_PIECE_DEFAULT_FRAMES = 1024;

// Control ports past the parameters still need somewhere to read and write.
constexpr uint32_t W6_EXTRA_CONTROL_INPUTS = W6_MAX_CONTROL_PORTS - W6_MAX_PARAMETERS;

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

    // [host] Reads the configuration, loads the synth, makes parameters and programs.
    void onCreate() override;
    // [host] Cleans the instance up (deactivating it first) and closes the library.
    void onDestroy() override;
    // [host] Instantiates at the first resume, activates on resume, deactivates on suspend.
    void onStateChange(int32_t code) override;
    // [audio] Writes the value, kept inside its port's bounds, for the next synth call.
    void onParameterChange(int32_t index, float value) override;
    // [host] Queues a note on, note off or controller for the next block.
    void onMidiEvent(int32_t offset, int32_t status, int32_t data1, int32_t data2) override;
    // [host] Selects the DSSI program and reports the values it set to the host.
    void onProgramChange(int32_t index) override;
    // [audio] Runs the synth into the host's two channels (silence when it cannot run).
    void onProcessBlock(float** inputs, float** outputs, int32_t frames) override;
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

    // The GUI program found at set-up ("" for none), the channel and the panel, made at
    // the first effEditOpen; the audio thread takes the GUI's MIDI through guiChannel.
    char guiProgram[W6_GUI_PATH_SIZE];
    W6_DssiGui* gui;
    std::atomic<W6_DssiGui*> guiChannel;
    W6_DssiGuiPanel* panel;
    // Moves at every program selection, after the values it set are stored in both.
    std::atomic<uint32_t> programSerial;
    std::atomic<float> programValues[W6_MAX_PARAMETERS];
    // Parameters the GUI moved that the host has not been told of yet, one bit each.
    std::atomic<uint32_t> guiMoved[W6_MAX_PARAMETERS / 32];
#endif

    W6_File configFile;
    W6_Tokenizer configTokens;
    W6_Config config;   // what the .cfg says; its texts live in configTokens
    W6_Dssi dssi;
    float controlValues[W6_MAX_PARAMETERS];         // control input k, parameter k's value
    float controlOutputValues[W6_MAX_PARAMETERS];   // control output k writes here

    // Control inputs past W6_MAX_PARAMETERS read their defaults here; control outputs past
    // it share one slot that nothing reads.
    float extraControlValues[W6_EXTRA_CONTROL_INPUTS];
    float extraOutputValue;
    W6_ControlRange controlRanges[W6_MAX_PARAMETERS];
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
    // A long block's events, handed out piece by piece.
    snd_seq_event_t blockEvents[W6_MAX_MIDI_EVENTS];

private:
#if W6_WITH_EDITOR
    void findEditor();
    bool libraryPath(char* out, size_t size) const;
    void applyGuiRequests();
    void updatePanel();
    void closeEditor();
#endif
    void readConfiguration();
    void makeParameters();
    void makePrograms();
    void describe();
    void firstResume();
    void sizeBuffers();
    void connectScratchPorts();
    void clampAllControls();
    void adoptProgram();
    float clampControl(uint32_t k, float value) const;
    float* scratchChannel(uint32_t channel) const;
    void runPiece(float* left, float* right, uint32_t frames);
    void runPieces(float* left, float* right, uint32_t frames);
};
