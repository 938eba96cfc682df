#include "plugin/myPlugin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if W6_WITH_EDITOR
#include <dlfcn.h>
#include <link.h>
#endif

#include "hosting/W6_DssiRules.h"
#include "plugin/W6_DescriptorId.h"
#include "support/W6_Text.h"
#include "w6_version.h"

namespace {

// Room for the largest of the parameter kinds the wrapper makes.
constexpr size_t W6_PARAM_SLOT_BYTES = std::max({sizeof(W6_ParamFloat), sizeof(W6_ParamInt), sizeof(W6_ParamText)});

// One shared pair of texts for every toggled port.
const char* const W6_TOGGLE_TEXTS[2] = {"Off", "On"};
constexpr uint32_t W6_TOGGLE_COUNT = 2;

// Channels of the scratch buffer before the extra outputs: the silent input and the
// stand-ins for a left and a right host channel that came as null.
constexpr uint32_t W6_SCRATCH_SILENT = 0;
constexpr uint32_t W6_SCRATCH_LEFT = 1;
constexpr uint32_t W6_SCRATCH_RIGHT = 2;
constexpr uint32_t W6_SCRATCH_FIXED = 3;

void clearChannel(float* channel, uint32_t frames) {
    if (channel != nullptr) memset(channel, 0, frames * sizeof(float));
}

// DSSI synths expect each call's events in time order, and VST hosts do not always send
// them so. Stable: events on one frame keep the order they came in. Insertion sort, so a
// list already in order (the usual case) costs one pass.
void sortByFrame(snd_seq_event_t* events, uint32_t count) {
    for (uint32_t i = 1; i < count; ++i) {
        if (events[i].time.tick >= events[i - 1].time.tick) continue;
        snd_seq_event_t moving = events[i];
        uint32_t j = i;
        while (j > 0 && events[j - 1].time.tick > moving.time.tick) {
            events[j] = events[j - 1];
            --j;
        }
        events[j] = moving;
    }
}

// A synth's control value as the host may hold it: normalised, and inside 0..1 even where
// the port's bounds are wider than the parameter's range (toggled ports bounded 0..2).
float hostValue(W6_Parameter* parameter, float value) {
    float x = parameter->toNormalised(value);
    if (!(x >= 0.0f)) return 0.0f;
    return x > 1.0f ? 1.0f : x;
}

}   // namespace

// Instances come zero-filled from the framework's operator new (the only way one is made):
// the tables are not cleared a second time, which a host pays for at every scan.
myPlugin::myPlugin()
    : dssi(W6_ZERO_FILLED_STORAGE),
      extraOutputValue(0),
      playable(false),
      scratch(nullptr),
      scratchFrames(0),
      scratchChannels(0),
      resizePending(false),
      adoptPending(false) {
#if W6_WITH_EDITOR
    // guiProgram is zero-filled with the rest of the instance.
    gui = nullptr;
    guiChannel.store(nullptr, std::memory_order_relaxed);
    panel = nullptr;
    programSerial.store(0, std::memory_order_relaxed);
#endif
}

myPlugin::~myPlugin() {
    free(scratch);
}

void myPlugin::readConfiguration() {
    char path[W6_CONFIG_PATH_SIZE];
    char text[W6_CONFIG_TEXT_SIZE];
    text[0] = 0;
    W6_GetBaseFile(path, sizeof path);
    // A module path too long for the buffer comes back empty: no configuration then.
    if (W6_FormConfigPath(path, sizeof path) && configFile.open(path, "rb")) {
        // Hosts create an instance for every scan: one unbuffered read of what fits (a longer
        // file is read as its first bytes) instead of sizing, seeking and a stdio buffer.
        setvbuf(configFile.file, nullptr, _IONBF, 0);
        int32_t got = configFile.read(text, static_cast<int32_t>(W6_CONFIG_TEXT_SIZE - 1), 1);
        text[got > 0 ? got : 0] = 0;
        configFile.close();
    }
    // The path lived on this stack frame; leave nothing pointing at it.
    configFile.path = "";
    configFile.mode = "";
    configTokens.tokenize(text);
    W6_ScanConfig(configTokens, &config);
}

void myPlugin::onCreate() {
    readConfiguration();
    // Without a filename there is nothing to open (an empty path would name the host).
    if (config.libraryPath[0] != 0) dssi.load(config.libraryPath);
    dssi.selectDescriptor(static_cast<uint32_t>(config.descriptorIndex));
    dssi.readPorts();
    makeParameters();
    playable = W6_DssiCanPlay(dssi.dssiDescriptor);
    makePrograms();
    describe();
#if W6_WITH_EDITOR
    findEditor();
#endif
}

void myPlugin::makeParameters() {
    const LADSPA_PortRangeHint* hints = dssi.descriptor != nullptr ? dssi.descriptor->PortRangeHints : nullptr;
    uint32_t count = dssi.numControlInputs < static_cast<uint32_t>(W6_MAX_PARAMETERS)
                         ? dssi.numControlInputs
                         : static_cast<uint32_t>(W6_MAX_PARAMETERS);
    // One allocation for all of them (synths have hundreds of ports, and a scan makes an
    // instance); without it, one each.
    reserveParameterStorage(count, W6_PARAM_SLOT_BYTES);
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t port = dssi.controlInputs[k];
        const W6_PortInfo& p = dssi.ports[port];
        void* slot = parameterSlot(W6_PARAM_SLOT_BYTES);
        W6_Parameter* parameter;
        if (p.flags & W6_PORT_TOGGLED) {
            // Truncated toward zero; a negative or NaN default reads as "Off".
            uint32_t index =
                p.defaultValue >= 1.0f && p.defaultValue < 4.0e9f ? static_cast<uint32_t>(p.defaultValue) : 0;
            parameter = slot != nullptr ? new (slot) W6_ParamText(p.name, index, W6_TOGGLE_COUNT, W6_TOGGLE_TEXTS)
                                        : new W6_ParamText(p.name, index, W6_TOGGLE_COUNT, W6_TOGGLE_TEXTS);
        } else if (p.flags & W6_PORT_INTEGER) {
            parameter = slot != nullptr ? new (slot) W6_ParamInt(p.name, p.defaultValue, p.lowerBound, p.upperBound)
                                        : new W6_ParamInt(p.name, p.defaultValue, p.lowerBound, p.upperBound);
        } else {
            parameter = slot != nullptr ? new (slot)
                                              W6_ParamFloat(p.name, p.defaultValue, p.lowerBound, p.upperBound, 0.0f)
                                        : new W6_ParamFloat(p.name, p.defaultValue, p.lowerBound, p.upperBound, 0.0f);
        }
        if (!appendParameter(parameter)) {
            if (slot != nullptr)
                parameter->~W6_Parameter();
            else
                delete parameter;
        }

        LADSPA_PortRangeHintDescriptor hint = hints != nullptr ? hints[port].HintDescriptor : 0;
        W6_ControlRange& range = controlRanges[k];
        range.boundedBelow = LADSPA_IS_HINT_BOUNDED_BELOW(hint) && !std::isnan(p.lowerBound);
        range.boundedAbove = LADSPA_IS_HINT_BOUNDED_ABOVE(hint) && !std::isnan(p.upperBound);
        range.lower = p.lowerBound;
        range.upper = p.upperBound;
        if (range.boundedBelow && range.boundedAbove && range.lower > range.upper) {
            range.lower = p.upperBound;
            range.upper = p.lowerBound;
        }
        range.fallback = 0.0f;
        range.fallback = clampControl(k, std::isnan(p.defaultValue) ? range.lower : p.defaultValue);
        if (std::isnan(range.fallback)) range.fallback = 0.0f;
        // A program change before the first resume reports these rather than zeros.
        controlValues[k] = range.fallback;
    }
}

void myPlugin::makePrograms() {
    // A plug-in that runs only through run_multiple_synths keeps one engine for all its
    // instances in the process, and fluidsynth-dssi's does not survive its last instance:
    // the next instantiate in the process (a scanner's second instance, a second track)
    // hangs or crashes the host. The wrapper cannot play such a plug-in, so it makes none.
    const DSSI_Descriptor* d = dssi.dssiDescriptor;
    bool sharedEngine = d != nullptr && d->run_synth == nullptr && d->run_multiple_synths != nullptr;
    if (dssi.loaded && !sharedEngine) dssi.instantiate(W6_DSSI_SETUP_RATE);
    dssi.readPrograms();
    // One allocation for all of them: synths list hundreds, and a scan makes an instance.
    W6_Program* block = makeProgramBlock(dssi.numDssiPrograms);
    for (uint32_t k = 0; k < dssi.numDssiPrograms; ++k) {
        if (block != nullptr) {
            block[k].name = dssi.dssiPrograms[k].name;
            appendProgram(&block[k]);
            continue;
        }
        auto* program = new W6_Program(dssi.dssiPrograms[k].name);
        if (!appendProgram(program)) delete program;
    }
    // Never kept: some synths cannot hold instances at two rates, others do not survive
    // a second one in the process.
    if (dssi.instantiated) dssi.cleanup();
}

void myPlugin::describe() {
    flags |= W6_PLUGIN_IS_SYNTH | W6_PLUGIN_RECEIVE_MIDI;
    numInputs = 0;
    numOutputs = 2;
    vendorVersion = W6_VERSION_NUMBER;
    if (dssi.descriptor == nullptr) return;
    if (dssi.descriptor->Name != nullptr) {
        effectName = dssi.descriptor->Name;
        productName = dssi.descriptor->Name;
    }
    if (dssi.descriptor->Maker != nullptr) vendorName = dssi.descriptor->Maker;
    // Hosts key saved state and presets on the id: each descriptor needs its own.
    uniqueId = W6_DescriptorVstId(dssi.descriptor->Label, dssi.descriptor->UniqueID);
}

void myPlugin::onDestroy() {
#if W6_WITH_EDITOR
    // The GUI's channel reads this instance until it is stopped.
    closeEditor();
#endif
    // The LADSPA host deactivates an active instance before cleaning it up.
    if (dssi.instantiated) dssi.cleanup();
    dssi.unload();
    free(scratch);
    scratch = nullptr;
    scratchFrames = 0;
}

float myPlugin::clampControl(uint32_t k, float value) const {
    const W6_ControlRange& range = controlRanges[k];
    if (std::isnan(value)) value = range.fallback;
    if (range.boundedBelow && value < range.lower) value = range.lower;
    if (range.boundedAbove && value > range.upper) value = range.upper;
    return value;
}

void myPlugin::clampAllControls() {
    for (uint32_t k = 0; k < dssi.numControlInputs && k < static_cast<uint32_t>(W6_MAX_PARAMETERS); ++k)
        controlValues[k] = clampControl(k, controlValues[k]);
}

float* myPlugin::scratchChannel(uint32_t channel) const {
    if (scratch == nullptr || channel >= scratchChannels) return nullptr;
    return scratch + static_cast<size_t>(channel) * scratchFrames;
}

void myPlugin::sizeBuffers() {
    resizePending = false;
    if (!dssi.instantiated) return;   // nothing will run: no buffers needed
    int32_t announced = blockSize.load(std::memory_order_relaxed);
    uint32_t frames = announced > 0 ? static_cast<uint32_t>(announced) : W6_PIECE_DEFAULT_FRAMES;
    if (frames < W6_PIECE_MIN_FRAMES) frames = W6_PIECE_MIN_FRAMES;
    if (frames > W6_PIECE_MAX_FRAMES) frames = W6_PIECE_MAX_FRAMES;
    uint32_t extraOutputs = dssi.numAudioOutputs > 2 ? dssi.numAudioOutputs - 2 : 0;
    uint32_t channels = W6_SCRATCH_FIXED + extraOutputs;
    if (scratch != nullptr && frames == scratchFrames && channels == scratchChannels) return;
    free(scratch);
    scratch = static_cast<float*>(calloc(static_cast<size_t>(frames) * channels, sizeof(float)));
    scratchFrames = scratch != nullptr ? frames : 0;
    scratchChannels = scratch != nullptr ? channels : 0;
    connectScratchPorts();
}

// Audio inputs read silence and outputs past the first two write into scratch; the
// first two outputs get the host's channels in every block.
void myPlugin::connectScratchPorts() {
    if (!dssi.instantiated || scratch == nullptr) return;
    for (uint32_t k = 0; k < dssi.numAudioInputs; ++k)
        dssi.connectPort(dssi.audioInputs[k], scratchChannel(W6_SCRATCH_SILENT));
    for (uint32_t k = 2; k < dssi.numAudioOutputs; ++k)
        dssi.connectPort(dssi.audioOutputs[k], scratchChannel(W6_SCRATCH_FIXED + k - 2));
    // Until the first block brings host channels, the first two point at scratch too.
    if (dssi.numAudioOutputs > 0) dssi.connectPort(dssi.audioOutputs[0], scratchChannel(W6_SCRATCH_LEFT));
    if (dssi.numAudioOutputs > 1) dssi.connectPort(dssi.audioOutputs[1], scratchChannel(W6_SCRATCH_RIGHT));
}

void myPlugin::firstResume() {
    float rate = sampleRate.load(std::memory_order_relaxed);
    uint32_t instanceRate = W6_DSSI_SETUP_RATE;
    if (rate >= 1.0f && rate < 4.0e9f) instanceRate = static_cast<uint32_t>(rate);
    // A descriptor without run_synth is never played, so it is not instantiated again
    // (one Debian synth does not survive a second instance in the process).
    if (dssi.loaded && playable) dssi.instantiate(instanceRate);
    for (uint32_t k = 0; k < dssi.numControlInputs; ++k) {
        const W6_PortInfo& p = dssi.ports[dssi.controlInputs[k]];
        float* slot;
        if (k < static_cast<uint32_t>(W6_MAX_PARAMETERS)) {
            controlValues[k] = clampControl(k, p.defaultValue);
            slot = &controlValues[k];
        } else {
            extraControlValues[k - W6_MAX_PARAMETERS] = p.defaultValue;
            slot = &extraControlValues[k - W6_MAX_PARAMETERS];
        }
        if (dssi.instantiated) dssi.connectPort(dssi.controlInputs[k], slot);
    }
    for (uint32_t k = 0; k < dssi.numControlOutputs; ++k) {
        float* slot = k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? &controlOutputValues[k] : &extraOutputValue;
        if (dssi.instantiated) dssi.connectPort(dssi.controlOutputs[k], slot);
    }
    sizeBuffers();
    adoptPending = dssi.instantiated;
}

// [host] The first resume selects the current program on the new instance, and the first
// block would then put every parameter's value back over it: a host that has set nothing
// yet would hear the ports' defaults instead of the program it shows as current (some
// synths are silent on their defaults). While every parameter still holds its default,
// the program's values become the parameters' values and the host is told; once the host
// has set anything (a parameter, a restored chunk), its values win as before.
void myPlugin::adoptProgram() {
    adoptPending = false;
    int32_t count = parameterCount();
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = param(i);
        if (parameter != nullptr && parameterValues[i].load(std::memory_order_relaxed) != parameter->getDefault())
            return;
    }
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = param(i);
        if (parameter == nullptr) continue;
        float x = hostValue(parameter, controlValues[i]);
        notifiedValues[i].store(x, std::memory_order_relaxed);
        if (x == parameter->getDefault()) continue;
        parameterValues[i].store(x, std::memory_order_relaxed);
        updateHostParameter(i, x);
    }
}

void myPlugin::onStateChange(int32_t code) {
    switch (code) {
    case W6_EVENT_FIRST_RESUME:
        firstResume();
        break;
    case W6_EVENT_RESUME: {
        if (resizePending) sizeBuffers();
        dssi.clearMidiEvents();   // events queued while suspended are stale
        if (dssi.instantiated) dssi.activate();
        int32_t program = currentProgram.load(std::memory_order_relaxed);
        if (program >= 0 && static_cast<uint32_t>(program) < W6_MAX_PROGRAMS)
            dssi.selectProgram(dssi.dssiPrograms[program].bank, dssi.dssiPrograms[program].program);
        clampAllControls();
        if (adoptPending) adoptProgram();
        break;
    }
    case W6_EVENT_SUSPEND:
        if (dssi.activated) dssi.deactivate();
        break;
    case W6_EVENT_BLOCK_SIZE:
        // Buffers change only while no block can run; otherwise at the next resume.
        if (!firstResumeDone.load(std::memory_order_relaxed)) break;
        if (isSuspended.load(std::memory_order_relaxed))
            sizeBuffers();
        else
            resizePending = true;
        break;
    default:
        break;
    }
}

void myPlugin::onParameterChange(int32_t index, float value) {
    if (index < 0 || index >= W6_MAX_PARAMETERS || static_cast<uint32_t>(index) >= dssi.numControlInputs) return;
    controlValues[index] = clampControl(static_cast<uint32_t>(index), value);
}

void myPlugin::onMidiEvent(int32_t offset, int32_t status, int32_t data1, int32_t data2) {
    dssi.queueMidiEvent(offset, static_cast<uint32_t>(status) & 0xFFu, static_cast<uint32_t>(data1) & 0xFFu,
                        static_cast<uint32_t>(data2) & 0xFFu);
}

void myPlugin::onProgramChange(int32_t index) {
    if (index >= 0 && static_cast<uint32_t>(index) < W6_MAX_PROGRAMS)
        dssi.selectProgram(dssi.dssiPrograms[index].bank, dssi.dssiPrograms[index].program);
    // The synth's select_program wrote controlValues; whatever it wrote stays in bounds.
    clampAllControls();
    int32_t count = parameterCount();
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = param(i);
        if (parameter == nullptr) continue;
        float x = hostValue(parameter, controlValues[i]);
        updateHostParameter(i, x);
#if W6_WITH_EDITOR
        programValues[i].store(x, std::memory_order_relaxed);
#endif
        parameterValues[i].store(x, std::memory_order_relaxed);
    }
#if W6_WITH_EDITOR
    programSerial.fetch_add(1, std::memory_order_release);
#endif
}

// One synth call into the host's channels (or stand-ins), with the events already queued.
void myPlugin::runPiece(float* left, float* right, uint32_t frames) {
    if (left == nullptr) left = scratchChannel(W6_SCRATCH_LEFT);
    if (right == nullptr) right = scratchChannel(W6_SCRATCH_RIGHT);
    if (dssi.numAudioOutputs > 0) dssi.connectPort(dssi.audioOutputs[0], left);
    if (dssi.numAudioOutputs > 1) dssi.connectPort(dssi.audioOutputs[1], right);
    if (dssi.numAudioInputs > 0) clearChannel(scratchChannel(W6_SCRATCH_SILENT), frames);
    dssi.runSynth(frames);
    if (dssi.numAudioOutputs == 0) {
        clearChannel(left, frames);
        clearChannel(right, frames);
        return;
    }
    // A mono synth is heard in both channels.
    if (dssi.numAudioOutputs == 1) memcpy(right, left, frames * sizeof(float));
}

// [audio] Hosts may hand a longer block than they announced; render it in pieces that fit
// the scratch buffers, each with the events that fall into it, at their frame in it.
void myPlugin::runPieces(float* left, float* right, uint32_t frames) {
    uint32_t count = dssi.numMidiEvents < W6_MAX_MIDI_EVENTS ? dssi.numMidiEvents : W6_MAX_MIDI_EVENTS;
    memcpy(blockEvents, dssi.midiEvents, count * sizeof(snd_seq_event_t));
    for (uint32_t start = 0; start < frames; start += scratchFrames) {
        uint32_t length = frames - start < scratchFrames ? frames - start : scratchFrames;
        bool last = start + length >= frames;
        uint32_t queued = 0;
        for (uint32_t e = 0; e < count; ++e) {
            uint32_t tick = blockEvents[e].time.tick;
            if (tick < start || (tick >= start + length && !last)) continue;
            dssi.midiEvents[queued] = blockEvents[e];
            tick -= start;
            dssi.midiEvents[queued].time.tick = tick < length ? tick : length - 1;
            ++queued;
        }
        dssi.numMidiEvents = queued;
        runPiece(left != nullptr ? left + start : nullptr, right != nullptr ? right + start : nullptr, length);
        dssi.numMidiEvents = 0;
    }
}

void myPlugin::onProcessBlock(float** inputs, float** outputs, int32_t frames) {
    (void)inputs;   // an instrument: the host's inputs are never read
    if (frames <= 0) return;
    uint32_t n = static_cast<uint32_t>(frames);
    float* left = outputs != nullptr ? outputs[0] : nullptr;
    float* right = outputs != nullptr ? outputs[1] : nullptr;
    bool runs = dssi.instantiated && dssi.activated && scratch != nullptr;
    if (!runs) {
        // Not loaded, not resumed yet, or suspended: silence, not the host's stale buffers.
        clearChannel(left, n);
        clearChannel(right, n);
#if W6_WITH_EDITOR
        // Notes played on the GUI while nothing runs would sound stale at the next resume.
        if (W6_DssiGui* channel = guiChannel.load(std::memory_order_acquire))
            channel->drainMidi([](uint8_t, uint8_t, uint8_t) {});
#endif
        return;
    }
#if W6_WITH_EDITOR
    // Notes from the GUI's keyboard, at the start of the block like any late event.
    if (W6_DssiGui* channel = guiChannel.load(std::memory_order_acquire))
        channel->drainMidi(
            [this](uint8_t status, uint8_t data1, uint8_t data2) { dssi.queueMidiEvent(0, status, data1, data2); });
#endif
    uint32_t queued = dssi.numMidiEvents < W6_MAX_MIDI_EVENTS ? dssi.numMidiEvents : W6_MAX_MIDI_EVENTS;
    sortByFrame(dssi.midiEvents, queued);
    if (n <= scratchFrames) {
        // Ticks past the block (a host error) are played on its last frame.
        for (uint32_t e = 0; e < queued; ++e)
            if (dssi.midiEvents[e].time.tick >= n) dssi.midiEvents[e].time.tick = n - 1;
        runPiece(left, right, n);
    } else {
        runPieces(left, right, n);
    }
}

#if W6_WITH_EDITOR
// ---------------------------------------------------------------------------------------
// The synth's own GUI

// [host] The library's path as the loader resolved it, which is where its GUI folder is.
bool myPlugin::libraryPath(char* out, size_t size) const {
    if (!dssi.loaded || dssi.handle == nullptr) return false;
    link_map* map = nullptr;
    if (dlinfo(dssi.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) return false;
    if (map->l_name[0] != '/' || strlen(map->l_name) >= size) return false;
    memcpy(out, map->l_name, strlen(map->l_name) + 1);
    return true;
}

// [host] Hosts create an instance for every scan: one directory read, nothing started.
void myPlugin::findEditor() {
    guiProgram[0] = 0;
    if (!playable || dssi.descriptor == nullptr || dssi.descriptor->Label == nullptr) return;
    char library[W6_GUI_PATH_SIZE];
    if (!libraryPath(library, sizeof library)) return;
    if (!W6_FindDssiGui(library, dssi.descriptor->Label, guiProgram, sizeof guiProgram)) return;
    flags |= W6_PLUGIN_HAS_EDITOR;
    editorRect.editorWidth = W6_PANEL_WIDTH;
    editorRect.editorHeight = W6_PANEL_HEIGHT;
}

bool myPlugin::onEditorOpen(void* parent) {
    if (guiProgram[0] == 0 || !W6_DisplayAvailable()) return false;
    if (gui == nullptr) {
        gui = new (std::nothrow) W6_DssiGui;
        if (gui == nullptr) return false;
        guiChannel.store(gui, std::memory_order_release);
    }
    char library[W6_GUI_PATH_SIZE];
    if (!libraryPath(library, sizeof library)) library[0] = 0;
    const char* name = dssi.descriptor->Name != nullptr ? dssi.descriptor->Name : dssi.descriptor->Label;
    bool started = gui->show(this, guiProgram, library, dssi.descriptor->Label, name);
    if (parent != nullptr) {
        if (panel == nullptr) panel = new (std::nothrow) W6_DssiGuiPanel;
        if (panel != nullptr && panel->open(reinterpret_cast<uintptr_t>(parent))) updatePanel();
    }
    return started || (panel != nullptr && panel->isOpen());
}

void myPlugin::onEditorClose() {
    applyGuiRequests();
    if (gui != nullptr) gui->hide();
    if (panel != nullptr) panel->close();
}

void myPlugin::onEditorIdle() {
    applyGuiRequests();
    if (panel == nullptr || !panel->isOpen()) return;
    // A click brings the GUI's window to the front, or starts it again if it was closed.
    if (panel->idle() && gui != nullptr) {
        char library[W6_GUI_PATH_SIZE];
        if (!libraryPath(library, sizeof library)) library[0] = 0;
        const char* name = dssi.descriptor->Name != nullptr ? dssi.descriptor->Name : dssi.descriptor->Label;
        gui->show(this, guiProgram, library, dssi.descriptor->Label, name);
    }
    updatePanel();
}

void myPlugin::updatePanel() {
    if (panel == nullptr || gui == nullptr) return;
    char title[W6_PANEL_TEXT_BYTES];
    snprintf(title, sizeof title, "%s", effectName);
    const char* status;
    if (gui->failed())
        status = "Its editor could not be started.";
    else if (!gui->running())
        status = "Its window was closed. Click here to open it again.";
    else if (!gui->connected())
        status = "Its own window is opening...";
    else
        status = "Its own window is open. Click here to bring it to the front.";
    panel->setText(title, status);
}

// [host] What the GUI did goes the host's way: a moved control as automation, a program
// through effSetProgram (the host hears of it as of its own), a configure pair to the
// synth (a control call, allowed beside a block).
void myPlugin::applyGuiRequests() {
    if (gui == nullptr) return;
    // Knobs turned on the GUI: the host records them as automation.
    for (uint32_t word = 0; word < W6_MAX_PARAMETERS / 32; ++word) {
        for (uint32_t bits = guiMoved[word].exchange(0, std::memory_order_acquire); bits != 0; bits &= bits - 1) {
            int32_t k = static_cast<int32_t>(word * 32 + static_cast<uint32_t>(__builtin_ctz(bits)));
            hostAutomate(k, parameterValues[k].load(std::memory_order_relaxed));
        }
    }
    uint32_t bank = 0;
    uint32_t number = 0;
    while (gui->takeProgram(&bank, &number)) {
        for (uint32_t k = 0; k < dssi.numDssiPrograms && static_cast<int32_t>(k) < programCount(); ++k) {
            if (dssi.dssiPrograms[k].bank != bank || dssi.dssiPrograms[k].program != number) continue;
            dispatch(effSetProgram, 0, static_cast<VstIntPtr>(k), nullptr, 0.0f);
            break;
        }
    }
    std::string key;
    std::string value;
    while (gui->takeConfigure(&key, &value)) {
        char* answer = dssi.configure(key.c_str(), value.c_str());
        free(answer);
        // The synth's program list is no longer what it was (hexter's patch banks).
        if (dssi.instantiated) dssi.readPrograms();
    }
}

void myPlugin::closeEditor() {
    guiChannel.store(nullptr, std::memory_order_release);
    delete panel;
    panel = nullptr;
    delete gui;
    gui = nullptr;
}

uint32_t myPlugin::guiControlCount() {
    int32_t count = parameterCount();
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

uint32_t myPlugin::guiControlPort(uint32_t k) {
    return k < dssi.numControlInputs ? dssi.controlInputs[k] : 0;
}

float myPlugin::guiControlStored(uint32_t k) {
    return k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? parameterValues[k].load(std::memory_order_relaxed) : 0.0f;
}

float myPlugin::guiControlPortValue(uint32_t k, float stored) {
    W6_Parameter* parameter = param(static_cast<int32_t>(k));
    if (parameter == nullptr) return 0.0f;
    return clampControl(k, parameter->fromNormalised(stored));
}

int32_t myPlugin::guiSetControl(uint32_t port, float value, float* stored) {
    int32_t count = parameterCount();
    for (int32_t k = 0; k < count; ++k) {
        if (dssi.controlInputs[k] != port) continue;
        W6_Parameter* parameter = param(k);
        if (parameter == nullptr) return -1;
        float x = hostValue(parameter, clampControl(static_cast<uint32_t>(k), value));
        parameterValues[k].store(x, std::memory_order_relaxed);
        // The host hears of it on its editor thread (see applyGuiRequests): hosts expect
        // automation from there, and this thread must never wait on a host's lock.
        guiMoved[k / 32].fetch_or(1u << (k % 32), std::memory_order_release);
        *stored = x;
        return k;
    }
    return -1;
}

bool myPlugin::guiCurrentProgram(uint32_t* bank, uint32_t* program) {
    int32_t index = currentProgram.load(std::memory_order_relaxed);
    if (index < 0 || static_cast<uint32_t>(index) >= dssi.numDssiPrograms || index >= programCount()) return false;
    *bank = dssi.dssiPrograms[index].bank;
    *program = dssi.dssiPrograms[index].program;
    return true;
}

uint32_t myPlugin::guiProgramSerial() {
    return programSerial.load(std::memory_order_acquire);
}

float myPlugin::guiProgramValue(uint32_t k) {
    return k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? programValues[k].load(std::memory_order_relaxed) : 0.0f;
}

uint32_t myPlugin::guiSampleRate() {
    float rate = sampleRate.load(std::memory_order_relaxed);
    return rate >= 1.0f && rate < 4.0e9f ? static_cast<uint32_t>(rate) : W6_DSSI_SETUP_RATE;
}
#endif
