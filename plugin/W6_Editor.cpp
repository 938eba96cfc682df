#include "plugin/W6_Editor.h"

#if W6_WITH_EDITOR
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/W6_Instance.h"
#include "support/W6_LateBound.h"
#include "support/W6_PlainMemory.h"

namespace {

// The GUI program kept at an editor's first open: never at a host's scan.
namespace late {
W6_LATE_BOUND(strndup, nullptr)
}   // namespace late

}   // namespace

W6_Editor::~W6_Editor() {
    free(guiProgram);
}

void W6_Editor::find() {
    char found[W6_GUI_PATH_SIZE];
    if (!synth.findGui(found, sizeof found)) return;
    plugin.flags |= W6_PLUGIN_HAS_EDITOR;
    plugin.editorRect.editorWidth = W6_PANEL_WIDTH;
    plugin.editorRect.editorHeight = W6_PANEL_HEIGHT;
}

// [host] The GUI with the library's path, label and name as its arguments.
bool W6_Editor::show() {
    char library[W6_GUI_PATH_SIZE];
    if (!synth.libraryPath(library, sizeof library)) library[0] = 0;
    const char* name = synth.name() != nullptr ? synth.name() : synth.label();
    return gui->show(this, guiProgram, library, synth.label(), name);
}

bool W6_Editor::open(void* parent) {
    if (!(plugin.flags & W6_PLUGIN_HAS_EDITOR) || !W6_DisplayAvailable()) return false;
    if (guiProgram == nullptr) {
        // Looked for again, and kept at its own length: most instances never open an editor.
        char found[W6_GUI_PATH_SIZE];
        if (!synth.findGui(found, sizeof found)) return false;
        guiProgram = late::strndup(found, sizeof found);
        if (guiProgram == nullptr) return false;
    }
    if (gui == nullptr) {
        gui = W6_MakePlain<W6_DssiGui>();
        if (gui == nullptr) return false;
        gui->signalMidi(&hot.attention, W6_ATTENTION_GUI);
        guiChannel.store(gui, std::memory_order_release);
    }
    applyGuiRequests();   // the GUI's /update is answered with the store's pairs
    // Outputs past the parameters share one slot: not shown.
    uint32_t outputs = synth.numControlOutputs() < static_cast<uint32_t>(W6_MAX_PARAMETERS)
                           ? synth.numControlOutputs()
                           : static_cast<uint32_t>(W6_MAX_PARAMETERS);
    gui->followOutputs(synth.controlOutputPorts(), controlOutputs, outputs);
    bool started = show();
    if (parent != nullptr) {
        if (panel == nullptr) panel = W6_MakePlain<W6_DssiGuiPanel>();
        if (panel != nullptr && panel->open(reinterpret_cast<uintptr_t>(parent))) updatePanel();
    }
    return started || (panel != nullptr && panel->isOpen());
}

void W6_Editor::close() {
    if (gui != nullptr) gui->hide();
    if (panel != nullptr) panel->close();
}

void W6_Editor::idle() {
    applyGuiRequests();
    if (panel == nullptr || !panel->isOpen()) return;
    const bool clicked = panel->idle();
    // The host hid the window that holds the panel without effEditClose (Ardour's title-bar
    // X): the synth's window goes with it, and comes back when the host shows ours again.
    bool shownAgain = false;
    if (panel->takeShownChange() && gui != nullptr) {
        if (!panel->shown())
            gui->hide();
        else
            shownAgain = gui->running();
    }
    // A click while the synth's helper stays down is the user asking for the restart (the
    // timer makes it); otherwise it brings the GUI's window to the front, or starts it again
    // if it was closed.
    const bool down = helper != nullptr && helper->fault() != W6_RemoteFault::none && !helper->mayRestart();
    if (clicked && down)
        helper->allowRestart();
    else if ((clicked || shownAgain) && gui != nullptr && guiProgram != nullptr)
        show();
    updatePanel();
}

void W6_Editor::updatePanel() {
    if (panel == nullptr || gui == nullptr) return;
    char title[W6_PANEL_TEXT_BYTES];
    snprintf(title, sizeof title, "%s", plugin.effectName);
    const char* status;
    char fault[W6_PANEL_TEXT_BYTES];
    const W6_RemoteFault now = helper != nullptr ? helper->fault() : W6_RemoteFault::none;
    if (now != W6_RemoteFault::none) {
        // A restart that failed says little: the failure before it is what the user needs.
        char how[48];
        if (now == W6_RemoteFault::setUp)
            W6_DescribeRemoteFault(helper->firstFault(), helper->firstFaultCode(), how, sizeof how);
        else
            W6_DescribeRemoteFault(now, helper->faultCode(), how, sizeof how);
        snprintf(fault, sizeof fault,
                 helper->mayRestart() ? "The synth %s. Restarting it..." : "Silent: the synth %s. Click to restart it.",
                 how);
        status = fault;
    } else if (gui->failed())
        status = "Its editor could not be started.";
    else if (!gui->running())
        status = "Its window was closed. Click here to open it again.";
    else if (!gui->connected())
        status = "Its own window is opening...";
    else
        status = "Its own window is open. Click here to bring it to the front.";
    panel->setText(title, status);
}

// [host] What the GUI asked for goes the host's way: a program through effSetProgram (the
// host hears of it as of its own), a configure pair into the store and to the synth (a
// control call, allowed beside a block, under the library's lock).
void W6_Editor::applyGuiRequests() {
    if (gui == nullptr) return;
    uint32_t bank = 0;
    uint32_t number = 0;
    while (gui->takeProgram(&bank, &number)) {
        for (uint32_t k = 0; k < synth.programCount() && static_cast<int32_t>(k) < plugin.programCount(); ++k) {
            if (synth.programBank(k) != bank || synth.programNumber(k) != number) continue;
            plugin.dispatch(effSetProgram, 0, static_cast<VstIntPtr>(k), nullptr, 0.0f);
            break;
        }
    }
    std::string key;
    std::string value;
    std::lock_guard<std::mutex> held(state);
    while (gui->takeConfigure(&key, &value)) configure.fromGui(key.c_str(), value.c_str(), running);
    // Pairs the host gave (a restored state) reach the GUI; ones it knows are not sent.
    const W6_ConfigureStore& pairs = configure.pairs();
    for (uint32_t k = 0; k < pairs.count(); ++k) gui->noteConfigure(pairs.key(k), pairs.value(k));
}

void W6_Editor::end() {
    hot.attention.fetch_and(~W6_ATTENTION_GUI, std::memory_order_relaxed);
    guiChannel.store(nullptr, std::memory_order_release);
    W6_FreePlain(panel);
    panel = nullptr;
    W6_FreePlain(gui);
    gui = nullptr;
}

uint32_t W6_Editor::takeMidi(W6_MidiQueue& queue) {
    // Cleared before the queue is read: a note queued meanwhile sets it again for the next block.
    hot.attention.fetch_and(~W6_ATTENTION_GUI, std::memory_order_acq_rel);
    if (W6_DssiGui* channel = guiChannel.load(std::memory_order_acquire)) {
        channel->drainMidi([this, &queue](uint8_t status, uint8_t data1, uint8_t data2) {
            queue.queue(0, status, data1, data2);
            hot.audioWork |= W6_AUDIO_EVENTS;
        });
    }
    return hot.audioWork;
}

uint32_t W6_Editor::guiControlCount() {
    int32_t count = plugin.parameterCount();
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

uint32_t W6_Editor::guiControlPort(uint32_t k) {
    return synth.controlInputPort(k);
}

float W6_Editor::guiControlStored(uint32_t k) {
    return k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? plugin.parameterValues[k].load(std::memory_order_relaxed)
                                                        : 0.0f;
}

float W6_Editor::guiControlPortValue(uint32_t k, float stored) {
    W6_Parameter* parameter = plugin.param(static_cast<int32_t>(k));
    if (parameter == nullptr) return 0.0f;
    return controls.clamp(k, parameter->fromNormalised(stored));
}

int32_t W6_Editor::guiSetControl(uint32_t port, float value, float* stored) {
    int32_t count = plugin.parameterCount();
    for (int32_t k = 0; k < count; ++k) {
        if (synth.controlInputPort(static_cast<uint32_t>(k)) != port) continue;
        W6_Parameter* parameter = plugin.param(k);
        if (parameter == nullptr) return -1;
        float x = W6_HostValue(parameter, controls.clamp(static_cast<uint32_t>(k), value));
        plugin.parameterValues[k].store(x, std::memory_order_relaxed);
        plugin.markParametersWritten();
        // The timer thread tells the host, as of every change the host did not make: this
        // thread must never wait on a host's lock.
        plugin.markForReport(k);
        *stored = x;
        return k;
    }
    return -1;
}

void W6_Editor::noteProgram(int32_t tableIndex) {
    uint64_t entry = 0;
    if (tableIndex >= 0 && static_cast<uint32_t>(tableIndex) < synth.programCount())
        entry = W6_GUI_PROGRAM_VALID |
                static_cast<uint64_t>(synth.programBank(static_cast<uint32_t>(tableIndex))) << 32 |
                synth.programNumber(static_cast<uint32_t>(tableIndex));
    programEntry.store(entry, std::memory_order_relaxed);
}

bool W6_Editor::guiCurrentProgram(uint32_t* bank, uint32_t* program) {
    uint64_t entry = programEntry.load(std::memory_order_relaxed);
    if ((entry & W6_GUI_PROGRAM_VALID) == 0) return false;
    *bank = static_cast<uint32_t>(entry >> 32) & 0x7FFFFFFFu;
    *program = static_cast<uint32_t>(entry);
    return true;
}

uint32_t W6_Editor::guiProgramSerial() {
    return programSerial.load(std::memory_order_acquire);
}

float W6_Editor::guiProgramValue(uint32_t k) {
    return k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? programValues[k].load(std::memory_order_relaxed) : 0.0f;
}

uint32_t W6_Editor::guiSampleRate() {
    float rate = plugin.sampleRate.load(std::memory_order_relaxed);
    return rate >= 1.0f && rate < 4.0e9f ? static_cast<uint32_t>(rate) : W6_DSSI_SETUP_RATE;
}
#endif
