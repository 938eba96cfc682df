/*
 * Presents a W6 plugin object to a VST 2 host. formatEntry fills the AEffect record with static
 * entries; these recover the instance from the record's object field and forward to the member
 * functions, which call the on... hooks for plugin-specific behaviour. Parameter values, the
 * current program and the timing fields are shared state held in atomics, while outgoing MIDI
 * waits in a queue that is flushed after each audio block. formatEntry must run before the host
 * makes its calls, because it sets the host callback and the parameter values. The effClose opcode
 * ends the sequence by deleting the instance, and the record goes with it.
 */
#include "framework/W6_Plugin_Vst.h"

#include <sched.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "framework/W6_Parameter.h"
#include "framework/W6_Program.h"
#include "support/W6_Text.h"

// The position in this table is the bit number in hostCapabilities: probeHost sets 1 << i for
// entry i, so "sendVstTimeInfo" at index 2 becomes bit value 4. Reordering or inserting entries
// changes the meaning of every later bit.
const char* const W6_HOST_CAPABILITY_TEXTS[W6_HOST_CAPABILITY_COUNT] = {
    "sendVstEvents",
    "sendVstMidiEvent",
    "sendVstTimeInfo",
    "receiveVstEvents",
    "receiveVstMidiEvent",
    "reportConnectionChanges",
    "acceptIOChanges",
    "sizeWindow",
    "offline",
    "openFileSelector",
    "closeFileSelector",
    "startStopProcess",
    "shellCategory",
    "sendVstMidiEventFlagIsRealtime",
};

// Matched in full and with case by probeHost, which turns the index into hostId by adding it to
// W6_HOST_REAPER. The order must therefore stay in step with the host id constants: index 2 yields
// W6_HOST_REAPER + 2.
const char* const W6_HOST_PRODUCT_TEXTS[W6_HOST_PRODUCT_COUNT] = {
    "REAPER", "energyXT", "Live", "Fruity Wrapper", "Qtractor", "Carla", "Bitwig Studio", "Multi Host 4 Linux",
};

namespace {

// Host buffer limits in characters; the terminating zero comes on top.
constexpr uint32_t W6_VST_PROGRAM_TEXT_LIMIT = kVstMaxProgNameLen;
constexpr uint32_t W6_VST_PARAM_TEXT_LIMIT = kVstMaxParamStrLen;
constexpr uint32_t W6_VST_EFFECT_NAME_LIMIT = kVstMaxEffectNameLen;
constexpr uint32_t W6_VST_VENDOR_LIMIT = kVstMaxVendorStrLen;
constexpr uint32_t W6_VST_PRODUCT_LIMIT = kVstMaxProductStrLen;
// Doubles as the index of the last byte in a W6_SHELL_NAME_BYTES buffer, where shellNextPlugin
// forces a terminating zero.
constexpr uint32_t W6_VST_SHELL_NAME_LIMIT = W6_SHELL_NAME_BYTES - 1;
constexpr uint32_t W6_VST_PARAM_LABEL_LIMIT = sizeof(VstParameterProperties::label) - 1;
constexpr uint32_t W6_VST_PARAM_SHORT_LABEL_LIMIT = sizeof(VstParameterProperties::shortLabel) - 1;
constexpr const char* W6_PIN_DIGITS = "0123456789ABCDEF";
// Ardour takes minInteger..maxInteger as the range of the values it then hands to
// setParameter (Ardour 7 sends 7.0 for "7" of a -12..12 port) where VST keeps 0..1, and the
// module would hold every such value at a bound. Until hosts read the range as VST means it,
// integer parameters are told as stepped without it: every host then sends 0..1.
constexpr bool W6_VST_TELL_INTEGER_RANGE = false;
// A mask to test with "any bit set": a synth takes MIDI even when W6_PLUGIN_RECEIVE_MIDI is not
// set.
constexpr uint32_t W6_PLUGIN_TAKES_MIDI = W6_PLUGIN_IS_SYNTH | W6_PLUGIN_RECEIVE_MIDI;

// Reverses the effect.object = this of formatEntry. A null record or object gives null, and the
// static entries then answer zero or do nothing.
W6_Plugin_Vst* instanceOf(AEffect* effect) {
    if (effect == nullptr || effect->object == nullptr) return nullptr;
    return static_cast<W6_Plugin_Vst*>(effect->object);
}

// Stores the low byte first whatever the byte order of the machine, so saved chunks can move
// between machines: 0x01020304 becomes 04 03 02 01. Byte-wise access also means that the address
// needs no alignment.
void putWord(uint8_t* at, uint32_t word) {
    at[0] = static_cast<uint8_t>(word);
    at[1] = static_cast<uint8_t>(word >> 8);
    at[2] = static_cast<uint8_t>(word >> 16);
    at[3] = static_cast<uint8_t>(word >> 24);
}

// Inverse of putWord. Each byte is widened to uint32_t before its shift, since a byte promoted to
// int and shifted by 24 could run into the sign bit.
uint32_t getWord(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

}   // namespace

// Sets up an instance that has no host yet: with hostCallback null, callHost answers 0, and
// midiOut stays null until formatEntry finds that the plugin sends MIDI. The host fields stay zero
// until effOpen runs probeHost.
W6_Plugin_Vst::W6_Plugin_Vst()
    : isOpen(false),
      isProcessing(false),
      isSuspended(true),
      knobMode(2),
      currentProgram(0),
      currentProgramName{},
      programNameSequence(0),
      sampleRate(0.0f),
      blockSize(0),
      playState(0),
      samplePos(0.0f),
      tempo(0.0f),
      ppqPos(0.0f),
      cycleStart(0.0f),
      cycleEnd(0.0f),
      hostCapabilities(0),
      hostId(0),
      hostVendorVersion(0),
      hostVstVersion(0),
      hostCallback(nullptr),
      entryCallback(nullptr),
      midiOut(nullptr),
      editRect{},
      chunkData{},
      effect{} {
    W6_CopyText(currentProgramName, "default", W6_PROGRAM_NAME_CHARS);
    // Defaults that may be changed until formatEntry copies them into the effect record. A later
    // change to the channel counts does not reach the record by itself.
    flags |= W6_PLUGIN_HAS_CHUNKS | W6_PLUGIN_NO_SOUND_IN_STOP;
    numInputs = 2;
    numOutputs = 2;
}

W6_Plugin_Vst::~W6_Plugin_Vst() {
    // Pairs with the calloc in formatEntry; std::free accepts the null pointer of a plugin that
    // never sent MIDI.
    std::free(midiOut);
}

// Hook for classes that own a thread or timer. vstDispatcher calls it just before delete, so an
// override must not return while its work can still touch the instance.
void W6_Plugin_Vst::stopBackgroundWork() {}

// Translates the framework's flag bits one by one into the VST ones. effFlagsCanReplacing is set
// unconditionally because processReplacing is the only audio path that is filled in for all
// plugins.
uint32_t W6_Plugin_Vst::effectFlags() const {
    uint32_t mapped = effFlagsCanReplacing;
    if (flags & W6_PLUGIN_IS_SYNTH) mapped |= effFlagsIsSynth;
    if (flags & W6_PLUGIN_HAS_EDITOR) mapped |= effFlagsHasEditor;
    if (flags & W6_PLUGIN_HAS_CHUNKS) mapped |= effFlagsProgramChunks;
    if (flags & W6_PLUGIN_NO_SOUND_IN_STOP) mapped |= effFlagsNoSoundInStop;
    if (flags & W6_PLUGIN_DOUBLE_REPLACING) mapped |= effFlagsCanDoubleReplacing;
    return mapped;
}

// Fills the record from the plugin's current settings and returns its address. The record is a
// member, so the pointer stays valid only until effClose deletes the instance, and the counts,
// flags, latency and ids in it are copies taken at this moment.
AEffect* W6_Plugin_Vst::formatEntry(audioMasterCallback host) {
    initParameterValues();
    // calloc gives a queue whose numEvents is already 0. If the allocation fails, midiOut stays
    // null and sendMidi and flushMidi do nothing. The null test keeps a second call from leaking
    // the first queue.
    if ((flags & W6_PLUGIN_SEND_MIDI) && midiOut == nullptr)
        midiOut = static_cast<W6_MidiOut*>(std::calloc(1, sizeof(W6_MidiOut)));
    hostCallback = host;
    effect = AEffect{};
    effect.magic = kEffectMagic;
    effect.dispatcher = vstDispatcher;
    effect.process = nullptr;
    effect.setParameter = vstSetParameter;
    effect.getParameter = vstGetParameter;
    effect.numPrograms = programCount();
    effect.numParams = parameterCount();
    effect.numInputs = numInputs;
    effect.numOutputs = numOutputs;
    effect.flags = static_cast<int32_t>(effectFlags());
    effect.initialDelay = latency;
    effect.object = this;
    effect.user = nullptr;
    effect.uniqueID = uniqueId;
    effect.version = vendorVersion;
    effect.processReplacing = vstProcessReplacing;
    effect.processDoubleReplacing = vstProcessDoubleReplacing;
    return &effect;
}

// ---------------------------------------------------------------------------------------
// Dispatcher

VstIntPtr W6_Plugin_Vst::dispatch(int32_t opcode, int32_t index, VstIntPtr value, void* ptr, float opt) {
    // ptr changes its meaning with the opcode; this view of it is used only by the opcodes that
    // pass text, and each of those checks it for null.
    char* text = static_cast<char*>(ptr);
    switch (opcode) {
    case effOpen:
        isOpen = true;
        // Runs before the open event so that the handler already finds hostId, hostCapabilities
        // and the versions filled in.
        W6_Plugin_Vst::probeHost();
        onStateChange(W6_EVENT_OPEN);
        return 0;
    case effClose:
        // Only marks the instance closed and tells the plugin. The deletion happens in
        // vstDispatcher after this call has returned, so the handler still has a whole object.
        isOpen = false;
        onStateChange(W6_EVENT_CLOSE);
        return 0;
    case effSetProgram:
        // Hosts probe with stray numbers; only programs that exist are selected.
        if (value < 0 || value >= programCount()) return 0;
        // The range test above works on the full VstIntPtr. Narrowing first would turn 4294967296
        // into program 0 on a 64-bit host.
        selectProgram(static_cast<int32_t>(value));
        return 0;
    case effGetProgram:
        return currentProgram.load(std::memory_order_relaxed);
    case effSetProgramName:
        if (text == nullptr) return 0;
        nameProgram(text);
        return 0;
    case effGetProgramName:
        if (text == nullptr) return 0;
        readProgramName(text);
        return 1;
    case effGetParamLabel:
    case effGetParamDisplay:
    case effGetParamName:
        return parameterText(opcode, index, text);
    case effSetSampleRate:
        sampleRate.store(opt, std::memory_order_relaxed);
        onStateChange(W6_EVENT_SAMPLE_RATE);
        return 0;
    case effSetBlockSize:
        blockSize.store(static_cast<int32_t>(value), std::memory_order_relaxed);
        onStateChange(W6_EVENT_BLOCK_SIZE);
        return 0;
    case effSetBlockSizeAndSampleRate:
        // Older hosts send both in one call: the same as the two opcodes.
        blockSize.store(static_cast<int32_t>(value), std::memory_order_relaxed);
        onStateChange(W6_EVENT_BLOCK_SIZE);
        sampleRate.store(opt, std::memory_order_relaxed);
        onStateChange(W6_EVENT_SAMPLE_RATE);
        return 0;
    case effMainsChanged:
        if (value != 0) {
            // The first resume raises two events, W6_EVENT_FIRST_RESUME and then W6_EVENT_RESUME;
            // later ones raise only the second. The first is raised while isSuspended is still
            // true, and the flag is set after the handler returns, so a handler that throws is
            // called again at the next resume.
            if (!firstResumeDone.load(std::memory_order_relaxed)) {
                onStateChange(W6_EVENT_FIRST_RESUME);
                firstResumeDone.store(true, std::memory_order_relaxed);
            }
            isSuspended = false;
            onStateChange(W6_EVENT_RESUME);
        } else {
            isSuspended = true;
            onStateChange(W6_EVENT_SUSPEND);
        }
        return 0;
    case effEditOpen:
        return onEditorOpen(ptr) ? 1 : 0;
    case effEditClose:
        onEditorClose();
        return 0;
    case effEditIdle:
        onEditorIdle();
        return 0;
    case effEditGetRect:
        if (ptr == nullptr) return 0;
        // The host receives a pointer to the member editRect, not a copy, so the rectangle has to
        // outlive this call. It is refreshed from editorRect on each request.
        editRect.top = 0;
        editRect.left = 0;
        editRect.bottom = static_cast<int16_t>(editorRect.editorHeight);
        editRect.right = static_cast<int16_t>(editorRect.editorWidth);
        *static_cast<ERect**>(ptr) = &editRect;
        return 1;
    case effIdentify:
        return W6_VST_IDENTIFY;
    case effGetChunk:
        return getChunk(index, ptr);
    case effSetChunk:
        return setChunk(value, ptr);
    case effProcessEvents:
        return processEvents(static_cast<const VstEvents*>(ptr));
    case effCanBeAutomated: {
        // param gives null for an index without a parameter, which is answered as not automatable.
        W6_Parameter* parameter = param(index);
        return parameter != nullptr ? (parameter->canAutomate() & 1) : 0;
    }
    case effGetParameterProperties:
        return parameterProperties(index, static_cast<VstParameterProperties*>(ptr));
    case effString2Parameter: {
        W6_Parameter* parameter = param(index);
        if (parameter == nullptr) return 0;   // hosts do pass stray indices
        if (text == nullptr) return 1;        // a null text asks whether typing is supported
        float normalised = 0.0f;
        if (!parameter->fromText(text, &normalised)) return 0;
        // Takes the same route as a value set by the host, so typed text is stored and marked as
        // written in the same way. Text that fromText refuses leaves the old value in place.
        setParameter(index, normalised);
        return 1;
    }
    case effGetProgramNameIndexed: {
        if (text == nullptr) return 0;
        if (!copyProgramName(index, text, W6_VST_PROGRAM_TEXT_LIMIT)) {
            // Leaves the host an empty string instead of whatever its buffer held before.
            text[0] = '\0';
            return 0;
        }
        return 1;
    }
    case effGetInputProperties:
        return pinProperties("input ", index, ptr);
    case effGetOutputProperties:
        return pinProperties("output ", index, ptr);
    case effGetPlugCategory:
        if (flags & W6_PLUGIN_IS_SHELL) return kPlugCategShell;
        return (flags & W6_PLUGIN_IS_SYNTH) ? kPlugCategSynth : kPlugCategEffect;
    case effShellGetNextPlugin:
        return shellNextPlugin(text);
    case effSetBypass:
        onStateChange(value != 0 ? W6_EVENT_BYPASS_ON : W6_EVENT_BYPASS_OFF);
        return 1;
    case effGetEffectName:
        if (text == nullptr) return 0;
        W6_CopyText(text, effectName, W6_VST_EFFECT_NAME_LIMIT);
        return 1;
    case effGetVendorString:
        if (text != nullptr) W6_CopyText(text, vendorName, W6_VST_VENDOR_LIMIT);
        return 0;
    case effGetProductString:
        if (text != nullptr) W6_CopyText(text, productName, W6_VST_PRODUCT_LIMIT);
        return 0;
    case effGetVendorVersion:
        return vendorVersion;
    case effCanDo:
        return canDo(text);
    case effGetTailSize:
        // In VST an answer of 1 means "no tail" while 0 means "not told". A tailSize of -1 stands
        // for no tail here and is mapped to 1; other values pass through as they are.
        return tailSize == -1 ? 1 : tailSize;
    case effGetVstVersion:
        return W6_VST_DISPATCH_VERSION;
    case effSetEditKnobMode:
        knobMode = static_cast<int32_t>(value);
        return 1;
    case effStartProcess:
        isProcessing = true;
        onStateChange(W6_EVENT_START_PROCESS);
        return 0;
    case effStopProcess:
        isProcessing = false;
        onStateChange(W6_EVENT_STOP_PROCESS);
        return 0;
    default:
        return 0;
    }
}

// Serves three opcodes that differ only in the source of the text. An unknown index empties the
// host's buffer and answers 0, so that no stale text is shown.
VstIntPtr W6_Plugin_Vst::parameterText(int32_t opcode, int32_t index, char* text) {
    if (text == nullptr) return 0;
    W6_Parameter* parameter = param(index);
    if (parameter == nullptr) {
        text[0] = '\0';
        return 0;
    }
    const char* source = nullptr;
    if (opcode == effGetParamLabel) {
        source = parameter->getLabel();
    } else if (opcode == effGetParamName) {
        source = parameter->getName();
    } else {
        // The display text is made from the value stored now, not from one passed by the host.
        source = parameter->getDisplay(parameterValues[index].load(std::memory_order_relaxed));
    }
    W6_CopyText(text, source, W6_VST_PARAM_TEXT_LIMIT);
    return 1;
}

// The full name (effGetParamName keeps 8 characters), and how the values step as the
// parameter knows it. Everything else stays zero: no float steps, no display categories.
VstIntPtr W6_Plugin_Vst::parameterProperties(int32_t index, VstParameterProperties* properties) {
    W6_Parameter* parameter = param(index);
    if (parameter == nullptr || properties == nullptr) return 0;
    *properties = VstParameterProperties{};
    W6_CopyText(properties->label, parameter->getName(), W6_VST_PARAM_LABEL_LIMIT);
    W6_CopyText(properties->shortLabel, parameter->getName(), W6_VST_PARAM_SHORT_LABEL_LIMIT);
    // Starts out zeroed, so a fact that the parameter does not fill in reads as false and sets no
    // flag.
    W6_ParamFacts facts{};
    parameter->getFacts(&facts);
    if (facts.isSwitch) properties->flags |= kVstParameterIsSwitch;
    if (facts.isInteger) {
        properties->flags |= kVstParameterUsesIntStep;
        properties->stepInteger = 1;
        properties->largeStepInteger = 1;
    }
    if (W6_VST_TELL_INTEGER_RANGE && facts.isInteger && facts.hasRange) {
        properties->flags |= kVstParameterUsesIntegerMinMax;
        properties->minInteger = facts.minimum;
        properties->maxInteger = facts.maximum;
    }
    return 1;
}

// onProgramChange runs only for a different program, and while currentProgram still holds the old
// index. Naming happens in both cases, so selecting the same program again brings back its own
// name after effSetProgramName had replaced it.
void W6_Plugin_Vst::selectProgram(int32_t index) {
    if (index != currentProgram.load(std::memory_order_relaxed)) onProgramChange(index);
    nameCurrentProgram(index);
}

void W6_Plugin_Vst::nameCurrentProgram(int32_t index) {
    currentProgram.store(index, std::memory_order_relaxed);
    // Hosts that walk the programs read each name back with effGetProgramName.
    char name[W6_PROGRAM_NAME_CHARS + 1];
    // When copyProgramName finds no name, the previous one stays; the index has changed all the
    // same.
    if (copyProgramName(index, name, W6_PROGRAM_NAME_CHARS)) nameProgram(name);
}

// Writer side of a sequence lock: an even count means that the name is at rest, an odd one that it
// is being written. A write takes the count from 4 to 5, stores the bytes and ends at 6, so
// readers never block the writer.
void W6_Plugin_Vst::nameProgram(const char* name) {
    uint32_t sequence = programNameSequence.load(std::memory_order_relaxed);
    // A writer that finds the count odd, or loses the exchange to another writer, drops its name
    // instead of waiting. Two writers thus never mix their bytes.
    if ((sequence & 1u) != 0 ||
        !programNameSequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed))
        return;
    // Each byte stored with release: a reader that sees one sees the odd count before it.
    const size_t length = strnlen(name, W6_PROGRAM_NAME_CHARS);
    // Covers the whole array, not just the name: the bytes past length are zeroed, so a shorter
    // name leaves no tail of a longer one.
    for (size_t k = 0; k <= W6_PROGRAM_NAME_CHARS; ++k)
        std::atomic_ref<char>(currentProgramName[k]).store(k < length ? name[k] : 0, std::memory_order_release);
    // Makes the count even again. Release order ensures that a reader who sees the new count also
    // sees all the bytes stored before it.
    programNameSequence.store(sequence + 2, std::memory_order_release);
}

// Reader side of nameProgram's sequence lock. It copies the name aside and accepts the copy only
// if the count was even and has not moved: a copy begun at 4 while a writer finishes at 6 is
// thrown away and read again. The host's buffer is written once, from an accepted copy.
void W6_Plugin_Vst::readProgramName(char* text) {
    char copy[W6_PROGRAM_NAME_CHARS + 1];
    for (;;) {
        const uint32_t before = programNameSequence.load(std::memory_order_acquire);
        for (size_t k = 0; k <= W6_PROGRAM_NAME_CHARS; ++k)
            copy[k] = std::atomic_ref<char>(currentProgramName[k]).load(std::memory_order_acquire);
        if ((before & 1u) == 0 && programNameSequence.load(std::memory_order_relaxed) == before) break;
        sched_yield();   // a writer is inside its 32-byte copy
    }
    copy[W6_PROGRAM_NAME_CHARS] = 0;
    W6_CopyText(text, copy, W6_VST_PROGRAM_TEXT_LIMIT);
}

VstIntPtr W6_Plugin_Vst::processEvents(const VstEvents* events) {
    // A plugin that takes no MIDI still answers 1 and ignores the events, even if the list is
    // null.
    if ((flags & W6_PLUGIN_TAKES_MIDI) == 0) return 1;
    if (events == nullptr) return 0;
    // The list is declared with two slots but holds numEvents: walk it through a pointer
    // to its first slot, not by indexing the declared array.
    if (events->numEvents > 0) onMidiEvents(events->events, events->numEvents);
    return 1;
}

// Splits the host's list into single calls of onMidiEvent in list order. Entries that are null or
// not of MIDI type, such as SysEx, are skipped without ending the walk.
void W6_Plugin_Vst::onMidiEvents(VstEvent* const* events, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        const VstEvent* event = events[i];
        // Hosts disagree on byteSize (24 or 32); the type alone decides.
        if (event == nullptr || event->type != kVstMidiType) continue;
        const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
        // char may be signed, so the bytes go through uint8_t: a note-on status of 0x90 would
        // otherwise arrive as -112.
        onMidiEvent(midi->deltaFrames, static_cast<uint8_t>(midi->midiData[0]), static_cast<uint8_t>(midi->midiData[1]),
                    static_cast<uint8_t>(midi->midiData[2]));
    }
}

VstIntPtr W6_Plugin_Vst::canDo(const char* text) const {
    if (text == nullptr) return 0;
    // The send answers follow the same flag that makes formatEntry allocate the MIDI queue, so a
    // plugin that answers 1 here is one for which a queue was requested.
    if (std::strcmp(text, "sendVstEvents") == 0 || std::strcmp(text, "sendVstMidiEvent") == 0) {
        return (flags & W6_PLUGIN_SEND_MIDI) ? 1 : 0;
    }
    if (std::strcmp(text, "receiveVstEvents") == 0 || std::strcmp(text, "receiveVstMidiEvent") == 0) {
        return (flags & W6_PLUGIN_RECEIVE_MIDI) ? 1 : 0;
    }
    if (std::strcmp(text, "receiveVstTimeInfo") == 0 || std::strcmp(text, "bypass") == 0) return 1;
    return 0;
}

VstIntPtr W6_Plugin_Vst::pinProperties(const char* word, int32_t index, void* ptr) const {
    if (ptr == nullptr) return 0;
    auto* pin = static_cast<VstPinProperties*>(ptr);
    // Holds back two bytes of the label, one for the digit and one for the terminating zero. For
    // "input " the digit lands at position 6 and the zero at 7.
    W6_CopyText(pin->label, word, sizeof(pin->label) - 2);
    const size_t length = std::strlen(pin->label);
    // One hexadecimal digit from the low four bits: pin 10 is labelled "input A", and pin 16
    // starts again at "input 0". The mask also keeps the table index within 0 to 15.
    pin->label[length] = W6_PIN_DIGITS[index & 0xF];
    pin->label[length + 1] = '\0';
    // Pins pair up as stereo pairs starting at pin 0.
    pin->flags = (index & 1) ? kVstPinIsActive : (kVstPinIsActive | kVstPinIsStereo);
    return 1;
}

VstIntPtr W6_Plugin_Vst::shellNextPlugin(char* text) {
    if (text == nullptr || (flags & W6_PLUGIN_IS_SHELL) == 0) return 0;
    // Zeroed first and closed again after the hook, so the name ends inside the buffer even if the
    // hook fills it completely or writes nothing.
    char name[W6_SHELL_NAME_BYTES] = {};
    const int32_t id = onShellNextPlugin(name);
    name[W6_VST_SHELL_NAME_LIMIT] = '\0';
    // An id of 0 tells the host that the shell has no more plugins; any name the hook left behind
    // is then replaced by an empty one.
    W6_CopyText(text, id != 0 ? name : "", W6_VST_SHELL_NAME_LIMIT);
    return id;
}

int32_t W6_Plugin_Vst::onShellNextPlugin(char*) {
    return 0;
}

// Default for plugins without a state format of their own: size 0 makes getChunk write the
// framework's layout.
VstIntPtr W6_Plugin_Vst::onSaveState(void**) {
    return 0;
}

// A negative answer means "not handled" and sends setChunk on to the framework's layout. An
// override answers 0 to refuse the state or a positive number when it has restored it; both end
// the matter there.
int32_t W6_Plugin_Vst::onRestoreState(const uint8_t*, size_t) {
    return -1;
}

// Asks the plugin for its own state first and otherwise writes four header words (magic, version,
// program, parameter count) followed by one word per parameter. The host gets a pointer to memory
// that stays with the plugin, and the next call overwrites chunkData.
VstIntPtr W6_Plugin_Vst::getChunk(int32_t index, void* ptr) {
    // Index 0 asks for the bank, 1 for the program: both get the whole state.
    if ((index != 0 && index != 1) || ptr == nullptr) return 0;
    void* own = nullptr;
    const VstIntPtr ownSize = onSaveState(&own);
    if (ownSize > 0 && own != nullptr) {
        *static_cast<void**>(ptr) = own;
        return ownSize;
    }
    const int32_t count = parameterCount();
    putWord(chunkData, W6_CHUNK_MAGIC);
    putWord(chunkData + 4, W6_CHUNK_VERSION);
    putWord(chunkData + 8, static_cast<uint32_t>(currentProgram.load(std::memory_order_relaxed)));
    putWord(chunkData + 12, static_cast<uint32_t>(count));
    for (int32_t i = 0; i < count; i++) {
        const float value = parameterValues[i].load(std::memory_order_relaxed);
        // The float's bits are stored unchanged, so a value comes back exactly. Parameter 3 starts
        // 12 bytes after the header.
        putWord(chunkData + W6_CHUNK_HEADER_BYTES + 4 * i, std::bit_cast<uint32_t>(value));
    }
    *static_cast<void**>(ptr) = chunkData;
    return static_cast<VstIntPtr>(W6_CHUNK_HEADER_BYTES + 4 * static_cast<uint32_t>(count));
}

// Checks a chunk against the layout written by getChunk and returns the start of its values, or
// null. The pointer leads into the caller's bytes and lives no longer than they do. savedProgram
// is written only when every check has passed.
const uint8_t* W6_Plugin_Vst::frameworkChunkValues(const uint8_t* bytes, size_t size, int32_t count,
                                                   int32_t* savedProgram) {
    // The size test must come first, since the header words are read straight afterwards.
    if (bytes == nullptr || size < W6_CHUNK_HEADER_BYTES || count < 0) return nullptr;
    if (getWord(bytes) != W6_CHUNK_MAGIC || getWord(bytes + 4) != W6_CHUNK_VERSION) return nullptr;
    if (getWord(bytes + 12) != static_cast<uint32_t>(count)) return nullptr;
    // The size must match exactly: with 5 parameters that is the header plus 20 bytes, neither
    // more nor less. frameworkChunkValue therefore needs no bounds check for k below count.
    if (size != W6_CHUNK_HEADER_BYTES + 4 * static_cast<size_t>(count)) return nullptr;
    *savedProgram = static_cast<int32_t>(getWord(bytes + 8));
    return bytes + W6_CHUNK_HEADER_BYTES;
}

float W6_Plugin_Vst::frameworkChunkValue(const uint8_t* values, int32_t k) {
    return std::bit_cast<float>(getWord(values + 4 * static_cast<size_t>(k)));
}

// Answers 1 when the state was taken over and 0 when it was refused. In the framework's layout all
// checks come before the first change, so a refused chunk leaves program and parameters as they
// were.
VstIntPtr W6_Plugin_Vst::setChunk(VstIntPtr size, const void* ptr) {
    if (ptr == nullptr || size <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(ptr);
    const int32_t own = onRestoreState(bytes, static_cast<size_t>(size));
    if (own >= 0) return own != 0 ? 1 : 0;
    const int32_t count = parameterCount();
    int32_t savedProgram = 0;
    const uint8_t* values = frameworkChunkValues(bytes, static_cast<size_t>(size), count, &savedProgram);
    if (values == nullptr) return 0;
    // An index that validProgram rejects is still accepted if it equals the current one, so a
    // chunk saved under that same index loads back. selectProgram is then skipped and only the
    // values are restored.
    if (!validProgram(savedProgram) && savedProgram != currentProgram.load(std::memory_order_relaxed)) {
        return 0;
    }
    // Program first, so that the saved values win over whatever the program change set.
    if (validProgram(savedProgram)) selectProgram(savedProgram);
    for (int32_t i = 0; i < count; i++) {
        parameterValues[i].store(frameworkChunkValue(values, i), std::memory_order_relaxed);
        markParametersWritten();
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// Audio and parameter entries

void W6_Plugin_Vst::processReplacing(float** inputs, float** outputs, int32_t frames) {
    // Runs before the audio so that onProcessBlock works with parameter changes already delivered.
    // It also runs for a call with no frames, which skips only the audio hook.
    dispatchParameterChanges();
    if (frames > 0) onProcessBlock(inputs, outputs, frames);
    // Sent after the block, so everything that sendMidi queued while the audio was made reaches
    // the host within the same call.
    if (midiOut != nullptr && midiOut->list.numEvents > 0) flushMidi();
}

// The record always holds an entry for double precision, but the host is told of it only through
// W6_PLUGIN_DOUBLE_REPLACING. A class that sets this flag has to override this method, as the
// default writes no output.
void W6_Plugin_Vst::processDoubleReplacing(double**, double**, int32_t) {}

// Only stores the value and marks it; no parameter hook is called from here. An index out of range
// is ignored, and the value is stored as given, without clamping.
void W6_Plugin_Vst::setParameter(int32_t index, float value) {
    if (!validParameter(index)) return;
    parameterValues[index].store(value, std::memory_order_relaxed);
    markParametersWritten();
}

float W6_Plugin_Vst::getParameter(int32_t index) {
    if (!validParameter(index)) return 0.0f;
    return parameterValues[index].load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Static entries of the effect record

VstIntPtr W6_Plugin_Vst::vstDispatcher(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr,
                                       float opt) {
    W6_Plugin_Vst* self = instanceOf(effect);
    if (self == nullptr) return 0;
    VstIntPtr answer = 0;
    // The host calls through a plain C function pointer, so no exception may leave this function.
    // One that is caught is answered with 0.
    try {
        answer = self->dispatch(opcode, index, value, ptr, opt);
    } catch (...) {
        answer = 0;
    }
    // Tears down even if dispatch threw: onDestroy, then the background work, then delete. Neither
    // self nor effect may be used after that, which is why the answer is kept in a local variable.
    if (opcode == effClose) {
        try {
            self->onDestroy();
        } catch (...) {
        }
        // A timer still ticking would call onTimer on an object being destroyed layer by
        // layer; it is joined while the whole instance still exists.
        self->stopBackgroundWork();
        delete self;
    }
    return answer;
}

void W6_Plugin_Vst::vstSetParameter(AEffect* effect, int32_t index, float value) {
    if (W6_Plugin_Vst* self = instanceOf(effect)) self->setParameter(index, value);
}

float W6_Plugin_Vst::vstGetParameter(AEffect* effect, int32_t index) {
    W6_Plugin_Vst* self = instanceOf(effect);
    return self != nullptr ? self->getParameter(index) : 0.0f;
}

void W6_Plugin_Vst::vstProcessReplacing(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    W6_Plugin_Vst* self = instanceOf(effect);
    if (self == nullptr) return;
    // Keeps exceptions out of the host's audio thread. The outputs then hold whatever was written
    // before the throw.
    try {
        self->processReplacing(inputs, outputs, frames);
    } catch (...) {
    }
}

void W6_Plugin_Vst::vstProcessDoubleReplacing(AEffect* effect, double** inputs, double** outputs, int32_t frames) {
    if (W6_Plugin_Vst* self = instanceOf(effect)) self->processDoubleReplacing(inputs, outputs, frames);
}

// ---------------------------------------------------------------------------------------
// Host services

VstIntPtr W6_Plugin_Vst::callHost(int32_t opcode, int32_t index, VstIntPtr value, void* ptr, float opt) {
    if (hostCallback == nullptr) return 0;
    return hostCallback(&effect, opcode, index, value, ptr, opt);
}

VstIntPtr W6_Plugin_Vst::hostAutomate(int32_t index, float value) {
    return callHost(audioMasterAutomate, index, 0, nullptr, value);
}

VstIntPtr W6_Plugin_Vst::hostGetVersion() {
    // A host that is absent or answers 0 counts as version 1, so callers never see 0.
    if (hostCallback == nullptr) return 1;
    const VstIntPtr version = callHost(audioMasterVersion);
    return version != 0 ? version : 1;
}

VstIntPtr W6_Plugin_Vst::hostCurrentId() {
    // Allows the id to be asked before formatEntry has set hostCallback. The record is not filled
    // in at that point, so the host gets null in its place.
    if (hostCallback == nullptr && entryCallback != nullptr)
        return entryCallback(nullptr, audioMasterCurrentId, 0, 0, nullptr, 0.0f);
    return callHost(audioMasterCurrentId);
}
VstIntPtr W6_Plugin_Vst::hostIdle() {
    return callHost(audioMasterIdle);
}

VstTimeInfo* W6_Plugin_Vst::hostGetTime(int32_t filter) {
    // The host returns the address as an integer. The structure belongs to the host, and the
    // result is null when there is no host or it has no time to give.
    return reinterpret_cast<VstTimeInfo*>(callHost(audioMasterGetTime, 0, filter));
}

bool W6_Plugin_Vst::hostProcessEvents(VstEvents* events) {
    return callHost(audioMasterProcessEvents, 0, 0, events) == 1;
}

VstIntPtr W6_Plugin_Vst::hostProcessLevel() {
    return callHost(audioMasterGetCurrentProcessLevel);
}

bool W6_Plugin_Vst::hostIoChanged() {
    return callHost(audioMasterIOChanged) != 0;
}

bool W6_Plugin_Vst::hostSizeWindow(int32_t width, int32_t height) {
    // Width travels in the index argument and height in the value argument, as the opcode expects.
    return callHost(audioMasterSizeWindow, width, height) == 1;
}

float W6_Plugin_Vst::hostGetSampleRate() {
    return static_cast<float>(callHost(audioMasterGetSampleRate));
}

bool W6_Plugin_Vst::hostGetVendorString(char* buffer) {
    return callHost(audioMasterGetVendorString, 0, 0, buffer) == 1;
}

bool W6_Plugin_Vst::hostGetProductString(char* buffer) {
    return callHost(audioMasterGetProductString, 0, 0, buffer) == 1;
}

VstIntPtr W6_Plugin_Vst::hostGetVendorVersion() {
    return callHost(audioMasterGetVendorVersion);
}

bool W6_Plugin_Vst::hostCanDo(const char* text) {
    // Only 1 counts as yes: the VST answers 0 for "don't know" and -1 for "no" both become false.
    // The const_cast is needed because callHost takes a plain void pointer.
    return callHost(audioMasterCanDo, 0, 0, const_cast<char*>(text)) == 1;
}

bool W6_Plugin_Vst::hostBeginEdit(int32_t index) {
    return callHost(audioMasterBeginEdit, index) == 1;
}
bool W6_Plugin_Vst::hostEndEdit(int32_t index) {
    return callHost(audioMasterEndEdit, index) == 1;
}

bool W6_Plugin_Vst::hostUpdateDisplay() {
    return callHost(audioMasterUpdateDisplay) != 0;
}

void W6_Plugin_Vst::probeHost() {
    hostCapabilities = 0;
    if (hostCallback != nullptr) {
        for (int32_t i = 0; i < W6_HOST_CAPABILITY_COUNT; i++) {
            if (hostCanDo(W6_HOST_CAPABILITY_TEXTS[i])) hostCapabilities |= 1 << i;
        }
    }
    hostId = 0;
    // Zeroed beforehand, so a host that writes nothing leaves a blank name that matches no entry,
    // and hostId stays 0.
    char product[W6_HOST_TEXT_BYTES] = {};
    hostGetProductString(product);
    product[W6_HOST_TEXT_BYTES - 1] = '\0';
    for (int32_t i = 0; i < W6_HOST_PRODUCT_COUNT; i++) {
        if (std::strcmp(product, W6_HOST_PRODUCT_TEXTS[i]) == 0) hostId = W6_HOST_REAPER + i;
    }
    hostVendorVersion = static_cast<int32_t>(hostGetVendorVersion());
    hostVstVersion = static_cast<int32_t>(hostGetVersion());
}

void W6_Plugin_Vst::updateTimeInfo() {
    if (hostCallback == nullptr) return;
    // Without a time structure the fields keep the values of the last successful call.
    const VstTimeInfo* time = hostGetTime(static_cast<int32_t>(W6_TIME_REQUEST));
    if (time == nullptr) return;
    // Keeps the low eight flag bits, which hold the transport and automation state, and drops the
    // higher ones that tell which fields are valid: 0x602 is stored as 0x02.
    playState.store(time->flags & 0xFF, std::memory_order_relaxed);
    samplePos.store(static_cast<float>(time->samplePos), std::memory_order_relaxed);
    sampleRate.store(static_cast<float>(time->sampleRate), std::memory_order_relaxed);
    ppqPos.store(static_cast<float>(time->ppqPos), std::memory_order_relaxed);
    tempo.store(static_cast<float>(time->tempo), std::memory_order_relaxed);
    cycleStart.store(static_cast<float>(time->cycleStartPos), std::memory_order_relaxed);
    cycleEnd.store(static_cast<float>(time->cycleEndPos), std::memory_order_relaxed);
}

// Queues one short message for the next flushMidi. offset is the position in frames inside the
// current block, and only the low byte of status and of each data value is kept.
void W6_Plugin_Vst::sendMidi(int32_t offset, int32_t status, int32_t data1, int32_t data2) {
    if (midiOut == nullptr) return;
    const int32_t queued = midiOut->list.numEvents;
    // A full queue drops the message rather than write past it; the next flush makes room.
    if (queued < 0 || queued >= W6_MAX_MIDI_OUT_EVENTS) return;
    VstMidiEvent& record = midiOut->buffer[queued];
    record = VstMidiEvent{};
    record.type = kVstMidiType;
    record.byteSize = W6_MIDI_EVENT_BYTES;
    record.deltaFrames = offset;
    record.midiData[0] = static_cast<char>(status & 0xFF);
    record.midiData[1] = static_cast<char>(data1 & 0xFF);
    record.midiData[2] = static_cast<char>(data2 & 0xFF);
    record.midiData[3] = 0;
    // The list holds pointers into midiOut's own buffer, so the records must stay untouched until
    // the host has received them. Slot and record share the same index.
    midiOut->list.events[queued] = reinterpret_cast<VstEvent*>(&record);
    // Raised last, once the record and its pointer are complete.
    midiOut->list.numEvents = queued + 1;
}

void W6_Plugin_Vst::flushMidi() {
    if (midiOut == nullptr || midiOut->list.numEvents <= 0) return;
    hostProcessEvents(reinterpret_cast<VstEvents*>(&midiOut->list));
    // Cleared whatever the host answered: a refused list is dropped, not sent again with the next
    // block.
    midiOut->list.numEvents = 0;
}

// Wraps the change in begin and end, so that the host sees one complete edit gesture when it
// records automation. The value goes to the host only; parameterValues is not written here.
void W6_Plugin_Vst::updateHostParameter(int32_t index, float value) {
    hostBeginEdit(index);
    hostAutomate(index, value);
    hostEndEdit(index);
}

void W6_Plugin_Vst::resizeEditor(int32_t width, int32_t height) {
    hostSizeWindow(width, height);
}
