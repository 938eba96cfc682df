// VstEvents lists with arbitrary events (any type, byte size, offset, flags and MIDI bytes;
// null entries; more events than the synth queue holds) sent to a playing instance, each
// followed by a block of any length. Every note and controller the queue takes must reach
// exactly one synth call of the block, at a frame inside that call.
#include "W6_FuzzHost.h"

namespace {

using namespace w6fuzz;

// Fixture synths that play: they record every synth call.
const int playing[] = {W6FX_MAP, W6FX_MONO, W6FX_SIX, W6FX_WIDE, W6FX_NOACT, W6FX_SILENT};

constexpr size_t kQueueCapacity = 256;   // events the DSSI host queues per block

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Modules& modules = Modules::get();
    const int copy = playing[in.ConsumeIntegralInRange<size_t>(0, std::size(playing) - 1)];
    vsthost::Host& host = modules.host(copy);
    AEffect* effect = modules.instantiate(copy);
    host.setSampleRate(48000.0f);
    const int32_t announced = in.ConsumeIntegralInRange<int32_t>(1, 2048);
    host.setBlockSize(announced);
    host.open();
    host.resume();

    size_t expected = 0;
    bool resumed = true;
    for (int round = 0; round < 24 && in.remaining_bytes() > 0; ++round) {
        const int what = in.ConsumeIntegralInRange<int>(0, 9);
        if (what == 0) {
            // Suspend and resume drop whatever was queued.
            host.suspend();
            if (in.ConsumeBool()) {
                host.resume();
                resumed = true;
            } else {
                resumed = false;
            }
            expected = 0;
            continue;
        }
        if (what <= 5) {
            Events list;
            list.decode(in, 320);
            if (host.dispatch(effProcessEvents, 0, 0, list.list()) != 1) finding("effProcessEvents refused a list");
            expected = std::min(kQueueCapacity, expected + list.queuedCount());
            continue;
        }
        const int32_t frames = in.ConsumeBool() ? announced : in.ConsumeIntegralInRange<int32_t>(1, kMaxFrames);
        modules.resetLog();
        Audio audio(frames);
        audio.run(effect);
        audio.checkFinite();
        W6fx_Log& log = modules.log();
        modules.checkLog(false);
        if (!resumed) {
            if (log.runSynthCount != 0) finding("a suspended instance was run");
            for (int32_t i = 0; i < frames; ++i)
                if (audio.output(0)[i] != 0.0f || audio.output(1)[i] != 0.0f) finding("stale output while suspended");
            continue;
        }
        // Calls cover the block exactly, and every queued event lands in one of them.
        uint64_t covered = 0;
        size_t delivered = 0;
        for (uint32_t c = 0; c < log.numCalls; ++c) {
            covered += log.calls[c].sampleCount;
            delivered += log.calls[c].numEvents;
        }
        const std::string detail = "synth " + std::to_string(copy) + ", block of " + std::to_string(frames) +
                                   " announced " + std::to_string(announced) + ": " + std::to_string(log.numCalls) +
                                   " calls, " + std::to_string(covered) + " frames, " + std::to_string(delivered) +
                                   " of " + std::to_string(expected) + " events";
        if (log.numCalls != log.runSynthCount) finding("more synth calls than the log holds", detail.c_str());
        if (covered != static_cast<uint64_t>(frames)) finding("synth calls do not cover the block", detail.c_str());
        if (delivered != expected) finding("queued events lost or repeated", detail.c_str());
        expected = 0;
    }
    host.close();
    host.clearCalls();
    modules.checkLog(true);
    return 0;
}
