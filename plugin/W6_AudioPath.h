// The audio path: the block (a request first, then the synth in one call or in the pieces
// its MIDI cuts it into, a mono synth heard in both channels, silence while it cannot run),
// the host's MIDI into the synth's queue, and the record's two fast entries (myPlugin::
// processEntry and dispatchEntry, in W6_AudioPath.cpp: the usual block goes straight to the
// synth's run_synth, reading one cache line). Owns nothing but its links. [audio] only:
// nothing allocated, locked (the library lock is only tried, in W6_Programs) or logged.
// Makes DSSI's audio-class calls through W6_Synth: connect_port when the host's channels
// change, run_synth / run_multiple_synths, and select_program through W6_Programs.
#pragma once

#include <cstdint>

#include "framework/W6_Plugin.h"
#include "plugin/W6_BlockHot.h"
#include "plugin/W6_Controls.h"
#include "plugin/W6_Editor.h"
#include "plugin/W6_Instance.h"
#include "plugin/W6_Programs.h"
#include "plugin/W6_Requests.h"
#include "plugin/W6_Synth.h"

class W6_AudioPath {
public:
    // midi: the synth's queue (W6_Synth::midi), which the fast entry reads too.
    W6_AudioPath(W6_Plugin& plugin, W6_Synth& synth, W6_Controls& controls, const W6_Instance& instance,
                 W6_Programs& programs, const W6_Requests& requests, W6_Editor& editor, W6_BlockHot& hot,
                 float* controlValues)
        : midi(synth.midi()),
          plugin(plugin),
          synth(synth),
          controls(controls),
          instance(instance),
          programs(programs),
          requests(requests),
          editor(editor),
          hot(hot),
          controlValues(controlValues) {}

    // [audio] Runs the synth into the host's two channels (silence when it cannot run).
    void block(float** outputs, int32_t frames);
    // [audio] One MIDI message for the next block; the queue takes the bytes apart, once.
    void queue(int32_t offset, int32_t status, int32_t data1, int32_t data2) {
        midi.queue(offset, static_cast<uint32_t>(status), static_cast<uint32_t>(data1), static_cast<uint32_t>(data2));
        hot.audioWork |= W6_AUDIO_EVENTS;
    }
    // [audio] An effProcessEvents list (defined beside the fast entry, which inlines it).
    void queueList(VstEvent* const* events, int32_t count);

    // The synth's MIDI queue; the fast entry reads it for a block of notes in order.
    W6_MidiQueue& midi;

private:
    void runPiece(float* left, float* right, uint32_t frames);
    void runPieces(float* left, float* right, uint32_t frames);
    void applyPortChange(const W6_PortChange& change);
    void noteAudioWork();

    W6_Plugin& plugin;
    W6_Synth& synth;
    W6_Controls& controls;
    const W6_Instance& instance;
    W6_Programs& programs;
    const W6_Requests& requests;
    W6_Editor& editor;
    W6_BlockHot& hot;
    float* controlValues;
};
