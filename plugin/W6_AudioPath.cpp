#include "plugin/W6_AudioPath.h"

#include <cstring>

#include "plugin/myPlugin.h"

namespace {

void clearChannel(float* channel, uint32_t frames) {
    if (channel != nullptr) memset(channel, 0, frames * sizeof(float));
}

}   // namespace

// One synth call into the host's channels (or stand-ins), with the events already queued.
void W6_AudioPath::runPiece(float* left, float* right, uint32_t frames) {
    if (left == nullptr) left = instance.scratchChannel(W6_SCRATCH_LEFT);
    if (right == nullptr) right = instance.scratchChannel(W6_SCRATCH_RIGHT);
    // Hosts hand the same channels block after block: the synth keeps its connections.
    if (left != hot.left) {
        hot.left = left;
        synth.connectAudioOutput(0, left);
    }
    if (right != hot.right) {
        hot.right = right;
        synth.connectAudioOutput(1, right);
    }
    if (synth.numAudioInputs() > 0) clearChannel(instance.scratchChannel(W6_SCRATCH_SILENT), frames);
    synth.runPiece(frames);
    const uint32_t outputs = synth.numAudioOutputs();
    if (outputs == 0) {
        clearChannel(left, frames);
        clearChannel(right, frames);
        return;
    }
    // A mono synth is heard in both channels.
    if (outputs == 1) memcpy(right, left, frames * sizeof(float));
}

// [audio] A controller the synth maps to a control input sets it for the coming piece; the
// host learns the value as if it had set it: it becomes the parameter's, without handing it
// back to the synth at the next block, and is marked for the timer thread to tell the host.
void W6_AudioPath::applyPortChange(const W6_PortChange& change) {
    const uint32_t k = change.control;
    if (!controls.setFromController(k, change.value, controlValues, synth.numControlInputs())) return;
    const auto index = static_cast<int32_t>(k);
    if (W6_Parameter* parameter = plugin.param(index)) {
        const float normalised = W6_HostValue(parameter, controlValues[k]);
        plugin.parameterValues[index].store(normalised, std::memory_order_relaxed);
        plugin.notifiedValues[index].store(normalised, std::memory_order_relaxed);
        plugin.markForReport(index);
    }
}

// [audio] The block in the pieces the queue cuts it into: at most the scratch buffers'
// length, and a new piece wherever a program or a mapped controller acts.
void W6_AudioPath::runPieces(float* left, float* right, uint32_t frames) {
    // Pieces of the announced length, or of the stand-ins' for a null host channel.
    synth.beginBlock(frames, left != nullptr && right != nullptr ? hot.pieceFrames : instance.scratchLength());
    W6_MidiPiece piece;
    while (synth.nextPiece(piece)) {
        if (piece.program >= 0) programs.selectNow(piece.program);
        for (uint32_t c = 0; c < piece.numChanges; ++c) applyPortChange(piece.changes[c]);
        runPiece(left != nullptr ? left + piece.start : nullptr, right != nullptr ? right + piece.start : nullptr,
                 piece.frames);
    }
}

// [audio] What the audio thread itself left for the next block.
void W6_AudioPath::noteAudioWork() {
    hot.audioWork = (midi.count != 0 ? W6_AUDIO_EVENTS : 0) | (requests.held() ? W6_AUDIO_HELD : 0);
}

void W6_AudioPath::block(float** outputs, int32_t frames) {
    // A program change or a state restore since the last block, before the synth runs.
    programs.applyBlock();
    if (frames <= 0) {
        noteAudioWork();
        return;
    }
    uint32_t n = static_cast<uint32_t>(frames);
    float* left = outputs != nullptr ? outputs[0] : nullptr;
    float* right = outputs != nullptr ? outputs[1] : nullptr;
    if (!instance.canRun()) {
        // Not loaded, not resumed yet, or suspended: silence, not the host's stale buffers.
        clearChannel(left, n);
        clearChannel(right, n);
        editor.dropMidi();
        noteAudioWork();
        return;
    }
    editor.drainMidi(midi);
    // A block without events is one piece with nothing to hand out.
    if (midi.count == 0 && n <= (left != nullptr && right != nullptr ? hot.pieceFrames : instance.scratchLength()))
        runPiece(left, right, n);
    else
        runPieces(left, right, n);
    noteAudioWork();
}

void W6_AudioPath::queueList(VstEvent* const* events, int32_t count) {
    midi.queueEach(count, [events](int32_t i, int32_t& offset, uint32_t& status, uint32_t& data1, uint32_t& data2) {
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

// ---------------------------------------------------------------------------------------
// The effect record's entries

void myPlugin::onMidiEvents(VstEvent* const* events, int32_t count) {
    audio.queueList(events, count);
}

VstIntPtr myPlugin::dispatchEntry(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr,
                                  float opt) {
    if (opcode != effProcessEvents || ptr == nullptr) {
        if (opcode == effVendorSpecific && effect != nullptr && effect->object != nullptr) {
            auto* self = static_cast<myPlugin*>(static_cast<W6_Plugin_Vst*>(effect->object));
            // [host] A tool asks which configure pairs the synth refused (see W6_Configure.h).
            if (index == W6_VENDOR_CONFIGURE_REFUSAL && value >= 0 && value < W6_CONFIGURE_REFUSALS_KEPT) {
                std::lock_guard<std::mutex> state(self->stateMutex);
                return self->configure.refusal(static_cast<uint32_t>(value), static_cast<char*>(ptr),
                                               W6_CONFIGURE_REFUSAL_BYTES)
                           ? 1
                           : 0;
            }
            // [host] A tool asks how the synth's helper fared (see W6_RemoteReport.h).
            if (index == W6_VENDOR_HELPER_REPORT && ptr != nullptr)
                return self->reportHelper(*static_cast<W6_HelperReport*>(ptr));
        }
        return vstDispatcher(effect, opcode, index, value, ptr, opt);
    }
    if (effect == nullptr || effect->object == nullptr) return 0;
    auto* self = static_cast<myPlugin*>(static_cast<W6_Plugin_Vst*>(effect->object));
    const auto* list = static_cast<const VstEvents*>(ptr);
    // The list is declared with two slots but holds numEvents.
    if (list->numEvents > 0) self->audio.queueList(list->events, list->numEvents);
    return 1;
}

// [audio] Out of the usual block's way: its entry keeps fewer registers.
[[gnu::noinline]] uint32_t myPlugin::takeGuiMidi() {
    return editor.takeMidi(localSynth.midi());
}

// The synth's run_synth called straight from here rather than through W6_Synth::runPiece: the
// usual block of a synth in this process pays one cache line and one test for the seam.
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
            // call is set only for the synth in this process: its queue, at a fixed place in
            // the instance (no pointer to load, no register to keep across the GUI's drain).
            W6_MidiQueue& midi = self->localSynth.midi();
            // Notes from the GUI's keyboard go into the queue host MIDI goes into, at the
            // block's start.
            if ((work & W6_ATTENTION_GUI) != 0) work |= self->takeGuiMidi();
            if ((work & W6_AUDIO_EVENTS) != 0 && !midi.listedFor(n)) {
                vstProcessReplacing(effect, inputs, outputs, frames);
                return;
            }
            if ((work & W6_ATTENTION_PARAMETERS) != 0) self->W6_Plugin::dispatchParameterChanges();
            if ((work & W6_AUDIO_EVENTS) != 0) {
                // The list stays in place for the call.
                events = midi.count;
                midi.takeListed();
                block.audioWork = 0;
            }
        }
        try {
            block.call(block.instance, n, block.events, events);
        } catch (...) {
            return;
        }
        // A mono synth is heard in both channels.
        if (block.mono) memcpy(block.right, block.left, n * sizeof(float));
        return;
    }
    vstProcessReplacing(effect, inputs, outputs, frames);
}
