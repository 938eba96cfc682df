// What the usual block reads: one cache line shared by the fast audio entry (myPlugin::
// processEntry), the audio path and the host thread's life-cycle code that keeps it current.
// [host] writes call/instance/events/mono/pieceFrames while no block runs; [audio] owns
// left/right/audioWork; attention is written by any thread (relaxed atomics, read once per
// block). Makes no DSSI call.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/W6_Plugin_Base.h"
#include "plugin/W6_Synth.h"

// The wrapper's bits of W6_Plugin_Base::attention, set by host threads.
constexpr uint32_t W6_ATTENTION_REQUEST = W6_ATTENTION_PLUGIN;    // a program or state request posted
constexpr uint32_t W6_ATTENTION_GUI = W6_ATTENTION_PLUGIN << 1;   // the editor's channel brought MIDI
// Bits of W6_BlockHot::audioWork, the audio thread's own.
// Apart from the attention bits: a block reads both as one.
constexpr uint32_t W6_AUDIO_EVENTS = 1u << 24;   // MIDI is queued
constexpr uint32_t W6_AUDIO_HELD = 1u << 25;     // a request or MIDI program change waits for the library lock

// What the usual block (no events, no changes, the host's channels as before) reads: one
// cache line, so that a host playing many instances keeps the synths' own data in cache.
struct alignas(64) W6_BlockHot {
    // The instance's W6_ATTENTION_* bits (W6_Plugin_Base::attention points here).
    std::atomic<uint32_t> attention;
    // run_synth while a block may go straight to it (activated, scratch made, no audio
    // inputs, one or two outputs, a synth in this process); null sends every block down the
    // full path. From W6_Synth::fastRun.
    W6_SynthRunCall call;
    void* instance;
    // What the first two outputs were last connected to: set with every connection of the
    // scratch ports, which each new instance and each new scratch buffer get.
    float* left;
    float* right;
    uint32_t pieceFrames;   // the longest synth call: the announced block size, within bounds
    uint32_t audioWork;     // W6_AUDIO_* bits
    bool mono;              // one output, heard in both channels
    // The event list the synth's MIDI queue fills in place for call.
    snd_seq_event* events;
};
static_assert(sizeof(W6_BlockHot) == 64, "the usual block reads one cache line");
