// What the benchmarks drive: one synth played directly through W6_Dssi, or wrapped by a
// copy of the module and played through its effect record, both with the same notes, and
// the workspace of module copies with their configurations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/W6_Vst2.h"
#include "host/VstHost.h"
#include "hosting/W6_Dssi.h"

namespace w6bench {

constexpr float kRate = 44100.0f;
constexpr int32_t kMaxBlockEvents = 16;
// The chord is struck again every this many frames, the same in every rig, so that
// synths whose patch decays keep sounding however long a benchmark runs.
constexpr int64_t kRestrikeFrames = 2 * 44100;

struct Note {
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

// One held chord: C major seventh at velocity 100.
constexpr Note kChordOn[] = {{0x90, 48, 100}, {0x90, 55, 100}, {0x90, 60, 100}, {0x90, 64, 100}, {0x90, 71, 100}};
constexpr Note kChordOff[] = {{0x80, 48, 0}, {0x80, 55, 0}, {0x80, 60, 0}, {0x80, 64, 0}, {0x80, 71, 0}};
constexpr int32_t kChordNotes = static_cast<int32_t>(sizeof kChordOn / sizeof kChordOn[0]);

// Block b's value of a parameter the host moves: a new one every block, and no period that
// a thread looking now and then could fall in step with (callgrind runs threads in turns of
// a fixed length, and a value that alternated would look unchanged at every turn).
inline float movingValue(int64_t b) {
    double turn = static_cast<double>(b) * 0.6180339887498949;
    return 0.25f + 0.5f * static_cast<float>(turn - static_cast<double>(static_cast<int64_t>(turn)));
}

// Paths fixed at build time.
const char* modulePath();
std::string nullSynthPath(int parameters);
// A Debian synth by library file name, e.g. "hexter.so" under /usr/lib/dssi.
std::string dssiPath(const std::string& library);
const char* nativeAmsynthPath();
bool fileExists(const std::string& path);

// What a DSSI host does to look at a library: dlopen, describe, instantiate descriptor 0
// at kRate, (with `programs`, list its programs as the wrapper does: at most
// W6_MAX_PROGRAMS), clean up, dlclose. It binds every symbol at once, as DSSI's own host
// and the LADSPA SDK's load plug-ins (RTLD_NOW; the module does so too, so that nothing is
// resolved on the audio thread); `lazy` binds lazily instead. False when any step fails.
bool directScan(const std::string& library, bool programs = false, bool lazy = false);

// A host callback that answers the version and nothing else, and allocates nothing.
VstIntPtr scanningHost(AEffect*, int32_t opcode, int32_t, VstIntPtr, void*, float);

// What a VST host does to look at a module: dlopen, VSTPluginMain, effOpen, effClose,
// dlclose. False when any step fails or the instance has no parameters.
bool wrappedScan(const std::string& module);

// dlopen and dlclose of a library that does nothing: what mapping one more shared object
// costs at the least.
bool bareLoad(const std::string& library);
// The module that does only what any wrapper must at a scan (bench/w6bench_floor.cpp).
std::string floorModulePath();
// The same, with the checks and answers that keep a host's scan safe and right.
std::string safeFloorModulePath();
std::string keepingFloorModulePath();
std::string emptyLibraryPath();

// The Debian DSSI synths a scan goes through (amsynth apart: its program listing loads
// banks and has a case of its own; fluidsynth-dssi apart: its shared engine does not
// survive its last instance, so the module never instantiates it). Only those installed.
std::vector<std::string> scannedSynths();

// A temporary directory with one real copy of the module per wrapped library (the loader
// shares one image between links to one file, and each copy reads its own .cfg). Removed
// at exit.
class Workspace {
public:
    static Workspace& get();
    // The module copy (of `source`: ours by default) that wraps descriptor index of
    // library; made on first use. Empty when the copy cannot be written.
    std::string wrap(const std::string& library, int index = 0, const std::string& source = modulePath());
    // A copy of the synth library in a folder of its own, with (withGui) or without a copy
    // of its GUI folder beside it: the same code, once as a synth with a GUI and once as
    // one without. Empty when it cannot be written.
    std::string synthCopy(const std::string& library, bool withGui);
    const std::string& directory() const { return dir; }
    ~Workspace();

private:
    Workspace();
    std::string dir;
    int copies = 0;
    std::vector<std::pair<std::string, std::string>> made;   // library, module copy
};

// A VstEvents list with fixed room: building it allocates nothing.
class BlockEvents {
public:
    void clear() { list.numEvents = 0; }
    void add(int32_t deltaFrames, const Note& note);
    VstEvents* get() { return reinterpret_cast<VstEvents*>(&list); }
    int32_t size() const { return list.numEvents; }
    const VstMidiEvent& at(int32_t i) const { return records[i]; }

private:
    struct List {
        int32_t numEvents = 0;
        VstIntPtr reserved = 0;
        VstEvent* events[kMaxBlockEvents] = {};
    } list;
    VstMidiEvent records[kMaxBlockEvents] = {};
};

// The events of the next block for a rig that has rendered `rendered` frames: the chord
// at the start, then an off and on again every kRestrikeFrames.
void chordEvents(int64_t rendered, int32_t frames, BlockEvents& events);

// A rig renders blocks of a fixed size into two channels of its own.
class Rig {
public:
    virtual ~Rig() = default;
    virtual bool ready() const = 0;
    virtual const std::string& error() const = 0;
    // Hands the events over, then renders one block of `frames`.
    virtual void block(BlockEvents& events, int32_t frames) = 0;
    float* left() { return channels[0].data(); }
    float* right() { return channels[1].data(); }
    // Renders the chord for `blocks` blocks, keeping the re-strike schedule.
    void play(int64_t blocks, int32_t frames);
    int64_t rendered = 0;

protected:
    void sizeChannels(int32_t frames);
    std::vector<float> channels[2];
    BlockEvents scheduled;
};

// The synth hosted directly: load, select, instantiate at kRate, connect once, activate,
// the first program and then the port defaults (what the wrapper also ends up playing).
class DirectRig : public Rig {
public:
    DirectRig(const std::string& library, int index, int32_t frames);
    ~DirectRig() override;
    bool ready() const override { return ok; }
    const std::string& error() const override { return message; }
    void block(BlockEvents& events, int32_t frames) override;
    W6_Dssi& synth() { return *dssi; }
    // A mono synth heard in both channels, as a host plays it on a stereo track: its one
    // output copied into the right channel after each block.
    void copyMonoToRight(bool copy) { monoCopy = copy; }
    // Writes control input k (no-op past the list), as the wrapper's parameter k would.
    void setControl(uint32_t k, float value) {
        if (k < controls.size()) controls[k] = value;
    }

private:
    std::unique_ptr<W6_Dssi> dssi;
    std::vector<float> controls;
    std::vector<float> controlOutputs;
    std::vector<float> scratch;
    bool monoCopy = false;
    bool ok = false;
    std::string message;
};

// A VST2 module through host/: created, rate and block size set, opened, resumed, then
// driven through effProcessEvents and processReplacing on the rig's channels.
class VstRig : public Rig {
public:
    VstRig(const std::string& module, int32_t frames);
    ~VstRig() override;
    bool ready() const override { return effect != nullptr; }
    const std::string& error() const override { return message; }
    void block(BlockEvents& events, int32_t frames) override;
    AEffect* plugin() const { return effect; }
    vsthost::Host& host() { return *vst; }

private:
    std::unique_ptr<vsthost::Host> vst;
    AEffect* effect = nullptr;
    float* outputs[2] = {};
    float* inputs[2] = {};
    std::string message;
};

// The synth's own GUI open on a VstRig, as a host with an editor open has it: effEditOpen
// (no parent window: the GUI's own window is the editor), then effEditIdle every 10 ms from
// a thread of its own, as a host's editor thread calls it beside the audio thread. The GUI
// is given a few seconds to start and take its state before anything is measured. Closed
// (effEditClose) when it goes; the GUI itself ends with the instance.
class OpenEditor {
public:
    explicit OpenEditor(VstRig& rig);
    ~OpenEditor();
    OpenEditor(const OpenEditor&) = delete;
    OpenEditor& operator=(const OpenEditor&) = delete;
    // The editor opened and a GUI process runs; error() says what failed otherwise.
    bool ready() const { return ok; }
    const std::string& error() const { return message; }
    // A GUI process (a child of this one) runs now.
    static bool guiRunning();
    // An X display is named: without one the module opens no editor.
    static bool displayNamed();

private:
    AEffect* effect;
    std::atomic<bool> stop{false};
    std::thread idler;
    bool opened = false;
    bool ok = false;
    std::string message;
};

}   // namespace w6bench
