/*
 * Loads, wraps and plays synth libraries so that their costs can be compared. The scan functions
 * open a library, create one instance, release it and close the library. The workspace writes
 * module copies with a .cfg beside each, and both rigs render the same chord schedule: play()
 * works out a block's events from the running frame count, then calls the rig's own block(). Rig
 * constructors do all loading and connecting and leave a message instead of throwing when a synth
 * or module cannot be set up, so ready() has to be checked before playing. An OpenEditor borrows
 * the effect of a VstRig, which must outlive it.
 */
#include "bench/W6_BenchRig.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace w6bench {

namespace fs = std::filesystem;

const char* modulePath() {
    return W6BENCH_MODULE;
}

std::string nullSynthPath(int parameters) {
    return std::string(W6BENCH_NULL_DIR) + "/w6bench_null_" + std::to_string(parameters) + ".so";
}

std::string dssiPath(const std::string& library) {
    return "/usr/lib/dssi/" + library;
}

const char* nativeAmsynthPath() {
    return "/usr/lib/vst/amsynth_vst.so";
}

// Follows symbolic links, so a link to a regular file counts, while a directory or a dangling link
// does not.
bool fileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The loader counts references, so a real load and unload is timed only while nothing else holds
// the library open.
bool directScan(const std::string& library, bool programs, bool lazy) {
    void* handle = dlopen(library.c_str(), lazy ? RTLD_LAZY : RTLD_NOW);
    if (handle == nullptr) return false;
    auto describe = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(handle, "dssi_descriptor"));
    const DSSI_Descriptor* descriptor = describe != nullptr ? describe(0) : nullptr;
    const LADSPA_Descriptor* plugin = descriptor != nullptr ? descriptor->LADSPA_Plugin : nullptr;
    bool ok = false;
    if (plugin != nullptr && plugin->instantiate != nullptr) {
        LADSPA_Handle instance = plugin->instantiate(plugin, static_cast<unsigned long>(kRate));
        ok = instance != nullptr;
        // Listing ends at the first null program or at the limit, whichever comes first; the
        // descriptions themselves are discarded.
        if (ok && programs && descriptor->get_program != nullptr)
            for (unsigned long p = 0; p < W6_MAX_PROGRAMS && descriptor->get_program(instance, p) != nullptr; ++p) {
            }
        // Must precede dlclose, since the cleanup code lives in the library.
        if (ok && plugin->cleanup != nullptr) plugin->cleanup(instance);
    }
    dlclose(handle);
    return ok;
}

VstIntPtr scanningHost(AEffect*, int32_t opcode, int32_t, VstIntPtr, void*, float) {
    return opcode == audioMasterVersion ? kVstVersion : 0;
}

bool wrappedScan(const std::string& module) {
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    auto entry = reinterpret_cast<vsthost::EntryProc>(dlsym(handle, "VSTPluginMain"));
    AEffect* effect = entry != nullptr ? entry(scanningHost) : nullptr;
    // Read before effClose, after which a VST2 plug-in may have freed its effect record.
    bool ok = effect != nullptr && effect->numParams > 0;
    if (effect != nullptr) {
        effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
        effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    }
    dlclose(handle);
    return ok;
}

bool bareLoad(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::string emptyLibraryPath() {
    return W6BENCH_EMPTY_LIBRARY;
}

std::string floorModulePath() {
    return W6BENCH_FLOOR_MODULE;
}

std::string safeFloorModulePath() {
    return W6BENCH_SAFE_FLOOR_MODULE;
}

std::string keepingFloorModulePath() {
    return W6BENCH_KEEPING_FLOOR_MODULE;
}

// Keeps the order of the list; the result is empty when none is installed, which callers have to
// handle.
std::vector<std::string> scannedSynths() {
    std::vector<std::string> found;
    for (const char* path :
         {"/usr/lib/dssi/hexter.so", "/usr/lib/dssi/whysynth.so", "/usr/lib/dssi/wsynth-dssi.so",
          "/usr/lib/dssi/xsynth-dssi.so", "/usr/lib/dssi/Kars-dssi.so", "/usr/lib/dssi/Nekobi-dssi.so",
          "/usr/lib/x86_64-linux-gnu/dssi/karplong.so", "/usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so",
          "/usr/lib/x86_64-linux-gnu/dssi/trivial_synth.so", "/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so"})
        if (fileExists(path)) found.emplace_back(path);
    return found;
}

Workspace& Workspace::get() {
    static Workspace workspace;
    return workspace;
}

// mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator. On
// failure dir stays empty, and wrap() and synthCopy() then return an empty path.
Workspace::Workspace() {
    std::string pattern = (fs::temp_directory_path() / "w6bench-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) != nullptr) dir = buffer.data();
}

Workspace::~Workspace() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
}

// The key joins all three inputs: source /m.so, library /s.so and index 0 give "/m.so>/s.so:0".
// One library wrapped by two different modules therefore gets two copies. A failure is not
// remembered, so the next call tries again under a new number.
std::string Workspace::wrap(const std::string& library, int index, const std::string& source) {
    std::string key = source + ">" + library + ":" + std::to_string(index);
    for (const auto& entry : made)
        if (entry.first == key) return entry.second;
    if (dir.empty()) return {};
    fs::path module = fs::path(dir) / ("wrapped" + std::to_string(copies++) + ".so");
    std::error_code failed;
    fs::copy_file(source, module, fs::copy_options::overwrite_existing, failed);
    if (failed) return {};
    // The configuration takes the copy's name: wrapped3.so is paired with wrapped3.cfg.
    fs::path cfg = module;
    cfg.replace_extension(".cfg");
    std::ofstream out(cfg, std::ios::binary);
    out << "filename \"" << library << "\"\nindex " << index << "\n";
    // Closing flushes the text, so a write that fails late shows in the stream state tested next.
    // Only a complete pair is recorded in made.
    out.close();
    if (!out) return {};
    made.emplace_back(key, module.string());
    return module.string();
}

std::string Workspace::synthCopy(const std::string& library, bool withGui) {
    if (dir.empty()) return {};
    // Folder names of one length, so that the two copies differ in nothing but the GUI.
    char name[16];
    snprintf(name, sizeof name, "%s%04d", withGui ? "gui" : "raw", copies++ % 10000);
    fs::path source(library);
    fs::path folder = fs::path(dir) / name;
    std::string copy = (folder / source.filename()).string();
    // The copying is done by a child, so that this process's allocator is left as it was
    // and what is counted after it compares alike with and without a GUI.
    pid_t child = fork();
    if (child < 0) return {};
    if (child == 0) {
        // Each step runs only while the ones before it succeeded, and the exit status carries the
        // outcome to the parent.
        std::error_code failed;
        fs::create_directory(folder, failed);
        if (!failed) fs::copy_file(source, copy, failed);
        // A DSSI GUI lives in the folder named after the library, beside it.
        if (!failed && withGui)
            fs::copy(source.parent_path() / source.stem(), folder / source.stem(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, failed);
        // _exit skips static destructors. A normal exit would run the Workspace destructor in the
        // child and delete the directory the parent still uses.
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return copy;
}

// Events past the fixed room are dropped silently. A re-strike needs ten, five offs and five ons,
// which fits in sixteen.
void BlockEvents::add(int32_t deltaFrames, const Note& note) {
    if (list.numEvents >= kMaxBlockEvents) return;
    VstMidiEvent& record = records[list.numEvents];
    // clear() resets only the count, so a reused record still holds the previous block's event
    // until it is wiped here.
    record = VstMidiEvent{};
    record.type = kVstMidiType;
    record.byteSize = sizeof(VstMidiEvent);
    record.deltaFrames = deltaFrames;
    record.midiData[0] = static_cast<char>(note.status);
    record.midiData[1] = static_cast<char>(note.data1);
    record.midiData[2] = static_cast<char>(note.data2);
    // The list points into this object's own records, so it is valid only while the object stays
    // alive and in place.
    list.events[list.numEvents++] = reinterpret_cast<VstEvent*>(&record);
}

// Rounds the position up to the next multiple of 88200. At 88192 with 64 frames the next strike is
// 88200, so the offset is 8; at 64 it lies beyond the block and the list stays empty. At most one
// strike is placed per block.
void chordEvents(int64_t rendered, int32_t frames, BlockEvents& events) {
    events.clear();
    // The first frame of this block that lies on the schedule, if any.
    int64_t next = (rendered + kRestrikeFrames - 1) / kRestrikeFrames * kRestrikeFrames;
    if (next >= rendered + frames) return;
    int32_t offset = static_cast<int32_t>(next - rendered);
    // Offs go ahead of the ons at the same frame, or they would end the notes just struck. At
    // frame 0 nothing sounds yet, so there are none.
    if (next > 0)
        for (const Note& note : kChordOff) events.add(offset, note);
    for (const Note& note : kChordOn) events.add(offset, note);
}

// Both rigs hand out the addresses of these buffers afterwards, so resizing them later could leave
// a synth writing to freed memory.
void Rig::sizeChannels(int32_t frames) {
    for (auto& channel : channels) channel.assign(static_cast<size_t>(frames), 0.0f);
}

// The count advances after the block, so an overriding block() still sees the frame its block
// starts at. It carries over between calls; frames must not exceed the size the rig was built
// with.
void Rig::play(int64_t blocks, int32_t frames) {
    for (int64_t b = 0; b < blocks; ++b) {
        chordEvents(rendered, frames, scheduled);
        block(scheduled, frames);
        rendered += frames;
    }
}

DirectRig::DirectRig(const std::string& library, int index, int32_t frames) : dssi(std::make_unique<W6_Dssi>()) {
    sizeChannels(frames);
    if (!dssi->load(library.c_str())) {
        message = "cannot load " + library;
        return;
    }
    if (!dssi->selectDescriptor(static_cast<uint32_t>(index))) {
        message = "no descriptor " + std::to_string(index) + " in " + library;
        return;
    }
    dssi->readPorts();
    dssi->instantiate(static_cast<uint32_t>(kRate));
    if (!dssi->instantiated) {
        message = "cannot instantiate " + library;
        return;
    }
    // Sized before any address is taken. setControl() later writes elements in place, which keeps
    // the port connections valid.
    controls.assign(dssi->numControlInputs, 0.0f);
    controlOutputs.assign(dssi->numControlOutputs + 1, 0.0f);
    // The first slice of frames is silence shared by all audio inputs. Outputs from the third on
    // get slices of their own: with no inputs and four outputs there are five slices, and outputs
    // 2 and 3 use slices 3 and 4.
    scratch.assign(static_cast<size_t>(frames) * (dssi->numAudioInputs + dssi->numAudioOutputs + 1), 0.0f);
    for (uint32_t k = 0; k < dssi->numControlInputs; ++k) dssi->connectPort(dssi->controlInputs[k], &controls[k]);
    for (uint32_t k = 0; k < dssi->numControlOutputs; ++k)
        dssi->connectPort(dssi->controlOutputs[k], &controlOutputs[k]);
    for (uint32_t k = 0; k < dssi->numAudioInputs; ++k) dssi->connectPort(dssi->audioInputs[k], scratch.data());
    for (uint32_t k = 0; k < dssi->numAudioOutputs; ++k) {
        float* target = k < 2 ? channels[k].data() : scratch.data() + static_cast<size_t>(k + 1) * frames;
        dssi->connectPort(dssi->audioOutputs[k], target);
    }
    dssi->readPrograms();
    dssi->activate();
    if (dssi->numDssiPrograms > 0) dssi->selectProgram(dssi->dssiPrograms[0].bank, dssi->dssiPrograms[0].program);
    // The wrapper's first block writes every parameter's default over what the program
    // set: play the same patch here.
    for (uint32_t k = 0; k < dssi->numControlInputs; ++k)
        controls[k] = dssi->ports[dssi->controlInputs[k]].defaultValue;
    ok = dssi->activated;
    if (!ok) message = "cannot activate " + library;
}

// Cleanup runs code inside the library, so it comes before unloading; the connected buffers are
// members and are still alive here.
DirectRig::~DirectRig() {
    if (dssi->instantiated) dssi->cleanup();
    dssi->unload();
}

void DirectRig::block(BlockEvents& events, int32_t frames) {
    for (int32_t e = 0; e < events.size(); ++e) {
        const VstMidiEvent& record = events.at(e);
        // midiData holds plain chars, where 0x90 may read as -112; the cast restores 144.
        dssi->queueMidiEvent(record.deltaFrames, static_cast<uint8_t>(record.midiData[0]),
                             static_cast<uint8_t>(record.midiData[1]), static_cast<uint8_t>(record.midiData[2]));
    }
    dssi->runSynth(static_cast<uint32_t>(frames));
    // Without the copy, a mono synth leaves the right channel at its initial silence.
    if (monoCopy && dssi->numAudioOutputs == 1) memcpy(right(), left(), static_cast<size_t>(frames) * sizeof(float));
}

VstRig::VstRig(const std::string& module, int32_t frames) : vst(std::make_unique<vsthost::Host>()) {
    sizeChannels(frames);
    effect = vst->create(module);
    if (effect == nullptr) {
        message = vst->error().empty() ? "cannot create " + module : vst->error();
        return;
    }
    vst->setSampleRate(kRate);
    vst->setBlockSize(frames);
    vst->open();
    vst->resume();
    vst->startProcess();
    // Instruments may still look at their inputs: hand them silence.
    vst->setupBuffers(2, 2, frames);
    vst->fillInputs(0.0f);
    inputs[0] = vst->input(0);
    inputs[1] = vst->input(1);
    // Output goes straight into the rig's channels, so left() and right() show the last block
    // without another copy.
    outputs[0] = channels[0].data();
    outputs[1] = channels[1].data();
}

VstRig::~VstRig() {
    if (effect != nullptr) {
        vst->stopProcess();
        vst->suspend();
        vst->close();
    }
}

void VstRig::block(BlockEvents& events, int32_t frames) {
    // Events go first because their offsets count from the start of the block rendered next. An
    // empty list is not sent.
    if (events.size() > 0) effect->dispatcher(effect, effProcessEvents, 0, 0, events.get(), 0.0f);
    effect->processReplacing(effect, inputs, outputs, frames);
}

// The GUI needs a moment to start, ask for its state and draw it; under callgrind the
// channel's side of that runs slower too.
constexpr double kGuiSettleSeconds = 3.0;

bool OpenEditor::displayNamed() {
    const char* display = getenv("DISPLAY");
    return display != nullptr && display[0] != 0;
}

// Looks through /proc for a direct child that is not a zombie, whatever program it runs;
// grandchildren do not count.
bool OpenEditor::guiRunning() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as "self".
        if (pid <= 0 || *end != 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // A process name may itself contain spaces and parentheses, so the last one ends it: in
        // "42 (a) b) S 7" the state is S and the parent 7. A process that vanished meanwhile gives
        // empty text and is skipped.
        size_t close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size()) continue;
        // "pid (name) S ppid ...": a zombie is a GUI that has gone.
        char state = text[close + 2];
        long parent = strtol(text.c_str() + close + 4, nullptr, 10);
        if (parent == getpid() && state != 'Z') found = true;
    }
    closedir(proc);
    return found;
}

OpenEditor::OpenEditor(VstRig& rig) : effect(rig.plugin()) {
    if (effect == nullptr) {
        message = rig.error();
        return;
    }
    if (!displayNamed()) {
        message = "no display";
        return;
    }
    if (effect->dispatcher(effect, effEditOpen, 0, 0, nullptr, 0.0f) != 1) {
        message = "effEditOpen failed";
        return;
    }
    // Kept apart from ok: once opened, the editor has to be closed even if no GUI process appears.
    opened = true;
    idler = std::thread([this] {
        while (!stop.load(std::memory_order_relaxed)) {
            effect->dispatcher(effect, effEditIdle, 0, 0, nullptr, 0.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(kGuiSettleSeconds));
    ok = guiRunning();
    if (!ok) message = "the GUI did not start, or ended";
}

// The idle thread is joined before effEditClose, so no effEditIdle call can overlap the closing.
// After an early return in the constructor there is neither a thread to join nor an editor to
// close.
OpenEditor::~OpenEditor() {
    stop.store(true, std::memory_order_relaxed);
    if (idler.joinable()) idler.join();
    if (opened) effect->dispatcher(effect, effEditClose, 0, 0, nullptr, 0.0f);
}

}   // namespace w6bench
