// What a program change or a state restore does to the synth and the host's values: posted
// by a host thread through the request mailbox (W6_Requests) and applied by the audio thread
// at the start of its next block, or at once while no block can run; a MIDI program change
// selected between two synth calls; the values the synth ends up with published to the host
// and the GUI. Owns nothing but its links: the requests' state is W6_Requests'. [host] posts
// (under the wrapper's state mutex), [audio] applies. Makes DSSI's select_program (audio
// class) under the library lock: the audio thread only tries it, and holds the work for the
// next block when another instance's set-up has it.
#pragma once

#include <cstdint>

#include "framework/W6_Plugin.h"
#include "plugin/W6_BlockHot.h"
#include "plugin/W6_Controls.h"
#include "plugin/W6_Editor.h"
#include "plugin/W6_Instance.h"
#include "plugin/W6_LibraryLock.h"
#include "plugin/W6_Requests.h"
#include "plugin/W6_Synth.h"

class W6_Programs {
public:
    W6_Programs(W6_Plugin& plugin, W6_Synth& synth, const W6_Controls& controls, W6_Requests& requests,
                W6_Editor& editor, const W6_Instance& instance, W6_LibraryLock& lock, W6_BlockHot& hot,
                float* controlValues)
        : plugin(plugin),
          synth(synth),
          controls(controls),
          requests(requests),
          editor(editor),
          instance(instance),
          lock(lock),
          hot(hot),
          controlValues(controlValues) {}

    // [host] The host's request slot, emptied.
    W6_StateRequest& hostSlot() { return requests.hostSlot(plugin.parameterValues, plugin.parameterCount()); }
    // [host] Under the state mutex. While resumed a block may be running: select_program and
    // the control values are the audio thread's, so the request waits for its next block.
    // Else nothing runs and it is applied here, and the host told by the caller.
    void post(W6_StateRequest& request);
    // [host] A restored chunk's values are the host's at once (effGetParameter,
    // effGetChunk); the block that takes the request gives them to the synth after the program.
    void showValues(W6_StateRequest& request);
    // [host] At suspend (no block runs now): a request the audio thread did not take.
    void applyUntaken();
    // [audio] The block's request and a held MIDI program change, when the library lock is
    // free; else they wait for the next block (a newer request replaces this one).
    void applyBlock();
    // [audio] A MIDI program change between synth calls: table entry tableIndex (ignored
    // past the table) selected, its values the parameters' and reported once, and it the
    // current program.
    void selectNow(int32_t tableIndex);

private:
    void apply(const W6_StateRequest& request);
    void selectEntry(int32_t tableIndex);
    void selectHeld(int32_t tableIndex);
    void publish(const W6_StateRequest* request);

    W6_Plugin& plugin;
    W6_Synth& synth;
    const W6_Controls& controls;
    W6_Requests& requests;
    W6_Editor& editor;
    const W6_Instance& instance;
    W6_LibraryLock& lock;
    W6_BlockHot& hot;
    float* controlValues;
};
