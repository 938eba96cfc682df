// A minimal DSSI host for the example synth's tests: loads the built library the way a host
// does, keeps one instance with every port connected, and renders stereo blocks with events.
#pragma once

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <dssi.h>

namespace w6test {

// size() reads only the left channel, so both vectors must have the same length, as render() gives
// them.
struct Stereo {
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
};

// The frame travels in time.tick and counts from the start of the render() call that takes the
// event. Zero-initialising leaves the channel at 0.
inline snd_seq_event_t noteOnEvent(uint32_t frame, uint8_t note, uint8_t velocity) {
    snd_seq_event_t e{};
    e.type = SND_SEQ_EVENT_NOTEON;
    e.time.tick = frame;
    e.data.note.note = note;
    e.data.note.velocity = velocity;
    return e;
}

inline snd_seq_event_t noteOffEvent(uint32_t frame, uint8_t note) {
    snd_seq_event_t e{};
    e.type = SND_SEQ_EVENT_NOTEOFF;
    e.time.tick = frame;
    e.data.note.note = note;
    return e;
}

inline snd_seq_event_t controllerEvent(uint32_t frame, unsigned param, int value) {
    snd_seq_event_t e{};
    e.type = SND_SEQ_EVENT_CONTROLLER;
    e.time.tick = frame;
    e.data.control.param = param;
    e.data.control.value = value;
    return e;
}

// The default a LADSPA host derives from a port's hints, computed independently of the synth.
inline float hintDefault(const LADSPA_PortRangeHint& h) {
    const double lo = h.LowerBound, hi = h.UpperBound;
    const bool lg = LADSPA_IS_HINT_LOGARITHMIC(h.HintDescriptor);
    // w is the weight of the upper bound. With bounds 20 and 20000 and w = 0.5, a logarithmic port
    // gives about 632 and a linear one 10010. The logarithmic branch needs both bounds above zero.
    auto mix = [&](double w) {
        return float(lg ? std::exp(std::log(lo) * (1 - w) + std::log(hi) * w) : lo * (1 - w) + hi * w);
    };
    switch (h.HintDescriptor & LADSPA_HINT_DEFAULT_MASK) {
    case LADSPA_HINT_DEFAULT_MINIMUM:
        return float(lo);
    case LADSPA_HINT_DEFAULT_LOW:
        return mix(0.25);
    case LADSPA_HINT_DEFAULT_MIDDLE:
        return mix(0.5);
    case LADSPA_HINT_DEFAULT_HIGH:
        return mix(0.75);
    case LADSPA_HINT_DEFAULT_MAXIMUM:
        return float(hi);
    case LADSPA_HINT_DEFAULT_0:
        return 0.0f;
    case LADSPA_HINT_DEFAULT_1:
        return 1.0f;
    case LADSPA_HINT_DEFAULT_100:
        return 100.0f;
    case LADSPA_HINT_DEFAULT_440:
        return 440.0f;
    // A port without a default hint ends up here, and the NaN goes into its control value
    // unchanged.
    default:
        return NAN;
    }
}

// Owns the loaded library. The descriptors point into it, so a SynthLibrary must outlive each
// SynthInstance made from it; the tests get this by declaring the library first.
class SynthLibrary {
public:
    // RTLD_NOW resolves symbols at load time, so an unresolved one fails here and not in the
    // middle of a render. After a failed load or lookup dssi stays null.
    SynthLibrary() : handle(dlopen(W6SYNTH_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) return;
        auto fn = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(handle, "dssi_descriptor"));
        if (fn != nullptr) dssi = fn(0);
    }
    ~SynthLibrary() {
        if (handle != nullptr) dlclose(handle);
    }
    SynthLibrary(const SynthLibrary&) = delete;
    SynthLibrary& operator=(const SynthLibrary&) = delete;

    void* handle;
    const DSSI_Descriptor* dssi = nullptr;
    const LADSPA_Descriptor* ladspa() const { return dssi != nullptr ? dssi->LADSPA_Plugin : nullptr; }

    // Needs a loaded descriptor. Names must match exactly, and -1 means no such port.
    long portIndex(const std::string& name) const {
        for (unsigned long i = 0; i < ladspa()->PortCount; ++i)
            if (name == ladspa()->PortNames[i]) return long(i);
        return -1;
    }
};

// One activated instance; control ports hold their hint defaults unless a test changes them.
class SynthInstance {
public:
    // ld is declared before controls, so it is already set when the port count sizes the vector.
    // The library must have loaded, since ld is dereferenced here.
    SynthInstance(const SynthLibrary& lib, unsigned long rate, bool connectControls = true)
        : d(lib.dssi), ld(lib.ladspa()), sampleRate(rate), controls(ld->PortCount, 0.0f) {
        instance = ld->instantiate(ld, rate);
        // A refused instance leaves outputs empty and instance null; tests check instance before
        // they render.
        if (instance == nullptr) return;
        for (unsigned long p = 0; p < ld->PortCount; ++p) {
            const LADSPA_PortDescriptor pd = ld->PortDescriptors[p];
            if (LADSPA_IS_PORT_CONTROL(pd) && LADSPA_IS_PORT_INPUT(pd)) {
                controls[p] = hintDefault(ld->PortRangeHints[p]);
                // The synth gets the address of the element, so controls must not be resized
                // afterwards. Without the connection the value is still stored but the synth
                // cannot see it.
                if (connectControls) ld->connect_port(instance, p, &controls[p]);
            } else if (LADSPA_IS_PORT_AUDIO(pd) && LADSPA_IS_PORT_OUTPUT(pd)) {
                // Collected in port order: render() takes the first as left and the second as
                // right.
                outputs.push_back(p);
            }
        }
        ld->activate(instance);
    }
    ~SynthInstance() {
        if (instance == nullptr) return;
        if (ld->deactivate != nullptr) ld->deactivate(instance);
        ld->cleanup(instance);
    }
    SynthInstance(const SynthInstance&) = delete;
    SynthInstance& operator=(const SynthInstance&) = delete;

    // Writes in place, so a connected synth finds the new value at its next run. An unknown name
    // turns -1 into a huge index and at() throws.
    void set(const SynthLibrary& lib, const std::string& port, float value) {
        controls.at(size_t(lib.portIndex(port))) = value;
    }

    // Renders `frames` frames in blocks of `block`; each event lands in the block that holds its
    // absolute frame, with time.tick made relative to that block.
    Stereo render(size_t frames, size_t block, std::vector<snd_seq_event_t> events = {}) {
        // Samples the synth fails to write stay NaN, which allFinite() then reports.
        Stereo out;
        out.left.assign(frames, NAN);
        out.right.assign(frames, NAN);
        std::vector<snd_seq_event_t> inBlock;
        for (size_t start = 0; start < frames; start += block) {
            // The last block may be shorter: 1000 frames in blocks of 256 end with 232. A block of
            // 0 would never advance.
            const size_t n = std::min(block, frames - start);
            inBlock.clear();
            // Events keep the caller's order, sorted or not, and those at or past the end of the
            // render are dropped.
            for (const auto& e : events)
                if (e.time.tick >= start && e.time.tick < start + n) {
                    inBlock.push_back(e);
                    // With blocks of 64, frame 1000 falls in the block starting at 960 and becomes
                    // tick 40.
                    inBlock.back().time.tick = uint32_t(e.time.tick - start);
                }
            ld->connect_port(instance, outputs.at(0), out.left.data() + start);
            ld->connect_port(instance, outputs.at(1), out.right.data() + start);
            d->run_synth(instance, n, inBlock.empty() ? nullptr : inBlock.data(), inBlock.size());
        }
        return out;
    }

    const DSSI_Descriptor* d;
    const LADSPA_Descriptor* ld;
    unsigned long sampleRate;
    LADSPA_Handle instance = nullptr;
    std::vector<float> controls;   // indexed by port number
    std::vector<unsigned long> outputs;
};

// The range is clamped to the vector, and an empty one gives 0. std::max keeps p when the sample
// is NaN, so NaN goes unnoticed here and needs allFinite().
inline float peak(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    float p = 0;
    for (size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

inline bool allFinite(const Stereo& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (!std::isfinite(s.left[i]) || !std::isfinite(s.right[i])) return false;
    return true;
}

}   // namespace w6test
