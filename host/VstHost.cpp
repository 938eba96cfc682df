/*
 * Plays the host side of the VST 2 interface: it loads a module, creates one effect per Host,
 * drives it through the dispatcher and the process functions, and answers and records what the
 * plug-in asks in return. The order is load(), instantiate(), any calls, then close(), after which
 * instantiate() may be used again. Calls into the plug-in mark their Host as the current one on
 * the thread. The static callback finds its Host by the effect pointer in a process-wide registry,
 * or else by that mark. The record of calls is guarded by a lock of its own.
 */
#include "host/VstHost.h"

#include <dlfcn.h>
#include <link.h>
#include <algorithm>
#include <cstring>

namespace vsthost {

namespace {

// Channel counts beyond this are taken as a broken record, not as buffers to allocate.
constexpr int32_t kMaxChannels = 256;
constexpr size_t kMaxHostText = 64;     // vendor and product texts, plus the zero
constexpr size_t kMaxCanDoText = 256;   // canDo texts copied into the record

// Guards registry(). Both are function-local statics, so they are built on first use and do not
// depend on the initialisation order of other files.
std::mutex& registryLock() {
    static std::mutex mutex;
    return mutex;
}

// Holds an entry from the moment instantiate() accepts an effect until forget() removes it.
std::map<AEffect*, Host*>& registry() {
    static std::map<AEffect*, Host*> hosts;
    return hosts;
}

// The Host whose call into the plug-in runs on this thread (the entry point, a dispatcher
// call, a block): plug-ins call back before the effect record exists, or with a null effect.
thread_local Host* callingHost = nullptr;

// Sets the thread's current Host for one scope and then puts the previous one back. Calls can
// nest: if host A's plug-in runs code that calls into host B, A is current again when B's call
// returns. A copy would restore the pointer twice, so copying is disabled.
struct CallingHost {
    explicit CallingHost(Host* host) : previous(callingHost) { callingHost = host; }
    ~CallingHost() { callingHost = previous; }
    CallingHost(const CallingHost&) = delete;
    CallingHost& operator=(const CallingHost&) = delete;
    Host* previous;
};

// Returns null for a null effect and for one not registered, such as an effect still being built
// by the entry point. The lock is released on return, so the registry is not held while the Host
// answers.
Host* hostOf(AEffect* effect) {
    if (effect == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(registryLock());
    auto found = registry().find(effect);
    return found != registry().end() ? found->second : nullptr;
}

// Compares the file that defines the symbol, from dladdr, with the file behind the handle, from
// dlinfo. dlsym on a handle also searches the library's dependencies, so finding a name does not
// prove that the module defines it. A failed lookup counts as not the module's own.
bool symbolInLibrary(void* library, void* symbol) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr(symbol, &info) == 0 || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return false;
    }
    return info.dli_fname != nullptr && map->l_name != nullptr && std::strcmp(info.dli_fname, map->l_name) == 0;
}

// Reads at most limit bytes, so text without a terminator is cut there instead of being read on.
// Null gives an empty string.
std::string boundedText(const void* ptr, size_t limit) {
    if (ptr == nullptr) return {};
    const char* text = static_cast<const char*>(ptr);
    return std::string(text, strnlen(text, limit));
}

}   // namespace

// ---------------------------------------------------------------------------------------
// EventList

EventList& EventList::midi(int32_t deltaFrames, uint8_t status, uint8_t data1, uint8_t data2, int32_t byteSize) {
    VstMidiEvent record{};
    record.type = kVstMidiType;
    record.byteSize = byteSize;
    record.deltaFrames = deltaFrames;
    record.midiData[0] = static_cast<char>(status);
    record.midiData[1] = static_cast<char>(data1);
    record.midiData[2] = static_cast<char>(data2);
    records.push_back(record);
    // Entries hold indices, not pointers, because records may move in memory as it grows. get()
    // turns them into pointers once the list is complete.
    entries.push_back(static_cast<int64_t>(records.size() - 1));
    return *this;
}

EventList& EventList::sysex(int32_t deltaFrames) {
    // Only the header matters: a plug-in must skip what it does not understand.
    VstMidiEvent record{};
    record.type = kVstSysExType;
    // The record has the size of a MIDI event, so it can share the records vector. Its type alone
    // tells a plug-in to treat it differently.
    record.byteSize = sizeof(VstMidiEvent);
    record.deltaFrames = deltaFrames;
    records.push_back(record);
    entries.push_back(static_cast<int64_t>(records.size() - 1));
    return *this;
}

EventList& EventList::null() {
    // -1 marks a slot that get() fills with a null pointer. It has no record behind it.
    entries.push_back(-1);
    return *this;
}

// Builds the C list inside storage. Room for at least two slots is kept because VstEvents declares
// two: an empty list takes 16 + 16 = 32 bytes and three entries take 40. The result points into
// this object, so it holds only until the list is changed, destroyed or asked for again.
VstEvents* EventList::get() {
    // numEvents and reserved, then one pointer per entry: 16 + 8 * N bytes.
    storage.assign(2 + std::max<size_t>(entries.size(), 2), 0);
    auto* list = reinterpret_cast<VstEvents*>(storage.data());
    list->numEvents = static_cast<int32_t>(entries.size());
    list->reserved = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        VstEvent* pointer =
            entries[i] < 0 ? nullptr : reinterpret_cast<VstEvent*>(&records[static_cast<size_t>(entries[i])]);
        // Written through storage, since the list may have more slots than the two the struct
        // declares.
        std::memcpy(&storage[2 + i], &pointer, sizeof(pointer));
    }
    return list;
}

// ---------------------------------------------------------------------------------------
// Loading and creating

Host::Host(HostConfig hostConfig) : config(std::move(hostConfig)) {}

// close() normally forgets the instance by way of dispatch(). The extra forget() covers an effect
// without a dispatcher, where dispatch() returns early and the registry would keep a pointer to a
// dead Host. The module is unloaded last, because closing runs its code.
Host::~Host() {
    if (instance != nullptr) close();
    forget();
    if (library != nullptr && config.unloadModule) dlclose(library);
}

// A failed load leaves library null, so the same Host can try another path. A second load after a
// successful one is refused.
bool Host::load(const std::string& path) {
    lastError.clear();
    if (library != nullptr) {
        lastError = "a module is already loaded";
        return false;
    }
    if (path.empty()) {
        lastError = "no module path given";
        return false;
    }
    // Clears any older error, so that the text read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call.
    // RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded
    // afterwards.
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        lastError = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    // VSTPluginMain is preferred. main is the older name and is tried only when the first is
    // absent or comes from another library.
    for (const char* name : {"VSTPluginMain", "main"}) {
        void* symbol = dlsym(library, name);
        // Only the module's own symbol counts, not one found in a library it depends on.
        if (symbol != nullptr && symbolInLibrary(library, symbol)) {
            entry = reinterpret_cast<EntryProc>(symbol);
            foundEntry = name;
            return true;
        }
    }
    lastError = "no VST entry point (VSTPluginMain or main) in " + path;
    // Undoes the load, because a non-null library would make the next load() refuse.
    dlclose(library);
    library = nullptr;
    return false;
}

AEffect* Host::instantiate() {
    lastError.clear();
    if (entry == nullptr) {
        lastError = "no module loaded";
        return nullptr;
    }
    if (instance != nullptr) {
        lastError = "this host already has an instance";
        return nullptr;
    }
    AEffect* created = nullptr;
    {
        // The plug-in usually calls back from inside its entry point, when its effect is not
        // registered yet. This mark is what leads those callbacks to this Host.
        CallingHost calling(this);
        created = entry(&Host::callback);
    }
    if (created == nullptr) {
        lastError = "the entry point returned no effect";
        return nullptr;
    }
    // Checked before instance is set, so a rejected record is never registered, dispatched to or
    // closed by the destructor.
    if (created->magic != kEffectMagic) {
        // Not an effect record: nothing of it can be called safely, not even effClose.
        lastError = "the entry point returned a record without the VST magic";
        return nullptr;
    }
    instance = created;
    {
        std::lock_guard<std::mutex> guard(registryLock());
        registry()[instance] = this;
    }
    // Uses the channel counts the new effect announced, so the buffers exist before the first
    // process call.
    setupBuffers(instance->numInputs, instance->numOutputs, config.blockSize);
    return instance;
}

// If load() succeeds and instantiate() fails, the module stays loaded. A retry should then call
// instantiate(), since load() would refuse. lastError tells which step failed.
AEffect* Host::create(const std::string& path) {
    if (!load(path)) return nullptr;
    return instantiate();
}

// Drops the Host's link to the effect and frees nothing. It does nothing when there is no
// instance, so calling it twice is harmless.
void Host::forget() {
    if (instance == nullptr) return;
    std::lock_guard<std::mutex> guard(registryLock());
    registry().erase(instance);
    instance = nullptr;
}

// ---------------------------------------------------------------------------------------
// Dispatcher

VstIntPtr Host::dispatch(int32_t opcode, int32_t index, VstIntPtr value, void* ptr, float opt) {
    // A missing instance or dispatcher gives 0, which a caller cannot tell from a plug-in that
    // answered 0.
    if (instance == nullptr || instance->dispatcher == nullptr) return 0;
    CallingHost calling(this);
    const VstIntPtr result = instance->dispatcher(instance, opcode, index, value, ptr, opt);
    // Done after the call, so callbacks made during effClose still find this Host in the registry.
    // From here on the instance is null and later calls do nothing.
    if (opcode == effClose) forget();
    return result;
}

Host::TextAnswer Host::text(int32_t opcode, int32_t index, VstIntPtr value) {
    // The buffer starts full of a guard byte, so the last byte that differs shows how far the
    // plug-in wrote. For "Gain" and its zero, written is 5 and the text is "Gain". Trailing bytes
    // equal to the guard cannot be told from untouched ones.
    std::vector<uint8_t> buffer(kTextBufferBytes, kTextGuard);
    TextAnswer result;
    result.answer = dispatch(opcode, index, value, buffer.data(), 0.0f);
    for (size_t i = buffer.size(); i > 0; i--) {
        if (buffer[i - 1] != kTextGuard) {
            result.written = i;
            break;
        }
    }
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    result.text.assign(begin, strnlen(begin, buffer.size()));
    // An untouched buffer would otherwise come back as a string of guard bytes.
    if (result.written == 0) result.text.clear();
    return result;
}

std::string Host::effectName() {
    return text(effGetEffectName).text;
}
std::string Host::vendorString() {
    return text(effGetVendorString).text;
}
std::string Host::productString() {
    return text(effGetProductString).text;
}
std::string Host::parameterName(int32_t index) {
    return text(effGetParamName, index).text;
}
std::string Host::parameterLabel(int32_t index) {
    return text(effGetParamLabel, index).text;
}
std::string Host::parameterDisplay(int32_t index) {
    return text(effGetParamDisplay, index).text;
}
std::string Host::programName() {
    return text(effGetProgramName).text;
}
std::string Host::programNameIndexed(int32_t index) {
    return text(effGetProgramNameIndexed, index).text;
}

VstIntPtr Host::canDo(const std::string& what) {
    // ptr is not const, so the plug-in gets a writable copy and the caller's string cannot change.
    std::string copy = what;
    return dispatch(effCanDo, 0, 0, copy.data());
}

VstIntPtr Host::open() {
    return dispatch(effOpen);
}
VstIntPtr Host::close() {
    // dispatch() forgets the instance after effClose, so effect calls made later return 0 or do
    // nothing.
    return dispatch(effClose);
}
VstIntPtr Host::setSampleRate(float rate) {
    // Tells the plug-in only. The rate given when the plug-in asks the host still comes from
    // config, so set both if they must agree.
    return dispatch(effSetSampleRate, 0, 0, nullptr, rate);
}
VstIntPtr Host::setBlockSize(int32_t frames) {
    // Announces a size without resizing the buffers here, which grow when a longer block is
    // processed. The answer to audioMasterGetBlockSize stays config.blockSize.
    return dispatch(effSetBlockSize, 0, frames);
}
VstIntPtr Host::resume() {
    return dispatch(effMainsChanged, 0, 1);
}
VstIntPtr Host::suspend() {
    return dispatch(effMainsChanged, 0, 0);
}
VstIntPtr Host::startProcess() {
    return dispatch(effStartProcess);
}
VstIntPtr Host::stopProcess() {
    return dispatch(effStopProcess);
}
VstIntPtr Host::setProgram(int32_t program) {
    return dispatch(effSetProgram, 0, program);
}
int32_t Host::getProgram() {
    return static_cast<int32_t>(dispatch(effGetProgram));
}

std::vector<uint8_t> Host::getChunk(int32_t index) {
    // The plug-in stores the address of its own memory here and answers the size. The bytes are
    // copied out, since that memory stays under the plug-in's control. A size of zero or less, or
    // a null address, gives an empty vector.
    void* data = nullptr;
    const VstIntPtr size = dispatch(effGetChunk, index, 0, &data);
    if (size <= 0 || data == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

VstIntPtr Host::setChunk(const std::vector<uint8_t>& chunk, int32_t index) {
    std::vector<uint8_t> copy = chunk;
    // An empty chunk is sent as a null pointer with size 0.
    return dispatch(effSetChunk, index, static_cast<VstIntPtr>(copy.size()), copy.empty() ? nullptr : copy.data());
}

VstIntPtr Host::sendEvents(EventList& list) {
    return dispatch(effProcessEvents, 0, 0, list.get());
}

VstIntPtr Host::sendMidi(const std::vector<MidiEvent>& events) {
    // The list lives only until this method returns, so the plug-in must take what it needs during
    // the call. With sendEvents() the caller decides how long the list lives.
    EventList list;
    for (const MidiEvent& event : events) {
        list.midi(event.deltaFrames, event.status, event.data1, event.data2, config.midiByteSize);
    }
    return sendEvents(list);
}

void Host::setParameter(int32_t index, float value) {
    if (instance != nullptr && instance->setParameter != nullptr) {
        CallingHost calling(this);
        instance->setParameter(instance, index, value);
    }
}

float Host::getParameter(int32_t index) {
    if (instance == nullptr || instance->getParameter == nullptr) return 0.0f;
    CallingHost calling(this);
    return instance->getParameter(instance, index);
}

// ---------------------------------------------------------------------------------------
// Audio

void Host::setupBuffers(int32_t inputCount, int32_t outputCount, int32_t frames) {
    // The counts come from the plug-in's record and may be nonsense: -1 becomes 0 and 1000 becomes
    // 256.
    inputCount = std::clamp(inputCount, 0, kMaxChannels);
    outputCount = std::clamp(outputCount, 0, kMaxChannels);
    // At least one frame, so each channel and the spare buffers have real storage to point to.
    frames = std::max(frames, 1);
    capacityFrames = frames;
    inputs.assign(static_cast<size_t>(inputCount), std::vector<float>(static_cast<size_t>(frames)));
    outputs.assign(static_cast<size_t>(outputCount), std::vector<float>(static_cast<size_t>(frames)));
    inputsDouble.assign(inputs.size(), std::vector<double>(static_cast<size_t>(frames)));
    outputsDouble.assign(outputs.size(), std::vector<double>(static_cast<size_t>(frames)));
    spare.assign(static_cast<size_t>(frames), 0.0f);
    spareDouble.assign(static_cast<size_t>(frames), 0.0);
    // Pointer arrays are never empty: some plug-ins read channel 0 whatever they announced.
    auto point = [](auto& channels, auto& pointers, auto& fallback) {
        // Each slot starts on the spare buffer, then real channels replace it. A synth with no
        // inputs thus gets one input pointer, aimed at the spare. The pointers must be rebuilt
        // whenever the vectors are reassigned, as happens above.
        pointers.assign(std::max<size_t>(channels.size(), 1), fallback.data());
        for (size_t i = 0; i < channels.size(); i++) pointers[i] = channels[i].data();
    };
    point(inputs, inputPointers, spare);
    point(outputs, outputPointers, spare);
    point(inputsDouble, inputPointersDouble, spareDouble);
    point(outputsDouble, outputPointersDouble, spareDouble);
}

// Buffers grow and never shrink here. Growing reallocates them, which zeroes their contents,
// including inputs filled earlier, and invalidates pointers obtained from input() or output().
// Zero and negative lengths change nothing.
void Host::ensureFrames(int32_t frames) {
    if (frames > capacityFrames) {
        setupBuffers(inputCount(), outputCount(), frames);
    }
}

// Fills the full capacity in both precisions, not just the next block, so a test can see which
// samples a plug-in left unwritten.
void Host::fillOutputs(float value) {
    for (auto& channel : outputs) std::fill(channel.begin(), channel.end(), value);
    for (auto& channel : outputsDouble) std::fill(channel.begin(), channel.end(), value);
}

void Host::fillInputs(float value) {
    for (auto& channel : inputs) std::fill(channel.begin(), channel.end(), value);
    for (auto& channel : inputsDouble) std::fill(channel.begin(), channel.end(), value);
}

void Host::process(int32_t frames) {
    if (instance == nullptr || instance->processReplacing == nullptr) return;
    // Must come before the pointer arrays are read, because growing replaces them. The frame count
    // itself is passed on unchanged, even when it is zero or negative.
    ensureFrames(frames);
    CallingHost calling(this);
    instance->processReplacing(instance, inputPointers.data(), outputPointers.data(), frames);
}

void Host::processDouble(int32_t frames) {
    if (instance == nullptr || instance->processDoubleReplacing == nullptr) return;
    ensureFrames(frames);
    // The double path has buffers of its own and nothing is converted between the two. Results
    // appear in outputDouble(), not in output().
    CallingHost calling(this);
    instance->processDoubleReplacing(instance, inputPointersDouble.data(), outputPointersDouble.data(), frames);
}

float* Host::input(int32_t channel) {
    // The spare channel is not counted, so a plug-in without inputs gives null even for channel 0.
    if (channel < 0 || channel >= inputCount()) return nullptr;
    return inputs[static_cast<size_t>(channel)].data();
}

float* Host::output(int32_t channel) {
    if (channel < 0 || channel >= outputCount()) return nullptr;
    return outputs[static_cast<size_t>(channel)].data();
}

double* Host::outputDouble(int32_t channel) {
    if (channel < 0 || channel >= outputCount()) return nullptr;
    return outputsDouble[static_cast<size_t>(channel)].data();
}

// ---------------------------------------------------------------------------------------
// The plug-in's calls

std::vector<HostCall> Host::calls() const {
    // Returns a copy made under the lock, so the caller can walk it while the plug-in keeps
    // calling.
    std::lock_guard<std::recursive_mutex> guard(lock);
    return recorded;
}

std::vector<HostCall> Host::calls(int32_t opcode) const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::vector<HostCall> selected;
    for (const HostCall& call : recorded) {
        if (call.opcode == opcode) selected.push_back(call);
    }
    return selected;
}

size_t Host::countCalls(int32_t opcode) const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return static_cast<size_t>(std::count_if(recorded.begin(), recorded.end(),
                                             [opcode](const HostCall& call) { return call.opcode == opcode; }));
}

void Host::clearCalls() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    recorded.clear();
}

VstIntPtr Host::callback(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr, float opt) {
    // The registry comes first, because it also works for callbacks from threads the Host did not
    // call on. The thread's current Host serves null effects and those not registered yet. With
    // neither, only the version question gets an answer other than 0.
    Host* host = hostOf(effect);
    if (host == nullptr) host = callingHost;
    if (host == nullptr) return opcode == audioMasterVersion ? kVstVersion : 0;
    return host->answer(effect, opcode, index, value, ptr, opt);
}

VstIntPtr Host::answer(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr, float opt) {
    // Text and events are copied into the record now, because the plug-in's memory behind ptr need
    // not outlast the callback.
    HostCall call;
    call.opcode = opcode;
    call.index = index;
    call.value = value;
    call.opt = opt;
    call.nullEffect = effect == nullptr;
    if (opcode == audioMasterCanDo) call.text = boundedText(ptr, kMaxCanDoText);
    if (opcode == audioMasterProcessEvents && ptr != nullptr) {
        const auto* list = static_cast<const VstEvents*>(ptr);
        VstEvent* const* slots = list->events;   // numEvents slots, not the declared two
        for (int32_t i = 0; i < list->numEvents; i++) {
            const VstEvent* event = slots[i];
            // Null entries and events other than MIDI are left out, so the recorded list may be
            // shorter than numEvents.
            if (event == nullptr || event->type != kVstMidiType) continue;
            const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
            call.events.push_back(MidiEvent{midi->deltaFrames, static_cast<uint8_t>(midi->midiData[0]),
                                            static_cast<uint8_t>(midi->midiData[1]),
                                            static_cast<uint8_t>(midi->midiData[2])});
        }
    }
    // Held while the handler runs. The mutex is recursive, so a handler may read calls() or set
    // off another callback on the same thread.
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::optional<VstIntPtr> handled;
    if (config.handler) handled = config.handler(call, ptr);
    // An empty optional from the handler means it did not deal with the call, while a returned 0
    // is a real answer and is kept.
    call.answer = handled ? *handled : builtInAnswer(call, ptr);
    // Recorded once the answer is known. Calls set off from inside the handler are therefore
    // listed before the one that caused them.
    recorded.push_back(call);
    return call.answer;
}

VstIntPtr Host::builtInAnswer(const HostCall& call, void* ptr) {
    // A fixed answer wins over everything below, and nothing is then written to ptr, even for the
    // text opcodes.
    auto fixed = config.answers.find(call.opcode);
    if (fixed != config.answers.end()) return fixed->second;
    auto copyText = [ptr](const std::optional<std::string>& text) -> VstIntPtr {
        if (!text || ptr == nullptr) return 0;
        // An 80-character vendor name is cut to 64, and the zero goes to index 64, so the
        // plug-in's buffer must hold 65 bytes. With no text configured, the answer is 0 and the
        // buffer is untouched.
        const size_t length = std::min(text->size(), kMaxHostText);
        std::memcpy(ptr, text->data(), length);
        static_cast<char*>(ptr)[length] = '\0';
        return 1;
    };
    switch (call.opcode) {
    case audioMasterVersion:
        return config.version;
    case audioMasterWantMidi:
        return 1;
    case audioMasterGetTime:
        if (!config.provideTime) return 0;
        // The plug-in receives the address of this member, so it must outlive the call. Being a
        // copy, it keeps plug-in writes out of config.time. The next time request overwrites it.
        timeAnswer = config.time;
        return reinterpret_cast<VstIntPtr>(&timeAnswer);
    case audioMasterProcessEvents:
        return 1;
    case audioMasterSizeWindow:
        return 1;
    case audioMasterGetSampleRate:
        // The answer is an integer, so a fractional rate is cut: 44100.5 is reported as 44100.
        return static_cast<VstIntPtr>(config.sampleRate);
    case audioMasterGetBlockSize:
        return config.blockSize;
    case audioMasterGetVendorString:
        return copyText(config.vendor);
    case audioMasterGetProductString:
        return copyText(config.product);
    case audioMasterGetVendorVersion:
        return config.vendorVersion;
    case audioMasterCanDo: {
        auto found = config.canDo.find(call.text);
        // Texts not listed in the configuration get the configured default, not a fixed 0.
        return found != config.canDo.end() ? found->second : config.canDoDefault;
    }
    case audioMasterGetLanguage:
        return 1;
    case audioMasterBeginEdit:
    case audioMasterEndEdit:
        return 1;
    default:
        return 0;
    }
}

}   // namespace vsthost
