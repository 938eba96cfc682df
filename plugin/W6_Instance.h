// The synth instance's life: the set-up instance that lists the programs at effOpen (kept,
// parked, for the first resume when the rates agree), the first resume's instance, a new one
// when a host resumes at another rate, the scratch buffers and every port connection, and
// what the usual block reads of it (W6_BlockHot). Owns the scratch buffers, the rates and the
// resume flags. [host] only, while no block can run (the caller holds the wrapper's state
// mutex from resume to suspend); [audio] reads the scratch channels. Makes DSSI's
// instantiation-class calls (instantiate, activate, deactivate, cleanup; under the library
// lock) and connect_port (audio class, while no block runs) through W6_Synth.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/W6_Plugin.h"
#include "plugin/W6_BlockHot.h"
#include "plugin/W6_Configure.h"
#include "plugin/W6_Controls.h"
#include "plugin/W6_LibraryLock.h"
#include "plugin/W6_Synth.h"

// Rate of the instance that set-up makes to read the programs until a host names one in the
// process (then that one); also the rate used when a host resumes without ever naming one.
constexpr uint32_t W6_DSSI_SETUP_RATE = 44100;

// Sample rates an instance is made at; anything else a host names (or NaN, or infinity)
// is refused and the previous rate kept: synths size buffers by the rate.
constexpr float W6_RATE_MIN = 1000.0f;
constexpr float W6_RATE_MAX = 768000.0f;

// Frames of the scratch buffers (silent input, outputs past the first two): at least the
// announced block size within these bounds; longer host blocks are rendered in pieces.
constexpr uint32_t W6_PIECE_MIN_FRAMES = 256;
constexpr uint32_t W6_PIECE_MAX_FRAMES = 8192;
constexpr uint32_t W6_PIECE_DEFAULT_FRAMES = 1024;

// Channels of the scratch buffer before the extra outputs: the silent input and the
// stand-ins for a left and a right host channel that came as null.
constexpr uint32_t W6_SCRATCH_SILENT = 0;
constexpr uint32_t W6_SCRATCH_LEFT = 1;
constexpr uint32_t W6_SCRATCH_RIGHT = 2;
constexpr uint32_t W6_SCRATCH_FIXED = 3;

class W6_Instance {
public:
    W6_Instance(W6_Plugin& plugin, W6_Synth& synth, W6_Controls& controls, W6_Configure& configure,
                W6_LibraryLock& lock, W6_BlockHot& hot, float* controlValues, float* controlOutputs)
        : plugin(plugin),
          synth(synth),
          controls(controls),
          configure(configure),
          lock(lock),
          hot(hot),
          controlValues(controlValues),
          controlOutputs(controlOutputs),
          scratch(nullptr),
          scratchFrames(0),
          scratchChannels(0),
          resizePending(false),
          adoptPending(false),
          listPending(false),
          isRunning(false),
          parkedRate(0),
          instanceRate(0),
          namedRate(0) {}
    ~W6_Instance();
    W6_Instance(const W6_Instance&) = delete;
    W6_Instance& operator=(const W6_Instance&) = delete;

    // [host] At effOpen: the configure pairs of the .cfg kept, and an instance to read the
    // programs (parked for the first resume when it can play) for a synth that lists any, or
    // for every synth with alwaysInstantiate (one in a helper, whose faults then name the copy).
    void setUp(const W6_Config& config, bool alwaysInstantiate);
    // [host] The first resume's instance, every control input at its port's default.
    void firstResume();
    // [host] At a resume: an instance at the host's rate when it changed while suspended.
    void renew();
    // [host] At a resume: buffers of the announced size, the queue emptied, the instance
    // active and playing the current program (tableIndex; -1 none).
    void activate(int32_t tableIndex);
    // [host] The first resume's program stands where the host set nothing (see adoptProgram).
    void adoptOrKeep(const float* carried, uint32_t count);
    // [host] At suspend: the instance inactive.
    void deactivate();
    // [host] At effClose: the instance cleaned up and the library closed.
    void end();
    // [host] The rate a host named (kept only when an instance can be made at it).
    void noteRate(float rate);
    // [host] The announced block size changed: buffers now while suspended, else at resume.
    void blockSizeChanged();
    // [host] While no block can run: whether blocks may go straight to the synth.
    void refreshBlockHot();

    // [host] Between resume and suspend; under the wrapper's state mutex.
    bool running() const { return isRunning; }
    const bool& runningFlag() const { return isRunning; }
    void setRunning(bool on) { isRunning = on; }

    // [audio] The synth can run a block (instantiated, active, buffers made).
    bool canRun() const { return scratch != nullptr && synth.activated() && synth.instantiated(); }
    // [audio] Scratch channel channel, null when there is none.
    float* scratchChannel(uint32_t channel) const {
        if (scratch == nullptr || channel >= scratchChannels) return nullptr;
        return scratch + static_cast<size_t>(channel) * scratchFrames;
    }
    uint32_t scratchLength() const { return scratchFrames; }

private:
    void makeInstance(uint32_t rate);
    void connectControlPorts();
    void sizeBuffers(bool connectAlways = false);
    void connectScratchPorts();
    bool adoptProgram();
    uint32_t wantedRate() const;

    W6_Plugin& plugin;
    W6_Synth& synth;
    W6_Controls& controls;
    W6_Configure& configure;
    W6_LibraryLock& lock;
    W6_BlockHot& hot;
    float* controlValues;
    float* controlOutputs;
    // Scratch channels: 0 the silent input, then outputs past the first two, then two
    // stand-ins for null host channels. Sized at the first resume and on block-size
    // changes, never on the audio path.
    float* scratch;
    uint32_t scratchFrames;
    uint32_t scratchChannels;
    bool resizePending;
    // Set by the first resume until its program has been selected (see adoptProgram).
    bool adoptPending;
    // The programs wait for the first instance: set-up made none, which would have started an
    // engine shared by all instances at a rate the host may not play at.
    bool listPending;
    bool isRunning;
    // The rate the set-up instance was made at while it is parked for the first resume; 0
    // once that resume took it or made another.
    uint32_t parkedRate;
    // The rate of the live instance (0: none yet), and the last rate a host named that an
    // instance can be made at (0: none).
    uint32_t instanceRate;
    std::atomic<uint32_t> namedRate;
};
