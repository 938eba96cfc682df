#include "plugin/myPlugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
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
#include "support/W6_LateBound.h"
#include "support/W6_PlainMemory.h"
#include "support/W6_Text.h"
#include "w6_version.h"

#include <bit>

namespace {

// A state's configure pairs, a configure's complaint and the GUI program kept at an editor's
// first open: never at a host's scan.
namespace late {
W6_LATE_BOUND(strndup, nullptr)
W6_LATE_BOUND(dprintf, -1)
}   // namespace late

// The last valid rate a host named to any instance of this copy: later set-up instances are
// made at it, so that in a session at another rate than W6_DSSI_SETUP_RATE they can play
// too (and no instance at a second rate appears beside the playing ones). 0: none yet.
constinit std::atomic<uint32_t> namedRateInProcess{0};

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

// A synth's control value as the host may hold it: normalised, and inside 0..1 even where
// the port's bounds are wider than the parameter's range (toggled ports bounded 0..2).
float hostValue(W6_Parameter* parameter, float value) {
    float x = parameter->toNormalised(value);
    if (!(x >= 0.0f)) return 0.0f;
    return x > 1.0f ? 1.0f : x;
}

// Reads up to size - 1 bytes of the regular file at path (a longer file as its first bytes)
// into text, terminated; false when it is no regular file or cannot be opened. Hosts create
// an instance for every scan: four system calls and no stdio stream. The open must not
// block (a FIFO waits for a writer, inside the scan), hence O_NONBLOCK; fstat then refuses
// all but plain files, on which the flag changes nothing.
bool readConfigText(const char* path, char* text, size_t size) {
    text[0] = 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    const size_t wanted = info.st_size > 0 && static_cast<uint64_t>(info.st_size) < size - 1
                              ? static_cast<size_t>(info.st_size)
                              : size - 1;
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(fd, text + got, wanted - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text[got] = 0;
    close(fd);
    return true;
}

}   // namespace

// Instances come zero-filled from the framework's operator new (the only way one is made):
// the tables are not cleared a second time, which a host pays for at every scan. The dssi
// member's constructor asserts that zero-filled block in debug builds, for the whole instance.
myPlugin::myPlugin()
    : hot{},
      dssi(W6_ZERO_FILLED_STORAGE),
      extraOutputValue(0),
      controlMaps(nullptr),
      numControlMaps(0),
      playable(false),
      scratch(nullptr),
      scratchFrames(0),
      scratchChannels(0),
      resizePending(false),
      adoptPending(false),
      parkedRate(0),
      running(false),
      instanceRate(0),
      unresolvedProgram(-1),
      heldMidiProgram(-1),
      requestHeld(false),
      displayChanged(false),
      programsStale(false),
      namedRate(0),
      sharedRequest(1),
      hostRequest(0),
      audioRequest(2) {
    useAttentionWord(&hot.attention);
#if W6_WITH_EDITOR
    guiProgram = nullptr;
    gui = nullptr;
    guiChannel.store(nullptr, std::memory_order_relaxed);
    panel = nullptr;
    programSerial.store(0, std::memory_order_relaxed);
#endif
}

myPlugin::~myPlugin() {
    free(scratch);
    free(controlMaps);
#if W6_WITH_EDITOR
    free(guiProgram);
#endif
}

bool myPlugin::readConfiguration() {
    char path[W6_CONFIG_PATH_SIZE];
    char text[W6_CONFIG_TEXT_SIZE];
    text[0] = 0;
    W6_GetBaseFile(path, sizeof path);
    // A module path too long for the buffer comes back empty: no configuration then.
    const bool read = W6_FormConfigPath(path, sizeof path) && readConfigText(path, text, sizeof text);
    configTokens.tokenize(text);
    W6_ScanConfig(configTokens, &config);
    return read;
}

// A shell names no library: the id the host asks for chooses its synth, which is then read
// as a per-synth copy's .cfg would name it.
void myPlugin::chooseShellSynth() {
    W6_ScanShellConfig(configTokens, &shellConfig);
    if (!shellConfig.shell || config.libraryPath[0] != 0) return;
    isShell = true;
    if (shell.choose(shellConfig, static_cast<int32_t>(hostCurrentId())) != W6_ShellRole::synth) return;
    config.libraryPath = shell.synth.library.c_str();
    config.descriptorIndex = static_cast<int32_t>(shell.synth.index);
}

int32_t myPlugin::onShellNextPlugin(char* name) {
    return isShell ? shell.nextPlugin(name, W6_SHELL_NAME_BYTES) : 0;
}

void myPlugin::onCreate() {
    configRead = readConfiguration();
    chooseShellSynth();
    dssi.midi.setChannel(static_cast<uint32_t>(config.channel));
    // Without a filename there is nothing to open (an empty path would name the host).
    if (config.libraryPath[0] != 0 && dssi.load(config.libraryPath))
        libraryLock.prepare(dssi.file.device, dssi.file.inode);
    dssi.selectDescriptor(static_cast<uint32_t>(config.descriptorIndex));
    dssi.readPorts();
    makeParameters();
    playable = W6_DssiCanPlay(dssi.dssiDescriptor);
    makePrograms();
    describe();
#if W6_WITH_EDITOR
    findEditor();
    notePrograms(currentProgram.load(std::memory_order_relaxed));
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
            auto* real = slot != nullptr ? new (slot)
                                               W6_ParamFloat(p.name, p.defaultValue, p.lowerBound, p.upperBound, 0.0f)
                                         : new W6_ParamFloat(p.name, p.defaultValue, p.lowerBound, p.upperBound, 0.0f);
            // A side the hint leaves open was mapped as 0 or 1: no bound to tell a host of.
            real->setBounded(range.boundedBelow, range.boundedAbove);
            parameter = real;
        }
        if (!appendParameter(parameter)) {
            if (slot != nullptr)
                parameter->~W6_Parameter();
            else
                delete parameter;
        }
    }
}

void myPlugin::makePrograms() {
    captureConfigure();
    // The instance is made only to list programs: a synth without any is not instantiated
    // (hosts make an instance for every scan; its configure pairs reach the first real one).
    if (dssi.dssiDescriptor == nullptr || dssi.dssiDescriptor->get_program == nullptr) {
        listPrograms();
        return;
    }
    W6_LibraryCalls calls(libraryLock);
    // An engine shared by all instances keeps the rate it starts at: the first one in the
    // process starts at the first resume, at the host's rate, and lists the programs then.
    const uint32_t named = namedRateInProcess.load(std::memory_order_relaxed);
    const uint32_t setUpRate = named != 0 ? named : W6_DSSI_SETUP_RATE;
    if (dssi.loaded && !dssi.wouldStartEngine()) dssi.instantiate(setUpRate);
    // The programs a synth lists can depend on its configuration (a soundfont, a bank).
    applyConfigure();
    dssi.readPrograms();
    listPrograms();
    // Kept only for the first resume, which plays it at its own rate and makes a new one at
    // any other (some synths cannot hold instances at two rates, others do not survive a
    // second one in the process); never for an instance group (W6_Dssi::park refuses).
    if (dssi.instantiated && playable && dssi.park())
        parkedRate = setUpRate;
    else if (dssi.instantiated)
        dssi.cleanup();
}

// [host] The host's program list is the table: only its count is told.
void myPlugin::listPrograms() {
    effect.numPrograms = programCount();
}

int32_t myPlugin::programCount() const {
    return static_cast<int32_t>(dssi.numDssiPrograms);
}

const char* myPlugin::programName(int32_t index) const {
    if (index < 0 || static_cast<uint32_t>(index) >= dssi.numDssiPrograms) return nullptr;
    return dssi.getProgramName(static_cast<uint32_t>(index));
}

void myPlugin::describe() {
    flags |= W6_PLUGIN_IS_SYNTH | W6_PLUGIN_RECEIVE_MIDI;
    numInputs = 0;
    numOutputs = 2;
    vendorVersion = W6_VERSION_NUMBER;
    if (dssi.dssiDescriptor == nullptr || dssi.descriptor == nullptr) {
        describeUnconfigured();
        return;
    }
    if (dssi.descriptor->Name != nullptr) {
        effectName = dssi.descriptor->Name;
        productName = dssi.descriptor->Name;
    }
    if (dssi.descriptor->Maker != nullptr) vendorName = dssi.descriptor->Maker;
    // Hosts key saved state and presets on the id: each descriptor needs its own.
    uniqueId = W6_DescriptorVstId(dssi.descriptor->Label, dssi.descriptor->UniqueID);
}

// A copy that wraps nothing would show up in a host's list as a silent instrument with a
// name that says nothing. It names the reason instead, short in the effect name and longer in
// the product string, both starting with W6_UNCONFIGURED_PREFIX, which tools look for.
void myPlugin::describeUnconfigured() {
    if (isShell && shell.role != W6_ShellRole::synth) {
        effectName = shell.name;
        productName = shell.product;
        vendorName = W6_UNCONFIGURED_VENDOR;
        // Its own id for the listing; a synth not found keeps the id of a copy without one.
        if (shell.role == W6_ShellRole::listing) {
            flags |= W6_PLUGIN_IS_SHELL;
            uniqueId = W6_SHELL_ID;
        }
        return;
    }
    const char* library = W6_GetFileName(config.libraryPath);
    // A path without a folder, or ending in one, is shown whole.
    if (strcmp(library, "NULL") == 0 || library[0] == 0) library = config.libraryPath;
    char lead[W6_UNCONFIGURED_PRODUCT_SIZE] = "";   // the reason: lead, library name, tail
    const char* tail = "";
    if (!configRead || config.libraryPath[0] == 0) {
        snprintf(lead, sizeof lead, "%s", configRead ? "no filename in .cfg" : "no .cfg file");
        library = "";
    } else if (dssi.failure == W6_LoadFailure::missing) {
        tail = " not found";
    } else if (dssi.failure == W6_LoadFailure::notAFile) {
        tail = " is not a file";
    } else if (dssi.failure == W6_LoadFailure::damaged) {
        tail = " is damaged";
    } else if (dssi.failure != W6_LoadFailure::none) {
        tail = " does not load";
    } else if (dssi.dssiDescriptorFunc == nullptr) {
        tail = " is not DSSI";
    } else {
        snprintf(lead, sizeof lead, "no index %d in ", static_cast<int>(config.descriptorIndex));
    }
    // The library's name gives way when a text does not fit: its start, marked "..".
    auto fill = [&](char* out, uint32_t size, const char* before, const char* after) {
        const size_t fixed =
            strlen(W6_UNCONFIGURED_PREFIX) + strlen(before) + strlen(lead) + strlen(tail) + strlen(after);
        const size_t room = size - 1 > fixed ? size - 1 - fixed : 0;
        const size_t name = strlen(library);
        const bool cut = name > room;
        size_t at = 0;
        auto append = [&](const char* text, size_t length) {
            for (size_t k = 0; k < length && text[k] != 0 && at + 1 < size; ++k) out[at++] = text[k];
        };
        for (const char* part : {W6_UNCONFIGURED_PREFIX, before, static_cast<const char*>(lead)})
            append(part, strlen(part));
        append(library, cut ? (room > 2 ? room - 2 : 0) : name);
        if (cut && room >= 2) append("..", 2);
        for (const char* part : {tail, after}) append(part, strlen(part));
        out[at] = 0;
    };
    fill(unconfiguredProduct, sizeof unconfiguredProduct, "no synth (", ")");
    fill(unconfiguredName, sizeof unconfiguredName, "", "");
    effectName = unconfiguredName;
    productName = unconfiguredProduct;
    vendorName = W6_UNCONFIGURED_VENDOR;
}

void myPlugin::onDestroy() {
#if W6_WITH_EDITOR
    // The GUI's channel reads this instance until it is stopped.
    closeEditor();
#endif
    // The timer reports through the host: it ends before the instance does.
    stopTimer();
    // Without an instance ever made nothing of the library ran under the lock, and unloading
    // needs none: the loader serialises it, and other copies hold their own references.
    if (libraryLock.used()) {
        W6_LibraryCalls calls(libraryLock);
        // The LADSPA host deactivates an active instance before cleaning it up.
        if (dssi.instantiated) dssi.cleanup();
        dssi.unload();
    } else {
        dssi.unload();
    }
    refreshBlockHot();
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

void myPlugin::sizeBuffers(bool connectAlways) {
    resizePending = false;
    if (!dssi.instantiated) return;   // nothing will run: no buffers needed
    int32_t announced = blockSize.load(std::memory_order_relaxed);
    uint32_t frames = announced > 0 ? static_cast<uint32_t>(announced) : W6_PIECE_DEFAULT_FRAMES;
    if (frames < W6_PIECE_MIN_FRAMES) frames = W6_PIECE_MIN_FRAMES;
    if (frames > W6_PIECE_MAX_FRAMES) frames = W6_PIECE_MAX_FRAMES;
    hot.pieceFrames = frames;
    uint32_t extraOutputs = dssi.numAudioOutputs > 2 ? dssi.numAudioOutputs - 2 : 0;
    uint32_t channels = W6_SCRATCH_FIXED + extraOutputs;
    // A synth without audio inputs and with two outputs at most writes into the host's
    // channels: scratch only stands in for a null one, in pieces of its shorter length.
    if (dssi.numAudioInputs == 0 && extraOutputs == 0) frames = W6_PIECE_MIN_FRAMES;
    if (scratch != nullptr && frames == scratchFrames && channels == scratchChannels) {
        if (connectAlways) connectScratchPorts();
        return;
    }
    free(scratch);
    scratch = static_cast<float*>(calloc(static_cast<size_t>(frames) * channels, sizeof(float)));
    scratchFrames = scratch != nullptr ? frames : 0;
    scratchChannels = scratch != nullptr ? channels : 0;
    connectScratchPorts();
}

// Audio inputs read silence and outputs past the first two write into scratch; the
// first two outputs get the host's channels in every block.
void myPlugin::connectScratchPorts() {
    hot.left = nullptr;
    hot.right = nullptr;
    if (!dssi.instantiated || scratch == nullptr) return;
    for (uint32_t k = 0; k < dssi.numAudioInputs; ++k)
        dssi.connectPort(dssi.audioInputs[k], scratchChannel(W6_SCRATCH_SILENT));
    for (uint32_t k = 2; k < dssi.numAudioOutputs; ++k)
        dssi.connectPort(dssi.audioOutputs[k], scratchChannel(W6_SCRATCH_FIXED + k - 2));
    // Until the first block brings host channels, the first two point at scratch too.
    hot.left = scratchChannel(W6_SCRATCH_LEFT);
    hot.right = scratchChannel(W6_SCRATCH_RIGHT);
    if (dssi.numAudioOutputs > 0) dssi.connectPort(dssi.audioOutputs[0], hot.left);
    if (dssi.numAudioOutputs > 1) dssi.connectPort(dssi.audioOutputs[1], hot.right);
}

// [host] While no block can run: whether blocks may go straight to the synth.
void myPlugin::refreshBlockHot() {
    bool straight = dssi.instantiated && dssi.activated && scratch != nullptr && dssi.numAudioInputs == 0 &&
                    dssi.numAudioOutputs >= 1 && dssi.numAudioOutputs <= 2;
    hot.call = straight ? dssi.synthCall() : nullptr;
    hot.instance = dssi.instance;
    hot.mono = dssi.numAudioOutputs == 1;
}

// [audio] What the audio thread itself left for the next block.
void myPlugin::noteAudioWork() {
    hot.audioWork =
        (dssi.midi.count != 0 ? W6_AUDIO_EVENTS : 0) | (requestHeld || heldMidiProgram >= 0 ? W6_AUDIO_HELD : 0);
}

uint32_t myPlugin::wantedRate() const {
    uint32_t named = namedRate.load(std::memory_order_relaxed);
    if (named != 0) return named;
    if (instanceRate != 0) return instanceRate;
    return parkedRate != 0 ? parkedRate : W6_DSSI_SETUP_RATE;
}

// [host] Control inputs read the values the instance holds; outputs write somewhere.
void myPlugin::connectControlPorts() {
    if (!dssi.instantiated) return;
    for (uint32_t k = 0; k < dssi.numControlInputs; ++k) {
        float* slot = k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? &controlValues[k]
                                                                   : &extraControlValues[k - W6_MAX_PARAMETERS];
        dssi.connectPort(dssi.controlInputs[k], slot);
    }
    for (uint32_t k = 0; k < dssi.numControlOutputs; ++k) {
        float* slot = k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? &controlOutputValues[k] : &extraOutputValue;
        dssi.connectPort(dssi.controlOutputs[k], slot);
    }
}

// [host] A playing instance at rate in place of any earlier one, every port connected and
// the configure pairs handed over; no block runs meanwhile.
void myPlugin::makeInstance(uint32_t rate) {
    W6_LibraryCalls calls(libraryLock);
    // The set-up instance plays when the host's rate is the one it was made at. Its memory
    // was allocated before whatever the host and the module allocate and free until the
    // first resume: with many instances, a synth made anew lands in the holes they leave and
    // runs measurably slower than one a host instantiates directly. It was parked meanwhile
    // (nothing may reach it before its ports are connected) and gets what a new one gets.
    const bool kept = rate == parkedRate && dssi.unpark();
    parkedRate = 0;
    if (!kept) {
        if (dssi.instantiated || dssi.hasParked()) dssi.cleanup();
        if (dssi.loaded && playable) dssi.instantiate(rate);
    }
    refreshBlockHot();
    instanceRate = rate;
    connectControlPorts();
    sizeBuffers(true);
    applyConfigure();
    if (configureStore.count() > 0) readProgramsAgain();
}

void myPlugin::firstResume() {
    for (uint32_t k = 0; k < dssi.numControlInputs; ++k) {
        float value = dssi.ports[dssi.controlInputs[k]].defaultValue;
        if (k < static_cast<uint32_t>(W6_MAX_PARAMETERS))
            controlValues[k] = clampControl(k, value);
        else
            extraControlValues[k - W6_MAX_PARAMETERS] = value;
    }
    makeInstance(wantedRate());
    adoptPending = dssi.instantiated;
}

// [host] The first resume selects the current program on the new instance, and the first
// block would then put every parameter's value back over it: a host that has set nothing
// yet would hear the ports' defaults instead of the program it shows as current (some
// synths are silent on their defaults). While every parameter still holds its default,
// the program's values become the parameters' values and the host is told; once the host
// has set anything (a parameter, a restored chunk), its values win as before. False when
// the host's values stay.
bool myPlugin::adoptProgram() {
    adoptPending = false;
    int32_t count = parameterCount();
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = param(i);
        if (parameter != nullptr && parameterValues[i].load(std::memory_order_relaxed) != parameter->getDefault())
            return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = param(i);
        if (parameter == nullptr) continue;
        float x = hostValue(parameter, controlValues[i]);
        notifiedValues[i].store(x, std::memory_order_relaxed);
        if (x == parameter->getDefault()) continue;
        parameterValues[i].store(x, std::memory_order_relaxed);
        markForReport(i);
    }
    return true;
}

void myPlugin::onStateChange(int32_t code) {
    switch (code) {
    case W6_EVENT_FIRST_RESUME: {
        std::lock_guard<std::mutex> state(stateMutex);
        firstResume();
        break;
    }
    case W6_EVENT_RESUME: {
        std::unique_lock<std::mutex> state(stateMutex);
        // The values the synth had (the program's, the host's, its own) are what it plays
        // after the resume too, also past the parameters.
        float carried[W6_MAX_CONTROL_PORTS];
        uint32_t controls = dssi.numControlInputs < W6_MAX_CONTROL_PORTS ? dssi.numControlInputs : W6_MAX_CONTROL_PORTS;
        for (uint32_t k = 0; k < controls; ++k)
            carried[k] = k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? controlValues[k]
                                                                      : extraControlValues[k - W6_MAX_PARAMETERS];
        // A host that changed the rate while suspended gets an instance at the new rate,
        // with the same program and values: notes play at their pitch.
        uint32_t rate = wantedRate();
        if (dssi.instantiated && rate != instanceRate) makeInstance(rate);
        if (programsStale) {
            W6_LibraryCalls calls(libraryLock);
            readProgramsAgain();
        }
        if (unresolvedProgram >= 0) {
            for (uint32_t k = 0; k < dssi.numDssiPrograms; ++k)
                if ((static_cast<int64_t>(dssi.dssiPrograms[k].bank) << 32 | dssi.dssiPrograms[k].program) ==
                    unresolvedProgram)
                    nameCurrentProgram(static_cast<int32_t>(k));
            unresolvedProgram = -1;
        }
        if (resizePending) sizeBuffers();
        dssi.clearMidiEvents();   // events queued while suspended are stale
        if (dssi.instantiated) {
            W6_LibraryCalls calls(libraryLock);
            dssi.activate();
            // Some synths share program data between instances (amsynth's preset bank):
            // select_program off the audio thread holds the library lock too.
            int32_t program = currentProgram.load(std::memory_order_relaxed);
            if (program >= 0 && static_cast<uint32_t>(program) < dssi.numDssiPrograms)
                dssi.selectProgram(dssi.dssiPrograms[program].bank, dssi.dssiPrograms[program].program);
        }
        if (adoptPending) {
            clampAllControls();
            // The program's values stand only where the host has set nothing yet; otherwise
            // the host's values go over them at the first block.
            if (!adoptProgram()) markAllParametersChanged();
        } else {
            for (uint32_t k = 0; k < controls; ++k) {
                if (k < static_cast<uint32_t>(W6_MAX_PARAMETERS))
                    controlValues[k] = carried[k];
                else
                    extraControlValues[k - W6_MAX_PARAMETERS] = carried[k];
            }
        }
        // The synth's own program changes and mapped controllers (MIDI) are reported from
        // the timer thread.
        if (programCount() > 0 || dssi.midi.mapsControllers()) startReports();
        refreshBlockHot();
        running = true;
        // Host calls only once the locks are free: a host may call back into the instance.
        state.unlock();
        reportMarked();
        tellDisplayChanged();
        break;
    }
    case W6_EVENT_SUSPEND: {
        std::lock_guard<std::mutex> state(stateMutex);
        running = false;
        // No block runs now: a request the audio thread did not take is applied here, and
        // the timer (started with the request) reports it.
        if (W6_StateRequest* request = takeRequest()) {
            W6_LibraryCalls calls(libraryLock);
            applyRequest(*request);
        }
        if (dssi.activated) {
            W6_LibraryCalls calls(libraryLock);
            dssi.deactivate();
        }
        refreshBlockHot();
        break;
    }
    case W6_EVENT_SAMPLE_RATE: {
        float rate = sampleRate.load(std::memory_order_relaxed);
        if (std::isfinite(rate) && rate >= W6_RATE_MIN && rate <= W6_RATE_MAX) {
            namedRate.store(static_cast<uint32_t>(std::lround(rate)), std::memory_order_relaxed);
            namedRateInProcess.store(static_cast<uint32_t>(std::lround(rate)), std::memory_order_relaxed);
        }
        break;
    }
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

void myPlugin::onNormalisedChange(int32_t index, float normalised) {
    const auto k = static_cast<uint32_t>(index);
    if (k < numControlMaps && controlMaps[k].linear) {
        const W6_ControlMap& map = controlMaps[k];
        double value = static_cast<double>(normalised) * map.scale + map.offset;
        if (value < map.lower) value = map.lower;
        if (value > map.upper) value = map.upper;
        const auto x = static_cast<float>(value);
        controlValues[k] = x == x ? x : map.fallback;   // NaN fails both bounds
        return;
    }
    W6_Plugin::onNormalisedChange(index, normalised);
}

// [host] Once the parameters and their ports' bounds are known.
void myPlugin::makeControlMaps() {
    uint32_t count = static_cast<uint32_t>(parameterCount());
    if (count > dssi.numControlInputs) count = dssi.numControlInputs;
    free(controlMaps);
    numControlMaps = 0;
    controlMaps = count > 0 ? static_cast<W6_ControlMap*>(calloc(count, sizeof(W6_ControlMap))) : nullptr;
    if (controlMaps == nullptr) return;
    for (uint32_t k = 0; k < count; ++k) {
        W6_ControlMap& map = controlMaps[k];
        W6_Parameter* any = param(static_cast<int32_t>(k));
        if (any == nullptr || !W6_IsFloatParameter(any->type)) continue;
        auto* parameter = static_cast<W6_ParamFloat*>(any);
        if (parameter->stepped) continue;
        const W6_ControlRange& range = controlRanges[k];
        // The parameter holds its mapping at the float range, the port at its bounds.
        map.scale = parameter->span;
        map.offset = parameter->minValue;
        map.lower = range.boundedBelow ? range.lower : -FLT_MAX;
        map.upper = range.boundedAbove ? range.upper : FLT_MAX;
        map.fallback = clampControl(k, range.fallback);
        map.linear = map.lower <= map.upper;
    }
    numControlMaps = count;
}

void myPlugin::onTimer() {
    reportMarked();
}

// ---------------------------------------------------------------------------------------
// Program and state requests

W6_StateRequest& myPlugin::hostSlot() {
    W6_StateRequest& request = requests[hostRequest];
    request.program = -1;
    request.hasValues = false;
    memset(request.given, 0, sizeof request.given);
    int32_t count = parameterCount();
    for (int32_t i = 0; i < count; ++i)
        request.seen[i] = std::bit_cast<uint32_t>(parameterValues[i].load(std::memory_order_relaxed));
    return request;
}

// [host] A restored chunk's values are the host's at once (effGetParameter, effGetChunk);
// the block that takes the request gives them to the synth after the program.
void myPlugin::showValues(W6_StateRequest& request) {
    int32_t count = parameterCount();
    for (int32_t i = 0; i < count; ++i) {
        if ((request.given[i / 64] >> (i % 64) & 1u) == 0) continue;
        parameterValues[i].store(request.values[i], std::memory_order_relaxed);
        request.seen[i] = std::bit_cast<uint32_t>(request.values[i]);
    }
    markParametersWritten();
}

// [host] Under stateMutex. While resumed a block may be running: select_program and the
// control values are the audio thread's, so the request waits for its next block. Else
// nothing runs and it is applied here, and the host told at once.
void myPlugin::postOrApply(W6_StateRequest& request) {
    if (!running) {
        W6_LibraryCalls calls(libraryLock);
        applyRequest(request);
        return;
    }
    uint32_t previous = sharedRequest.exchange(hostRequest | W6_REQUEST_FRESH, std::memory_order_acq_rel);
    hostRequest = previous & 3u;
    hot.attention.fetch_or(W6_ATTENTION_REQUEST, std::memory_order_release);
    startReports();
}

// [audio] (or [host] while no block runs) The newest request not yet applied (or the one
// held back at the last block), or null.
W6_StateRequest* myPlugin::takeRequest() {
    if ((sharedRequest.load(std::memory_order_acquire) & W6_REQUEST_FRESH) != 0) {
        uint32_t previous = sharedRequest.exchange(audioRequest, std::memory_order_acq_rel);
        audioRequest = previous & 3u;
        requestHeld = true;
    }
    if (!requestHeld) return nullptr;
    requestHeld = false;
    return &requests[audioRequest];
}

// [audio] The block's request, when the library lock is free: select_program runs under it
// since some synths share program data between instances. Taken by another instance's set-up
// (never long), the request waits for the next block; a newer one replaces it.
void myPlugin::applyBlockRequest() {
    // Cleared before the slot is looked at: a request posted meanwhile sets it again.
    if ((hot.attention.load(std::memory_order_relaxed) & W6_ATTENTION_REQUEST) != 0)
        hot.attention.fetch_and(~W6_ATTENTION_REQUEST, std::memory_order_acq_rel);
    if ((sharedRequest.load(std::memory_order_relaxed) & W6_REQUEST_FRESH) == 0 && !requestHeld && heldMidiProgram < 0)
        return;
    if (!libraryLock.tryLock()) {
        if ((sharedRequest.load(std::memory_order_acquire) & W6_REQUEST_FRESH) != 0) {
            uint32_t previous = sharedRequest.exchange(audioRequest, std::memory_order_acq_rel);
            audioRequest = previous & 3u;
            requestHeld = true;
        }
        return;
    }
    if (W6_StateRequest* request = takeRequest()) applyRequest(*request);
    if (heldMidiProgram >= 0) {
        int32_t program = heldMidiProgram;
        heldMidiProgram = -1;
        selectHeldProgram(program);
    }
    libraryLock.unlock();
}

void myPlugin::applyRequest(const W6_StateRequest& request) {
    selectEntry(request.program);
    publishControls(&request);
}

// select_program of a table entry (none past the table), and the values it wrote kept in
// their ports' bounds.
void myPlugin::selectEntry(int32_t tableIndex) {
    if (tableIndex >= 0 && static_cast<uint32_t>(tableIndex) < dssi.numDssiPrograms) {
        const W6_ProgramInfo& entry = dssi.dssiPrograms[tableIndex];
        dssi.selectProgram(entry.bank, entry.program);
    }
    clampAllControls();
}

// The values the synth ends up with become the host's, marked for one report each: the
// host's own later writes first, then the request's values, then what the program set.
void myPlugin::publishControls(const W6_StateRequest* request) {
    int32_t count = parameterCount();
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = param(i);
        if (parameter == nullptr) continue;
        float now = parameterValues[i].load(std::memory_order_relaxed);
        float x;
        bool deliver = true;
        if (request != nullptr && std::bit_cast<uint32_t>(now) != request->seen[i])
            x = now;
        else if (request != nullptr && request->hasValues && (request->given[i / 64] >> (i % 64) & 1u) != 0)
            x = request->values[i];
        else if (request == nullptr || request->program >= 0)
            x = hostValue(parameter, controlValues[i]), deliver = false;
        else {
#if W6_WITH_EDITOR
            programValues[i].store(now, std::memory_order_relaxed);
#endif
            continue;
        }
        if (deliver) onParameterChange(i, parameter->fromNormalised(x));
#if W6_WITH_EDITOR
        // The GUI knows what the program set; values from the host it is sent.
        programValues[i].store(deliver ? std::bit_cast<float>(W6_GUI_NOT_FROM_PROGRAM) : x, std::memory_order_relaxed);
#endif
        parameterValues[i].store(x, std::memory_order_relaxed);
        notifiedValues[i].store(x, std::memory_order_relaxed);
        markForReport(i);
    }
#if W6_WITH_EDITOR
    notePrograms(request != nullptr && request->program >= 0 ? request->program
                                                             : currentProgram.load(std::memory_order_relaxed));
    programSerial.fetch_add(1, std::memory_order_release);
#endif
}

void myPlugin::selectProgramNow(int32_t tableIndex) {
    if (tableIndex < 0 || static_cast<uint32_t>(tableIndex) >= dssi.numDssiPrograms) return;
    if (!libraryLock.tryLock()) {
        // Another instance of the library is being set up: the next block selects it.
        heldMidiProgram = tableIndex;
        return;
    }
    selectHeldProgram(tableIndex);
    libraryLock.unlock();
}

// [audio] Under the library lock.
void myPlugin::selectHeldProgram(int32_t tableIndex) {
    selectEntry(tableIndex);
    // A host's request set the current program when it was made (a newer one may have
    // come since); the synth's own program change sets it here.
    currentProgram.store(tableIndex, std::memory_order_relaxed);
    publishControls(nullptr);
}

void myPlugin::onProgramChange(int32_t index) {
    {
        std::lock_guard<std::mutex> state(stateMutex);
        W6_StateRequest& request = hostSlot();
        request.program = index;
        postOrApply(request);
    }
    // What was applied at once is told now, outside the lock (a host may call back).
    reportMarked();
}

VstIntPtr myPlugin::onSaveState(void** data) {
    std::lock_guard<std::mutex> state(stateMutex);
    W6_StateWriter& out = stateChunk;
    out.reset();
    const LADSPA_Descriptor* descriptor = dssi.descriptor;
    out.word(W6_CHUNK_MAGIC);
    out.word(W6_STATE_VERSION);
    out.word(descriptor != nullptr ? static_cast<uint32_t>(descriptor->UniqueID) : 0);
    out.text(descriptor != nullptr ? descriptor->Label : "");
    int32_t program = currentProgram.load(std::memory_order_relaxed);
    if (program >= 0 && static_cast<uint32_t>(program) < dssi.numDssiPrograms) {
        out.word(static_cast<uint32_t>(program));
        out.word(dssi.dssiPrograms[program].bank);
        out.word(dssi.dssiPrograms[program].program);
    } else {
        out.word(W6_STATE_NO_PROGRAM);
        out.word(0);
        out.word(0);
    }
    int32_t count = parameterCount();
    out.word(static_cast<uint32_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t port = dssi.controlInputs[i];
        out.word(port);
        out.value(parameterValues[i].load(std::memory_order_relaxed));
        out.text(dssi.ports[port].name);
    }
    out.word(configureStore.count());
    for (uint32_t k = 0; k < configureStore.count(); ++k) {
        out.text(configureStore.key(k));
        out.text(configureStore.value(k));
    }
    if (out.failed()) return 0;
    *data = const_cast<uint8_t*>(out.bytes());
    return static_cast<VstIntPtr>(out.size());
}

int32_t myPlugin::onRestoreState(const uint8_t* bytes, size_t size) {
    int32_t taken;
    {
        std::lock_guard<std::mutex> state(stateMutex);
        W6_StateReader header(bytes, size);
        bool current = header.word() == W6_CHUNK_MAGIC && header.word() == W6_STATE_VERSION && !header.failed();
        taken = current ? restoreState(bytes, size) : restoreEarlierState(bytes, size);
    }
    // What was applied at once is told now, outside the lock (a host may call back).
    reportMarked();
    tellDisplayChanged();
    return taken;
}

// Chunks written before the identity was saved: program and one value per parameter,
// taken when the counts match.
int32_t myPlugin::restoreEarlierState(const uint8_t* bytes, size_t size) {
    int32_t count = parameterCount();
    int32_t saved = 0;
    const uint8_t* values = frameworkChunkValues(bytes, size, count, &saved);
    if (values == nullptr) return 0;
    bool known = validProgram(saved);
    if (!known && saved != currentProgram.load(std::memory_order_relaxed)) return 0;
    W6_StateRequest& request = hostSlot();
    request.program = known ? saved : -1;
    request.hasValues = true;
    for (int32_t i = 0; i < count; ++i) {
        request.values[i] = frameworkChunkValue(values, i);
        request.given[i / 64] |= uint64_t{1} << (i % 64);
    }
    if (known) nameCurrentProgram(saved);
    showValues(request);
    postOrApply(request);
    return 1;
}

int32_t myPlugin::restoreState(const uint8_t* bytes, size_t size) {
    W6_StateReader in(bytes, size);
    in.word();
    in.word();
    const LADSPA_Descriptor* descriptor = dssi.descriptor;
    uint32_t uniqueId = in.word();
    uint32_t labelLength = 0;
    const char* label = in.text(&labelLength);
    if (in.failed()) return 0;
    // A chunk of another synth is refused, whatever its counts.
    uint32_t ownId = descriptor != nullptr ? static_cast<uint32_t>(descriptor->UniqueID) : 0;
    const char* ownLabel = descriptor != nullptr && descriptor->Label != nullptr ? descriptor->Label : "";
    if (uniqueId != ownId || !W6_StateTextIs(label, labelLength, ownLabel)) return 0;
    in.word();   // the table index: the bank and program say which program it was
    uint32_t bank = in.word();
    uint32_t number = in.word();
    W6_StateRequest& request = hostSlot();
    request.hasValues = true;
    uint32_t count = in.word();
    uint32_t matched = 0;
    int32_t parameters = parameterCount();
    for (uint32_t e = 0; e < count && !in.failed(); ++e) {
        uint32_t port = in.word();
        float value = in.value();
        uint32_t nameLength = 0;
        const char* name = in.text(&nameLength);
        if (in.failed()) break;
        // By port index while that port still has the name; else by name (a synth upgrade
        // that added or moved ports keeps the user's patch).
        int32_t found = -1;
        for (int32_t i = 0; i < parameters && found < 0; ++i)
            if (dssi.controlInputs[i] == port && W6_StateTextIs(name, nameLength, dssi.ports[port].name)) found = i;
        for (int32_t i = 0; i < parameters && found < 0; ++i)
            if ((request.given[i / 64] >> (i % 64) & 1u) == 0 &&
                W6_StateTextIs(name, nameLength, dssi.ports[dssi.controlInputs[i]].name))
                found = i;
        if (found < 0) continue;
        request.values[found] = value;
        request.given[found / 64] |= uint64_t{1} << (found % 64);
        ++matched;
    }
    uint32_t pairs = in.word();
    if (in.failed() || (count > 0 && matched == 0)) return 0;
    // Nothing changes unless the whole chunk reads, to its last byte.
    W6_StateReader check = in;
    for (uint32_t k = 0; k < pairs && !check.failed(); ++k) {
        uint32_t length = 0;
        check.text(&length);
        check.text(&length);
    }
    if (check.failed() || !check.atEnd()) return 0;
    // Configure pairs first: configure invalidates the program, which is selected after.
    bool configured = false;
    for (uint32_t k = 0; k < pairs; ++k) {
        uint32_t keyLength = 0, valueLength = 0;
        const char* key = in.text(&keyLength);
        const char* value = in.text(&valueLength);
        if (in.failed() || key == nullptr || value == nullptr) return 0;
        char* keyText = late::strndup(key, keyLength);
        char* valueText = late::strndup(value, valueLength);
        bool same = false;
        for (uint32_t j = 0; keyText != nullptr && valueText != nullptr && j < configureStore.count(); ++j)
            same = same ||
                   (strcmp(configureStore.key(j), keyText) == 0 && strcmp(configureStore.value(j), valueText) == 0);
        if (!same && configureStore.set(keyText, valueText)) {
            configured = true;
            // Only what changed goes to the synth (a soundfont is not loaded twice).
            if (dssi.instantiated) {
                W6_LibraryCalls calls(libraryLock);
                configureOne(keyText, valueText);
            }
        }
        free(keyText);
        free(valueText);
    }
    if (configured && dssi.instantiated) {
        W6_LibraryCalls calls(libraryLock);
        readProgramsAgain();
    }
    for (uint32_t k = 0; k < dssi.numDssiPrograms; ++k) {
        if (dssi.dssiPrograms[k].bank != bank || dssi.dssiPrograms[k].program != number) continue;
        request.program = static_cast<int32_t>(k);
        break;
    }
    // A program that only the restored pairs make is looked up again once the list is read
    // with them (at the next resume: before the first one nothing is configured yet, and
    // while the synth plays the list is not read).
    unresolvedProgram = request.program < 0 && configured ? static_cast<int64_t>(bank) << 32 | number : -1;
    // After a configure the synth's program is invalid: it is selected again.
    if (request.program < 0 && configured && dssi.instantiated) {
        int32_t current = currentProgram.load(std::memory_order_relaxed);
        if (current >= 0 && static_cast<uint32_t>(current) < dssi.numDssiPrograms) request.program = current;
    }
    if (request.program >= 0) nameCurrentProgram(request.program);
    showValues(request);
    postOrApply(request);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Configure

// The "configure KEY VALUE" entries of the configuration text, in file order.
void myPlugin::captureConfigure() {
    for (uint32_t k = 0; k < config.numConfigure; ++k)
        configureStore.set(config.configure[k].key, config.configure[k].value);
    // A shell's pairs for this synth come after the ones every synth of it gets.
    for (const auto& [key, value] : shell.configure) configureStore.set(key.c_str(), value.c_str());
}

// [host] Under the library lock. The project directory first (other values may be paths
// relative to it), then every pair in order; other keys of DSSI's reserved prefix mean
// nothing to a synth yet and are not passed on. A synth's message goes to the user.
void myPlugin::applyConfigure() {
    if (!dssi.instantiated) return;
    static const char projectKey[] = DSSI_PROJECT_DIRECTORY_KEY;
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t k = 0; k < configureStore.count(); ++k) {
            bool project = strcmp(configureStore.key(k), projectKey) == 0;
            if (project == (pass == 0)) configureOne(configureStore.key(k), configureStore.value(k));
        }
    }
}

// [host] Under the library lock: one pair to the instance.
void myPlugin::configureOne(const char* key, const char* value) {
    static const char projectKey[] = DSSI_PROJECT_DIRECTORY_KEY;
    static const char reserved[] = DSSI_RESERVED_CONFIGURE_PREFIX;
    if (strncmp(key, reserved, sizeof reserved - 1) == 0 && strcmp(key, projectKey) != 0) return;
    char* message = dssi.configure(key, value);
    if (message == nullptr) return;
    late::dprintf(STDERR_FILENO, "w6dssi: configure %s: %s\n", key, message);
    free(message);
}

bool myPlugin::setConfigure(const char* key, const char* value) {
    {
        std::lock_guard<std::mutex> state(stateMutex);
        if (key == nullptr || value == nullptr || !configureStore.set(key, value)) return false;
        if (dssi.instantiated) {
            {
                W6_LibraryCalls calls(libraryLock);
                configureOne(key, value);
                readProgramsAgain();
            }
            // configure leaves the synth without a valid program: the current one again.
            W6_StateRequest& request = hostSlot();
            int32_t current = currentProgram.load(std::memory_order_relaxed);
            if (current >= 0 && static_cast<uint32_t>(current) < dssi.numDssiPrograms) request.program = current;
            if (request.program >= 0) postOrApply(request);
        }
    }
    reportMarked();
    tellDisplayChanged();
    return true;
}

// [host] Under the library lock: configure may have changed the list. While a block may
// run the audio thread reads the table, so it is read again at the next resume.
void myPlugin::readProgramsAgain() {
    if (running) {
        programsStale = true;
        return;
    }
    programsStale = false;
    dssi.readPrograms();
    listPrograms();
    // Told once the library lock is free: a host may call back into any instance.
    displayChanged = true;
}

// [host] Outside the library lock.
void myPlugin::tellDisplayChanged() {
    if (displayChanged.exchange(false)) hostUpdateDisplay();
}

void myPlugin::onMidiEvent(int32_t offset, int32_t status, int32_t data1, int32_t data2) {
    // The queue takes the bytes apart, once.
    dssi.midi.queue(offset, static_cast<uint32_t>(status), static_cast<uint32_t>(data1), static_cast<uint32_t>(data2));
    hot.audioWork |= W6_AUDIO_EVENTS;
}

void myPlugin::onMidiEvents(VstEvent* const* events, int32_t count) {
    dssi.midi.queueEach(count,
                        [events](int32_t i, int32_t& offset, uint32_t& status, uint32_t& data1, uint32_t& data2) {
                            const VstEvent* event = events[i];
                            // Hosts disagree on byteSize (24 or 32); the type alone decides.
                            if (event == nullptr || event->type != kVstMidiType) return false;
                            const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
                            offset = midi->deltaFrames;
                            status = static_cast<uint8_t>(midi->midiData[0]);
                            data1 = static_cast<uint8_t>(midi->midiData[1]);
                            data2 = static_cast<uint8_t>(midi->midiData[2]);
                            return true;
                        });
    hot.audioWork |= W6_AUDIO_EVENTS;
}

// One synth call into the host's channels (or stand-ins), with the events already queued.
void myPlugin::runPiece(float* left, float* right, uint32_t frames) {
    if (left == nullptr) left = scratchChannel(W6_SCRATCH_LEFT);
    if (right == nullptr) right = scratchChannel(W6_SCRATCH_RIGHT);
    // Hosts hand the same channels block after block: the synth keeps its connections.
    if (left != hot.left) {
        hot.left = left;
        if (dssi.numAudioOutputs > 0) dssi.connectPort(dssi.audioOutputs[0], left);
    }
    if (right != hot.right) {
        hot.right = right;
        if (dssi.numAudioOutputs > 1) dssi.connectPort(dssi.audioOutputs[1], right);
    }
    if (dssi.numAudioInputs > 0) clearChannel(scratchChannel(W6_SCRATCH_SILENT), frames);
    dssi.runPiece(frames);
    if (dssi.numAudioOutputs == 0) {
        clearChannel(left, frames);
        clearChannel(right, frames);
        return;
    }
    // A mono synth is heard in both channels.
    if (dssi.numAudioOutputs == 1) memcpy(right, left, frames * sizeof(float));
}

// [audio] A controller the synth maps to a control input sets it for the coming piece; the
// host learns the value as if it had set it.
void myPlugin::applyPortChange(const W6_PortChange& change) {
    uint32_t k = change.control;
    if (k >= dssi.numControlInputs) return;
    if (k >= static_cast<uint32_t>(W6_MAX_PARAMETERS)) {
        if (!std::isnan(change.value)) extraControlValues[k - W6_MAX_PARAMETERS] = change.value;
        return;
    }
    controlValues[k] = clampControl(k, change.value);
    if (W6_Parameter* parameter = param(static_cast<int32_t>(k)))
        publishParameter(static_cast<int32_t>(k), hostValue(parameter, controlValues[k]));
}

// [audio] The value becomes the parameter's, without handing it back to the synth at the
// next block, and is marked for the timer thread to tell the host.
void myPlugin::publishParameter(int32_t index, float normalised) {
    parameterValues[index].store(normalised, std::memory_order_relaxed);
    notifiedValues[index].store(normalised, std::memory_order_relaxed);
    markForReport(index);
}

// [audio] The block in the pieces the queue cuts it into: at most the scratch buffers'
// length, and a new piece wherever a program or a mapped controller acts.
void myPlugin::runPieces(float* left, float* right, uint32_t frames) {
    // Pieces of the announced length, or of the stand-ins' for a null host channel.
    dssi.beginBlock(frames, left != nullptr && right != nullptr ? hot.pieceFrames : scratchFrames);
    W6_MidiPiece piece;
    while (dssi.nextPiece(piece)) {
        if (piece.program >= 0) selectProgramNow(piece.program);
        for (uint32_t c = 0; c < piece.numChanges; ++c) applyPortChange(piece.changes[c]);
        runPiece(left != nullptr ? left + piece.start : nullptr, right != nullptr ? right + piece.start : nullptr,
                 piece.frames);
    }
}

void myPlugin::onProcessBlock(float** inputs, float** outputs, int32_t frames) {
    (void)inputs;   // an instrument: the host's inputs are never read
    // A program change or a state restore since the last block, before the synth runs.
    applyBlockRequest();
    if (frames <= 0) {
        noteAudioWork();
        return;
    }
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
        noteAudioWork();
        return;
    }
#if W6_WITH_EDITOR
    // Notes from the GUI's keyboard go into the queue host MIDI goes into, at the block's start.
    if (W6_DssiGui* channel = guiChannel.load(std::memory_order_acquire))
        channel->drainMidi(
            [this](uint8_t status, uint8_t data1, uint8_t data2) { dssi.queueMidiEvent(0, status, data1, data2); });
#endif
    // A block without events is one piece with nothing to hand out.
    if (dssi.midi.count == 0 && n <= (left != nullptr && right != nullptr ? hot.pieceFrames : scratchFrames))
        runPiece(left, right, n);
    else
        runPieces(left, right, n);
    noteAudioWork();
}

#if W6_WITH_EDITOR
// [audio] Out of the usual block's way: its entry keeps fewer registers.
[[gnu::noinline]] uint32_t myPlugin::takeGuiMidi() {
    // Cleared before the queue is read: a note queued meanwhile sets it again for the next block.
    hot.attention.fetch_and(~W6_ATTENTION_GUI, std::memory_order_acq_rel);
    if (W6_DssiGui* channel = guiChannel.load(std::memory_order_acquire)) {
        channel->drainMidi([this](uint8_t status, uint8_t data1, uint8_t data2) {
            dssi.queueMidiEvent(0, status, data1, data2);
            hot.audioWork |= W6_AUDIO_EVENTS;
        });
    }
    return hot.audioWork;
}
#endif

AEffect* myPlugin::formatEntry(audioMasterCallback host) {
    makeControlMaps();
    AEffect* record = W6_Plugin_Vst::formatEntry(host);
    record->dispatcher = dispatchEntry;
    record->processReplacing = processEntry;
    return record;
}

VstIntPtr myPlugin::dispatchEntry(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr,
                                  float opt) {
    if (opcode != effProcessEvents || ptr == nullptr) return vstDispatcher(effect, opcode, index, value, ptr, opt);
    if (effect == nullptr || effect->object == nullptr) return 0;
    auto* self = static_cast<myPlugin*>(static_cast<W6_Plugin_Vst*>(effect->object));
    const auto* list = static_cast<const VstEvents*>(ptr);
    // The list is declared with two slots but holds numEvents.
    if (list->numEvents > 0) self->myPlugin::onMidiEvents(list->events, list->numEvents);
    return 1;
}

void myPlugin::processEntry(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    if (effect == nullptr || effect->object == nullptr) return;
    auto* self = static_cast<myPlugin*>(static_cast<W6_Plugin_Vst*>(effect->object));
    W6_BlockHot& block = self->hot;
    // The host's channels as the synth was connected to, a length one synth call takes, a
    // synth that is played straight; then one test for what else the block has to do.
    // Changed parameters, the editor's notes and MIDI in the synth's list are done here; the
    // rest (requests, a held program, MIDI that needs ordering or a cut) goes the
    // framework's way.
    if (outputs != nullptr && outputs[0] == block.left && outputs[1] == block.right &&
        static_cast<uint32_t>(frames) - 1u < block.pieceFrames && block.call != nullptr) {
        uint32_t work = block.attention.load(std::memory_order_acquire) | block.audioWork;
        const auto n = static_cast<uint32_t>(frames);
        uint32_t events = 0;
        if (work != 0) {
            if ((work & ~(W6_ATTENTION_PARAMETERS | W6_ATTENTION_GUI | W6_AUDIO_EVENTS)) != 0) {
                vstProcessReplacing(effect, inputs, outputs, frames);
                return;
            }
#if W6_WITH_EDITOR
            // Notes from the GUI's keyboard go into the queue host MIDI goes into, at the
            // block's start.
            if ((work & W6_ATTENTION_GUI) != 0) work |= self->takeGuiMidi();
#endif
            if ((work & W6_AUDIO_EVENTS) != 0 && !self->dssi.midi.listedFor(n)) {
                vstProcessReplacing(effect, inputs, outputs, frames);
                return;
            }
            if ((work & W6_ATTENTION_PARAMETERS) != 0) self->W6_Plugin::dispatchParameterChanges();
            if ((work & W6_AUDIO_EVENTS) != 0) {
                // The list stays in place for the call.
                events = self->dssi.midi.count;
                self->dssi.midi.takeListed();
                block.audioWork = 0;
            }
        }
        try {
            block.call(block.instance, n, self->dssi.midiEvents, events);
        } catch (...) {
            return;
        }
        // A mono synth is heard in both channels.
        if (block.mono) memcpy(block.right, block.left, n * sizeof(float));
        return;
    }
    vstProcessReplacing(effect, inputs, outputs, frames);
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

// [host] Hosts create an instance for every scan: one directory read, nothing started or kept.
void myPlugin::findEditor() {
    char found[W6_GUI_PATH_SIZE];
    if (!findGuiProgram(found, sizeof found)) return;
    flags |= W6_PLUGIN_HAS_EDITOR;
    editorRect.editorWidth = W6_PANEL_WIDTH;
    editorRect.editorHeight = W6_PANEL_HEIGHT;
}

bool myPlugin::findGuiProgram(char* out, size_t size) const {
    if (!playable || dssi.descriptor == nullptr || dssi.descriptor->Label == nullptr) return false;
    char library[W6_GUI_PATH_SIZE];
    return libraryPath(library, sizeof library) && W6_FindDssiGui(library, dssi.descriptor->Label, out, size);
}

bool myPlugin::onEditorOpen(void* parent) {
    if (!(flags & W6_PLUGIN_HAS_EDITOR) || !W6_DisplayAvailable()) return false;
    if (guiProgram == nullptr) {
        // Looked for again, and kept at its own length: most instances never open an editor.
        char found[W6_GUI_PATH_SIZE];
        if (!findGuiProgram(found, sizeof found)) return false;
        guiProgram = late::strndup(found, sizeof found);
        if (guiProgram == nullptr) return false;
    }
    if (gui == nullptr) {
        gui = W6_MakePlain<W6_DssiGui>();
        if (gui == nullptr) return false;
        gui->signalMidi(&hot.attention, W6_ATTENTION_GUI);
        guiChannel.store(gui, std::memory_order_release);
    }
    char library[W6_GUI_PATH_SIZE];
    if (!libraryPath(library, sizeof library)) library[0] = 0;
    const char* name = dssi.descriptor->Name != nullptr ? dssi.descriptor->Name : dssi.descriptor->Label;
    applyGuiRequests();   // the GUI's /update is answered with the store's pairs
    // Outputs past the parameters share one slot: not shown.
    uint32_t outputs = dssi.numControlOutputs < static_cast<uint32_t>(W6_MAX_PARAMETERS)
                           ? dssi.numControlOutputs
                           : static_cast<uint32_t>(W6_MAX_PARAMETERS);
    gui->followOutputs(dssi.controlOutputs, controlOutputValues, outputs);
    bool started = gui->show(this, guiProgram, library, dssi.descriptor->Label, name);
    if (parent != nullptr) {
        if (panel == nullptr) panel = W6_MakePlain<W6_DssiGuiPanel>();
        if (panel != nullptr && panel->open(reinterpret_cast<uintptr_t>(parent))) updatePanel();
    }
    return started || (panel != nullptr && panel->isOpen());
}

void myPlugin::onEditorClose() {
    if (gui != nullptr) gui->hide();
    if (panel != nullptr) panel->close();
}

void myPlugin::onEditorIdle() {
    applyGuiRequests();
    if (panel == nullptr || !panel->isOpen()) return;
    // A click brings the GUI's window to the front, or starts it again if it was closed.
    if (panel->idle() && gui != nullptr && guiProgram != nullptr) {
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

// [host] What the GUI asked for goes the host's way: a program through effSetProgram (the
// host hears of it as of its own), a configure pair into the store and to the synth (a
// control call, allowed beside a block, under the library's lock).
void myPlugin::applyGuiRequests() {
    if (gui == nullptr) return;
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
    std::lock_guard<std::mutex> state(stateMutex);
    while (gui->takeConfigure(&key, &value)) {
        // Kept in the store, so the state saves it and every new instance gets it.
        if (!configureStore.set(key.c_str(), value.c_str()) || !dssi.instantiated) continue;
        W6_LibraryCalls calls(libraryLock);
        char* message = dssi.configure(key.c_str(), value.c_str());
        if (message != nullptr) late::dprintf(STDERR_FILENO, "w6dssi: configure %s: %s\n", key.c_str(), message);
        free(message);
        // The synth's program list is no longer what it was (hexter's patch banks).
        readProgramsAgain();
    }
    // Pairs the host gave (a restored state) reach the GUI; ones it knows are not sent.
    for (uint32_t k = 0; k < configureStore.count(); ++k)
        gui->noteConfigure(configureStore.key(k), configureStore.value(k));
}

void myPlugin::closeEditor() {
    hot.attention.fetch_and(~W6_ATTENTION_GUI, std::memory_order_relaxed);
    guiChannel.store(nullptr, std::memory_order_release);
    W6_FreePlain(panel);
    panel = nullptr;
    W6_FreePlain(gui);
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
        markParametersWritten();
        // The timer thread tells the host, as of every change the host did not make: this
        // thread must never wait on a host's lock.
        markForReport(k);
        *stored = x;
        return k;
    }
    return -1;
}

// [audio] or [host] where the program is selected: the GUI's thread reads the bank and
// number from here, never from the table (a configure rewrites that).
void myPlugin::notePrograms(int32_t tableIndex) {
    uint64_t entry = 0;
    if (tableIndex >= 0 && static_cast<uint32_t>(tableIndex) < dssi.numDssiPrograms)
        entry = W6_GUI_PROGRAM_VALID | static_cast<uint64_t>(dssi.dssiPrograms[tableIndex].bank) << 32 |
                dssi.dssiPrograms[tableIndex].program;
    programEntry.store(entry, std::memory_order_relaxed);
}

bool myPlugin::guiCurrentProgram(uint32_t* bank, uint32_t* program) {
    uint64_t entry = programEntry.load(std::memory_order_relaxed);
    if ((entry & W6_GUI_PROGRAM_VALID) == 0) return false;
    *bank = static_cast<uint32_t>(entry >> 32) & 0x7FFFFFFFu;
    *program = static_cast<uint32_t>(entry);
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
