// VstEvents lists with arbitrary events (any type, byte size, offset, flags and MIDI bytes;
// null entries; more events than the synth queue holds; every MIDI kind, bank and program
// changes, the controllers a synth maps to its ports, NRPN selections and data entry) sent
// to a playing instance, each followed by a block of any length. A reference model of the
// queue says how many events the synth must get in the block, and how many of them end
// notes; the synth calls must cover the block, and the fixture synths flag every event out
// of order, past its call or of a kind DSSI forbids a host to send.
#include <dlfcn.h>

#include <algorithm>

#include <alsa/seq_event.h>

#include "W6_EventsLog.h"
#include "W6_FuzzHost.h"

namespace {

using namespace w6fuzz;

// Fixture synths that play: they record every synth call.
const int playing[] = {W6FX_MAP, W6FX_MONO, W6FX_SIX, W6FX_WIDE, W6FX_NOACT, W6FX_SILENT};
// Stands for the events fixture synth among the choices.
constexpr int kEventsSynth = -1;

constexpr size_t kQueueCapacity = 256;   // messages the DSSI host queues per block

// One message as the queue takes it: bytes cut the way the module cuts them.
struct Message {
    int64_t frame;
    size_t order;
    uint8_t status, data1, data2;
};

uint8_t dataByte(char byte) {
    const auto value = static_cast<uint8_t>(byte);
    return value > 127 ? 127 : value;
}

enum Rank { KEEP, URGENT, CONTROL, NOTE };

Rank rankOf(const Message& m) {
    const int kind = m.status & 0xF0;
    if (kind == 0x80 || (kind == 0x90 && m.data2 == 0)) return URGENT;
    if (kind == 0x90) return NOTE;
    if (kind == 0xC0) return KEEP;
    if (kind == 0xB0 && (m.data1 == 0 || m.data1 == 32)) return KEEP;
    if (kind == 0xB0 && (m.data1 == 120 || m.data1 >= 123)) return URGENT;
    return CONTROL;
}

// What the block must deliver: the queue's contents after its priority rule, walked in
// frame order with the running bank and NRPN state.
class Model {
public:
    explicit Model(bool mapsControllers) : maps(mapsControllers) {}

    void take(const VstEvents* list) {
        VstEvent* const* slots = list->events;
        for (int32_t i = 0; i < list->numEvents; ++i) {
            const VstEvent* e = slots[i];
            if (e == nullptr || e->type != kVstMidiType) continue;
            const auto* midi = reinterpret_cast<const VstMidiEvent*>(e);
            Message m{std::max<int64_t>(midi->deltaFrames, 0), arrivals++, static_cast<uint8_t>(midi->midiData[0]),
                      dataByte(midi->midiData[1]), dataByte(midi->midiData[2])};
            const int kind = m.status & 0xF0;
            if (kind < 0x80 || kind == 0xF0) continue;
            if (kept.size() < kQueueCapacity) {
                kept.push_back(m);
                continue;
            }
            if (rankOf(m) != URGENT) continue;
            auto control =
                std::find_if(kept.begin(), kept.end(), [](const Message& k) { return rankOf(k) == CONTROL; });
            if (control != kept.end()) {
                *control = m;
                continue;
            }
            auto note = std::find_if(kept.rbegin(), kept.rend(), [](const Message& k) { return rankOf(k) == NOTE; });
            if (note != kept.rend()) *note = m;
        }
    }

    // Events the synth hears, and of them the note offs, for a block of frames.
    void expect(size_t& events, size_t& endings) {
        std::stable_sort(kept.begin(), kept.end(), [](const Message& a, const Message& b) {
            return a.frame != b.frame ? a.frame < b.frame : a.order < b.order;
        });
        events = 0;
        endings = 0;
        for (const Message& m : kept) {
            const int kind = m.status & 0xF0;
            const int ch = m.status & 0x0F;
            if (kind == 0xC0) continue;
            if (kind == 0xB0) {
                const uint8_t cc = m.data1;
                if (cc == 0 || cc == 32) continue;
                const bool entry = cc == 6 || cc == 38;
                if (cc == 99) nrpnMsb[ch] = m.data2, selected[ch] = true;
                if (cc == 98) nrpnLsb[ch] = m.data2, selected[ch] = true;
                if (cc == 100 || cc == 101) selected[ch] = false;
                if (maps && entry && selected[ch] && nrpnMsb[ch] * 128 + nrpnLsb[ch] == 1069) continue;
                if (maps && (cc == 7 || cc == 74)) continue;
            }
            ++events;
            if (kind == 0x80 || (kind == 0x90 && m.data2 == 0)) ++endings;
        }
        kept.clear();
        arrivals = 0;
    }

    void drop() {
        kept.clear();
        arrivals = 0;
    }

private:
    bool maps;
    std::vector<Message> kept;
    size_t arrivals = 0;
    // NRPN selection survives blocks, as in the module.
    uint8_t nrpnMsb[16] = {};
    uint8_t nrpnLsb[16] = {};
    bool selected[16] = {};
};

// A list of events of every MIDI kind, with the controllers that matter most often.
class MidiList {
public:
    void decode(FuzzedDataProvider& in, size_t maxEvents) {
        static const uint8_t controllers[] = {0, 32, 6, 38, 98, 99, 100, 101, 7, 74, 120, 123, 1, 64};
        const size_t count = in.ConsumeIntegralInRange<size_t>(0, maxEvents);
        records.resize(count);
        for (VstMidiEvent& e : records) {
            e = VstMidiEvent{};
            e.type = kVstMidiType;
            e.byteSize = sizeof(VstMidiEvent);
            const uint8_t shape = in.ConsumeIntegral<uint8_t>();
            e.deltaFrames = (shape & 1) ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange<int32_t>(-2, 1100);
            const uint8_t kind = static_cast<uint8_t>(0x80 + ((shape >> 1) % 8) * 0x10);   // 0x80 .. 0xF0
            e.midiData[0] = static_cast<char>(kind | (in.ConsumeIntegral<uint8_t>() & ((shape & 0x80) ? 0x0F : 0x01)));
            uint8_t d1 = in.ConsumeIntegral<uint8_t>();
            if (kind == 0xB0 && (shape & 0x40)) d1 = controllers[d1 % std::size(controllers)];
            if (kind == 0xC0 && (shape & 0x40)) d1 = static_cast<uint8_t>(d1 % 8);   // near the fixture's programs
            e.midiData[1] = static_cast<char>(d1);
            e.midiData[2] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
        }
        pointers.assign(records.size(), nullptr);
        for (size_t i = 0; i < records.size(); ++i) pointers[i] = reinterpret_cast<VstEvent*>(&records[i]);
    }
    // The list with exactly its entries (16 + 8 * N bytes).
    VstEvents* list() {
        const size_t n = pointers.size();
        storage = std::make_unique<Block>(16 + 8 * std::max<size_t>(n, 2));
        auto* events = reinterpret_cast<VstEvents*>(storage->get());
        events->numEvents = static_cast<int32_t>(n);
        auto* slots = reinterpret_cast<VstEvent**>(storage->get() + offsetof(VstEvents, events));
        for (size_t i = 0; i < n; ++i) slots[i] = pointers[i];
        return events;
    }

private:
    std::vector<VstMidiEvent> records;
    std::vector<VstEvent*> pointers;
    std::unique_ptr<Block> storage;
};

// The events fixture synth behind its own module copy, loaded once.
struct EventsSynth {
    static EventsSynth& get() {
        static EventsSynth synth;
        return synth;
    }
    EventsSynth() {
        library = dlopen(W6_FUZZ_EVENTS_FIXTURE, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) finding("cannot open the events fixture", dlerror());
        logOf = reinterpret_cast<W6ev_Log* (*)()>(dlsym(library, "w6ev_log"));
        reset = reinterpret_cast<void (*)()>(dlsym(library, "w6ev_reset"));
        if (logOf == nullptr || reset == nullptr) finding("events fixture without its log");
        fs::create_directories(W6_FUZZ_WORK_DIR);
        std::string pattern = std::string(W6_FUZZ_WORK_DIR) + "/XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) finding("no work directory");
        dir = pattern;
        fs::path module = dir / "w6ev.so";
        fs::copy_file(W6_FUZZ_MODULE, module);
        std::ofstream(dir / "w6ev.cfg") << "filename \"" << W6_FUZZ_EVENTS_FIXTURE << "\"\n";
        vsthost::HostConfig config;
        config.unloadModule = false;
        host = std::make_unique<vsthost::Host>(config);
        if (!host->load(module.string())) finding("cannot load", host->error().c_str());
    }
    ~EventsSynth() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void* library = nullptr;
    W6ev_Log* (*logOf)() = nullptr;
    void (*reset)() = nullptr;
    fs::path dir;
    std::unique_ptr<vsthost::Host> host;
};

struct BlockCount {
    uint64_t covered = 0;
    size_t delivered = 0;
    size_t endings = 0;
    bool countsEndings = false;
    uint32_t calls = 0;
    bool allCalls = true;
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Modules& modules = Modules::get();
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(playing));
    const bool eventsSynth = pick == std::size(playing);
    const int copy = eventsSynth ? kEventsSynth : playing[pick];
    EventsSynth* synth = eventsSynth ? &EventsSynth::get() : nullptr;
    vsthost::Host& host = eventsSynth ? *synth->host : modules.host(copy);
    AEffect* effect;
    if (eventsSynth) {
        host.config = vsthost::HostConfig{};
        host.config.unloadModule = false;
        synth->reset();
        effect = host.instantiate();
        if (effect == nullptr) finding("no effect:", host.error().c_str());
    } else {
        effect = modules.instantiate(copy);
    }
    host.setSampleRate(48000.0f);
    const int32_t announced = in.ConsumeIntegralInRange<int32_t>(1, 2048);
    host.setBlockSize(announced);
    host.open();
    host.resume();

    Model model(eventsSynth);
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
            model.drop();
            continue;
        }
        if (what <= 5) {
            VstEvents* list;
            Events shared;
            MidiList kinds;
            if (in.ConsumeBool()) {
                shared.decode(in, 320);
                list = shared.list();
            } else {
                kinds.decode(in, 320);
                list = kinds.list();
            }
            if (host.dispatch(effProcessEvents, 0, 0, list) != 1) finding("effProcessEvents refused a list");
            model.take(list);
            continue;
        }
        const int32_t frames = in.ConsumeBool() ? announced : in.ConsumeIntegralInRange<int32_t>(1, kMaxFrames);
        if (eventsSynth)
            synth->reset();
        else
            modules.resetLog();
        Audio audio(frames);
        audio.run(effect);
        audio.checkFinite();
        BlockCount got;
        uint32_t runs = 0;
        if (eventsSynth) {
            const W6ev_Log& log = *synth->logOf();
            if (log.violations != 0) finding("hosted plug-in misused:", log.firstViolation);
            got.countsEndings = log.numEvents < W6EV_MAX_EVENTS;
            for (uint32_t c = 0; c < log.numCalls; ++c) {
                if (log.calls[c].kind != W6EV_RUN) continue;
                ++runs;
                got.covered += log.calls[c].frames;
                got.delivered += log.calls[c].numEvents;
            }
            for (uint32_t e = 0; e < log.numEvents; ++e)
                if (log.events[e].type == SND_SEQ_EVENT_NOTEOFF) ++got.endings;
            got.allCalls = log.numCalls < W6EV_MAX_CALLS;
        } else {
            W6fx_Log& log = modules.log();
            modules.checkLog(false);
            runs = log.runSynthCount;
            for (uint32_t c = 0; c < log.numCalls; ++c) {
                got.covered += log.calls[c].sampleCount;
                got.delivered += log.calls[c].numEvents;
            }
            got.allCalls = log.numCalls == log.runSynthCount;
        }
        size_t expected = 0, endings = 0;
        model.expect(expected, endings);
        if (!resumed) {
            if (runs != 0) finding("a suspended instance was run");
            for (int32_t i = 0; i < frames; ++i)
                if (audio.output(0)[i] != 0.0f || audio.output(1)[i] != 0.0f) finding("stale output while suspended");
            continue;
        }
        // Calls cover the block exactly, and every event the queue keeps lands in one.
        const std::string detail = "synth " + std::to_string(copy) + ", block of " + std::to_string(frames) +
                                   " announced " + std::to_string(announced) + ": " + std::to_string(runs) +
                                   " calls, " + std::to_string(got.covered) + " frames, " +
                                   std::to_string(got.delivered) + " of " + std::to_string(expected) + " events, " +
                                   std::to_string(got.endings) + " of " + std::to_string(endings) + " note offs";
        if (!got.allCalls) finding("more synth calls than the log holds", detail.c_str());
        if (got.covered != static_cast<uint64_t>(frames)) finding("synth calls do not cover the block", detail.c_str());
        if (got.delivered != expected) finding("queued events lost or repeated", detail.c_str());
        if (got.countsEndings && got.endings != endings) finding("note offs lost", detail.c_str());
    }
    host.close();
    host.clearCalls();
    if (eventsSynth) {
        if (synth->logOf()->liveInstances != 0) finding("hosted instance left alive after effClose");
    } else {
        modules.checkLog(true);
    }
    return 0;
}
