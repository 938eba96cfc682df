// The editor: the synth's own GUI (W6_DssiGui: its process and OSC channel) and the panel put
// in the host's window (W6_DssiGuiPanel). Owns both, the GUI program's path, and what the
// GUI's thread reads of the current program (bank and number, its values, a serial).
// [host] opens, idles, closes and takes the GUI's requests; [osc] asks the W6_DssiGuiClient
// questions; [audio] drains the GUI's notes and notes each program selection. Makes no DSSI
// call itself: the GUI's configure pairs go through W6_Configure, its programs through the
// host's effSetProgram. A module built without editors gets the empty part below.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>

#include "framework/W6_Plugin.h"
#include "plugin/W6_BlockHot.h"
#include "plugin/W6_Configure.h"
#include "plugin/W6_Controls.h"
#include "plugin/W6_Synth.h"

#if W6_WITH_EDITOR
#include "hosting/W6_DssiGui.h"
#include "hosting/W6_DssiGuiPanel.h"
#include "hosting/W6_RemoteInstance.h"

constexpr uint64_t W6_GUI_PROGRAM_VALID = uint64_t{1} << 63;

class W6_Editor : public W6_DssiGuiClient {
public:
    // running: the wrapper's "between resume and suspend", read under state.
    W6_Editor(W6_Plugin& plugin, W6_Synth& synth, const W6_Controls& controls, W6_Configure& configure,
              std::mutex& state, const bool& running, W6_BlockHot& hot, const float* controlOutputs)
        : plugin(plugin),
          synth(synth),
          controls(controls),
          configure(configure),
          state(state),
          running(running),
          hot(hot),
          controlOutputs(controlOutputs),
          guiProgram(nullptr),
          gui(nullptr),
          guiChannel(nullptr),
          panel(nullptr),
          programSerial(0) {}
    ~W6_Editor() override;
    W6_Editor(const W6_Editor&) = delete;
    W6_Editor& operator=(const W6_Editor&) = delete;

    // [host] At set-up: whether there is a GUI program (one directory read, nothing started
    // or kept), told to the host as an editor of the panel's size.
    void find();
    // [host] At set-up, for a synth in a helper process: the panel says when the helper
    // failed, and a click while it stays down allows the restart. A synth without a GUI
    // gets no editor for this alone: a host shows an editor only from effOpen on, and a
    // panel that says "all is well" until the rare fault is clutter; the tools, the
    // automatic restart and a program change or resume cover that case.
    void followHelper(W6_RemoteInstance* remote) { helper = remote; }
    // [host] Starts or shows the synth's GUI and puts a panel in the host's window; false
    // without a display or a GUI program.
    bool open(void* parent);
    // [host] Hides the GUI (it keeps running until the instance closes).
    void close();
    // [host] Programs and configure pairs the GUI asked for, and the panel's events.
    void idle();
    // [host] Stops the GUI and its channel (which reads the instance until then).
    void end();

    // [audio] or [host] where a program is selected: what the GUI's thread reads of it.
    void noteProgram(int32_t tableIndex);
    void noteValue(int32_t k, float stored) { programValues[k].store(stored, std::memory_order_relaxed); }
    // A value the host gave, which the GUI is sent (the program did not set it).
    void noteFromHost(int32_t k) { noteValue(k, std::bit_cast<float>(W6_GUI_NOT_FROM_PROGRAM)); }
    // After the values a selection set are noted in both.
    void noteSelection() { programSerial.fetch_add(1, std::memory_order_release); }

    // [audio] Notes played on the GUI while nothing runs would sound stale at the next resume.
    void dropMidi() {
        if (W6_DssiGui* channel = guiChannel.load(std::memory_order_acquire))
            channel->drainMidi([](uint8_t, uint8_t, uint8_t) {});
    }
    // [audio] Notes from the GUI's keyboard into the queue host MIDI goes into, at the
    // block's start.
    void drainMidi(W6_MidiQueue& queue) {
        if (W6_DssiGui* channel = guiChannel.load(std::memory_order_acquire))
            channel->drainMidi(
                [&queue](uint8_t status, uint8_t data1, uint8_t data2) { queue.queue(0, status, data1, data2); });
    }
    // [audio] The fast entry's: as drainMidi, the attention bit cleared first; answers the
    // block's audio work.
    uint32_t takeMidi(W6_MidiQueue& queue);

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

private:
    void applyGuiRequests();
    void updatePanel();
    bool show();

    W6_Plugin& plugin;
    W6_Synth& synth;
    const W6_Controls& controls;
    W6_Configure& configure;
    std::mutex& state;
    const bool& running;
    W6_BlockHot& hot;
    const float* controlOutputs;
    // The GUI program (set-up only tells whether there is one), the channel and the panel,
    // made at the first effEditOpen; the audio thread takes the GUI's MIDI through guiChannel.
    char* guiProgram;
    W6_DssiGui* gui;
    std::atomic<W6_DssiGui*> guiChannel;
    W6_DssiGuiPanel* panel;
    W6_RemoteInstance* helper = nullptr;
    // Moves at every program selection, after the values it set are stored in both.
    std::atomic<uint32_t> programSerial;
    std::atomic<float> programValues[W6_MAX_PARAMETERS];
    // The current program's bank << 32 | number, W6_GUI_PROGRAM_VALID set; 0 for none.
    std::atomic<uint64_t> programEntry;
};

#else

// Without editors: nothing to find, open or note.
class W6_Editor {
public:
    W6_Editor(W6_Plugin&, W6_Synth&, const W6_Controls&, W6_Configure&, std::mutex&, const bool&, W6_BlockHot&,
              const float*) {}
    void find() {}
    void followHelper(void*) {}
    bool open(void*) { return false; }
    void close() {}
    void idle() {}
    void end() {}
    void noteProgram(int32_t) {}
    void noteValue(int32_t, float) {}
    void noteFromHost(int32_t) {}
    void noteSelection() {}
    void dropMidi() {}
    void drainMidi(W6_MidiQueue&) {}
    uint32_t takeMidi(W6_MidiQueue&) { return 0; }
};

#endif
