/*
 * Renders a polyphonic subtractive synthesiser with a stereo chorus for a LADSPA/DSSI host, driven
 * by ALSA sequencer events. `run` cuts each block into chunks that end at the next event, the next
 * control tick or the block end, so notes start on their exact frame while pitch, filter and
 * envelope settings are refreshed at a fixed, slower rate. Port values and MIDI controllers meet
 * in `control`; `controlTick` smooths some of them and derives the coefficients that `updateVoice`
 * and `renderVoice` use. Voices add into a mono-per-side mix, which `renderChunk` sends through
 * chorus, volume and soft clipping. Instances come from `create`, and ports must be read before
 * events are applied, since a controller may override a port.
 */
#include "W6_Synth.h"

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

constexpr float W6_SYNTH_PI = 3.14159265358979f;
constexpr float W6_SYNTH_TWO_PI = 2.0f * W6_SYNTH_PI;
constexpr float W6_SYNTH_SILENCE = 1.0e-4f;   // -80 dB: a voice below this is done
constexpr float W6_SYNTH_VOICE_GAIN = 0.35f;
constexpr float W6_SYNTH_MASTER_GAIN = 1.6f;
// Staying under 0.5 also keeps the two correction windows of `polyBlep` apart and lets a phase be
// wrapped with a single subtraction.
constexpr float W6_SYNTH_MAX_INCREMENT = 0.45f;      // oscillator phase step cap (below Nyquist)
// The tangent in `updateVoice` runs to infinity at half the rate, so the cutoff has to stop short
// of it.
constexpr float W6_SYNTH_MAX_CUTOFF_RATIO = 0.45f;   // filter cutoff cap as a share of the rate
constexpr float W6_SYNTH_ENV_OCTAVES = 4.0f;         // filter envelope range at "Env Amt" 1
constexpr float W6_SYNTH_KEY_TRACKING = 0.5f;
constexpr float W6_SYNTH_VELOCITY_OCTAVES = 1.0f;
constexpr float W6_SYNTH_BEND_RANGE = 2.0f;            // semitones
constexpr float W6_SYNTH_VIBRATO_RATE = 5.5f;          // Hz
constexpr float W6_SYNTH_VIBRATO_DEPTH = 0.4f;         // semitones at full mod wheel
constexpr float W6_SYNTH_SMOOTHING_TIME = 0.015f;      // s
constexpr float W6_SYNTH_FAST_RELEASE_TIME = 0.005f;   // s, all-sound-off
constexpr float W6_SYNTH_CHORUS_BASE = 0.012f;         // s
constexpr float W6_SYNTH_CHORUS_DEPTH = 0.004f;        // s
constexpr float W6_SYNTH_CHORUS_RATE = 0.45f;          // Hz
constexpr float W6_SYNTH_CHORUS_MIX = 0.6f;
constexpr float W6_SYNTH_STEREO_SPREAD = 0.35f;
constexpr float W6_SYNTH_FLAT_K = 1.41421356f;   // Butterworth damping of the first stage
constexpr float W6_SYNTH_MIN_Q = 0.5f;
constexpr float W6_SYNTH_Q_SPAN = 25.0f;   // Q at full resonance = MIN_Q * Q_SPAN
constexpr uint32_t W6_SYNTH_NEGATIVE_TICK = 0x80000000u;

// Hosts run us on their audio thread with their own FPU mode: switch denormals off for the
// block and give the host its mode back.
class W6_Synth_DenormalGuard {
public:
    // Decaying envelopes and filter states drift into denormal range, where arithmetic can become
    // very slow. Builds without SSE leave the FPU mode alone.
    W6_Synth_DenormalGuard() {
#if defined(__SSE__)
        saved = _mm_getcsr();
        _mm_setcsr(saved | 0x8040u);   // flush-to-zero and denormals-are-zero
#endif
    }
    ~W6_Synth_DenormalGuard() {
#if defined(__SSE__)
        _mm_setcsr(saved);
#endif
    }
    W6_Synth_DenormalGuard(const W6_Synth_DenormalGuard&) = delete;
    W6_Synth_DenormalGuard& operator=(const W6_Synth_DenormalGuard&) = delete;

private:
    unsigned saved = 0;
};

// Correction that rounds off a jump at phase 0 over one sample on either side. With `t` the phase
// and `dt` its step, it runs from -1 at t = 0 up to 0 at t = dt, and from 0 at t = 1 - dt up to 1
// just before the wrap. `dt` must be above 0 and below 0.5.
inline float polyBlep(float t, float dt) {
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0f;
    }
    if (t > 1.0f - dt) {
        t = (t - 1.0f) / dt;
        return t * t + t + t + 1.0f;
    }
    return 0.0f;
}

// `t` must lie in 0..1. The waveform is a template argument so the choice costs nothing per
// sample.
template <int Wave>
inline float oscillator(float t, float dt) {
    if constexpr (Wave == W6_SYNTH_SAW) {
        // The raw ramp jumps from 1 to -1 at the wrap; subtracting the correction brings both ends
        // to 0, so the jump is spread over two samples.
        return 2.0f * t - 1.0f - polyBlep(t, dt);
    } else if constexpr (Wave == W6_SYNTH_SQUARE) {
        // The square has a rising edge at phase 0 and a falling one at 0.5. Shifting the phase by
        // half a cycle lets the same correction serve the falling edge, with the opposite sign.
        const float half = t < 0.5f ? t + 0.5f : t - 0.5f;
        return (t < 0.5f ? 1.0f : -1.0f) + polyBlep(t, dt) - polyBlep(half, dt);
    } else if constexpr (Wave == W6_SYNTH_TRIANGLE) {
        // Starts at 1, reaches -1 at half a cycle and comes back. It has corners but no jumps, so
        // no edge correction is applied.
        return 4.0f * std::fabs(t - 0.5f) - 1.0f;
    } else {
        return std::sin(W6_SYNTH_TWO_PI * t);
    }
}

// Odd, monotonic, exactly 1 from |x| = 3 on: the output never leaves -1..1.
inline float softClip(float x) {
    // NaN fails both range tests below and would otherwise reach the output.
    if (!(x == x)) return 0.0f;
    if (x >= 3.0f) return 1.0f;
    if (x <= -3.0f) return -1.0f;
    const float x2 = x * x;
    // Meets the limits without a step: at x = 3 this gives 3 * 36 / 108 = 1.
    return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}

// `control` counts from the first control port, not from port 0, and is not range-checked here.
inline const W6_Synth_PortDef& controlDef(unsigned long control) {
    return W6_SYNTH_PORTS[W6_SYNTH_FIRST_CONTROL + control];
}

// Turns whatever the host left in a port into a usable value. NaN and infinities become
// `fallback`, which then passes through the same rules; clamping comes first because `std::clamp`
// and the later casts need a finite number.
float sanitise(unsigned long control, float raw, float fallback) {
    const W6_Synth_PortDef& def = controlDef(control);
    if (!std::isfinite(raw)) raw = fallback;
    if (LADSPA_IS_HINT_TOGGLED(def.hints)) return raw > 0.0f ? 1.0f : 0.0f;
    raw = std::clamp(raw, def.lower, def.upper);
    if (LADSPA_IS_HINT_INTEGER(def.hints)) raw = std::nearbyint(raw);
    return raw;
}

// Same scaling a DSSI host applies when it maps the controller onto the port itself.
float controllerToPort(const W6_Synth_PortDef& def, int value) {
    const float t = static_cast<float>(value) / 127.0f;
    if (LADSPA_IS_HINT_TOGGLED(def.hints)) return value >= 64 ? 1.0f : 0.0f;
    // Logarithmic ports need a lower bound above 0. For a range of 20 to 20000, value 64 gives 20
    // * 1000^(64/127), about 650, where a linear mapping would land near 10088.
    float v = LADSPA_IS_HINT_LOGARITHMIC(def.hints) ? def.lower * std::pow(def.upper / def.lower, t)
                                                    : def.lower + t * (def.upper - def.lower);
    if (LADSPA_IS_HINT_INTEGER(def.hints)) v = std::nearbyint(v);
    // Rounding in `std::pow` can overshoot a bound slightly, so the result is clamped last.
    return std::clamp(v, def.lower, def.upper);
}

// Per-frame multiplier for a decay: 6.9077553 is ln 1000, so the distance left is a thousandth
// after `seconds`. At 48000 Hz, 0.005 s means 240 frames. The floor on `seconds` avoids a division
// by zero.
float timeCoefficient(float seconds, double rate) {
    // Exponential segments cover 60 dB of their way in the given time.
    return static_cast<float>(std::exp(-6.9077553 / (std::max(seconds, 1.0e-4f) * rate)));
}

}   // namespace

// Derives a port's default from its LADSPA hint bits, mixing the bounds by weight for low, middle
// and high. On a logarithmic port the mix is geometric: the middle of 20 and 20000 is about 632,
// not 10010. If either bound is not positive, it falls back to the linear mix because the
// logarithm would be undefined.
float W6_SynthHintDefault(const W6_Synth_PortDef& def) {
    const float lo = def.lower, hi = def.upper;
    const bool logarithmic = LADSPA_IS_HINT_LOGARITHMIC(def.hints) && lo > 0.0f && hi > 0.0f;
    auto between = [&](float weightHigh) {
        if (logarithmic) return std::exp(std::log(lo) * (1.0f - weightHigh) + std::log(hi) * weightHigh);
        return lo * (1.0f - weightHigh) + hi * weightHigh;
    };
    switch (def.hints & LADSPA_HINT_DEFAULT_MASK) {
    case LADSPA_HINT_DEFAULT_MINIMUM:
        return lo;
    case LADSPA_HINT_DEFAULT_LOW:
        return between(0.25f);
    case LADSPA_HINT_DEFAULT_MIDDLE:
        return between(0.5f);
    case LADSPA_HINT_DEFAULT_HIGH:
        return between(0.75f);
    case LADSPA_HINT_DEFAULT_MAXIMUM:
        return hi;
    case LADSPA_HINT_DEFAULT_1:
        return 1.0f;
    case LADSPA_HINT_DEFAULT_100:
        return 100.0f;
    case LADSPA_HINT_DEFAULT_440:
        return 440.0f;
    // Covers both the explicit default of 0 and ports that declare no default.
    default:
        return 0.0f;
    }
}

// Returns null for a rate outside the supported range or when memory runs out; otherwise the
// caller owns the instance. Nothing here throws on allocation failure, so the caller has to test
// the result.
W6_Synth* W6_Synth::create(unsigned long sampleRate) {
    if (sampleRate < W6_SYNTH_MIN_RATE || sampleRate > W6_SYNTH_MAX_RATE) return nullptr;
    W6_Synth* synth = new (std::nothrow) W6_Synth(static_cast<double>(sampleRate));
    if (synth == nullptr) return nullptr;
    // The line must hold the longest chorus delay plus a few samples for interpolation. Its size
    // is rounded up to a power of two so that a bit mask can wrap the index: at 48000 Hz about 772
    // samples are needed, giving 1024 and a mask of 1023.
    const double longest = (W6_SYNTH_CHORUS_BASE + W6_SYNTH_CHORUS_DEPTH) * synth->rate + 4.0;
    unsigned size = 1;
    while (size < longest) size <<= 1;
    synth->chorusLine = new (std::nothrow) float[size]();
    if (synth->chorusLine == nullptr) {
        delete synth;
        return nullptr;
    }
    synth->chorusMask = size - 1;
    return synth;
}

W6_Synth::W6_Synth(double sampleRate) : rate(sampleRate), invRate(static_cast<float>(1.0 / sampleRate)) {
    for (unsigned long c = 0; c < W6_SYNTH_CONTROL_COUNT; ++c) {
        defaults[c] = W6_SynthHintDefault(controlDef(c));
        control[c] = defaults[c];
    }
    // Share of the remaining distance covered per control tick. It follows from the tick length
    // and the smoothing time, so a parameter gets about 63% of the way in 15 ms at any sample
    // rate.
    tickSmoothing =
        static_cast<float>(1.0 - std::exp(-double(W6_SYNTH_CONTROL_FRAMES) / (W6_SYNTH_SMOOTHING_TIME * sampleRate)));
    fastReleaseCoef = timeCoefficient(W6_SYNTH_FAST_RELEASE_TIME, sampleRate);
    chorusBase = static_cast<float>(W6_SYNTH_CHORUS_BASE * sampleRate);
    chorusDepth = static_cast<float>(W6_SYNTH_CHORUS_DEPTH * sampleRate);
    chorusRate = static_cast<float>(W6_SYNTH_CHORUS_RATE / sampleRate);
    // Runs before `create` has allocated the chorus line, which is why `reset` tests that pointer.
    reset();
}

W6_Synth::~W6_Synth() {
    delete[] chorusLine;
}

// Stores the address only; the value behind it is read at the start of each `run`. Port numbers
// out of range are ignored.
void W6_Synth::connectPort(unsigned long port, LADSPA_Data* location) {
    if (port < W6_SYNTH_PORT_COUNT) ports[port] = location;
}

// Silences the voices and returns performance state to rest. Port values, controller overrides and
// `control` are kept. Clearing `framesToTick` and `smoothingPrimed` makes the next rendered block
// begin with a tick that jumps straight to the current settings instead of gliding from old ones.
void W6_Synth::reset() {
    for (Voice& v : voices) v = Voice{};
    noteCounter = 0;
    pedalDown = false;
    modWheel = 0.0f;
    pitchBend = 0.0f;
    expression = 1.0f;
    framesToTick = 0;
    smoothingPrimed = false;
    vibratoPhase = 0.0f;
    vibrato = 0.0f;
    volume = Ramp{};
    chorusWet = Ramp{};
    noise = 0x1234567u;
    if (chorusLine != nullptr) std::fill(chorusLine, chorusLine + chorusMask + 1, 0.0f);
    chorusWrite = 0;
    chorusPhase = 0.0f;
}

void W6_Synth::activate() {
    reset();
}

// Writes the preset into the host's own port memory, so it is heard once the next `run` reads the
// ports. An unknown bank or program changes nothing.
void W6_Synth::selectProgram(unsigned long bank, unsigned long program) {
    if (bank != W6_SYNTH_PROGRAM_BANK || program >= W6_SYNTH_PROGRAM_COUNT) return;
    const W6_Synth_Program& p = W6_SYNTH_PROGRAMS[program];
    for (unsigned long c = 0; c < W6_SYNTH_CONTROL_COUNT; ++c) {
        // Needed even though the port is written: if the preset holds the value the port already
        // had, `applyControl` sees no change and would keep the controller's value.
        hasOverride[c] = false;
        LADSPA_Data* port = ports[W6_SYNTH_FIRST_CONTROL + c];
        if (port != nullptr) *port = p.values[c];
    }
}

void W6_Synth::applyControl(unsigned long c, float raw) {
    // A port the host changed takes over again from a controller that moved it before.
    if (!portSeen[c] || !(raw == lastPortValue[c])) {
        portSeen[c] = true;
        lastPortValue[c] = raw;
        hasOverride[c] = false;
    }
    control[c] = hasOverride[c] ? ccOverride[c] : sanitise(c, raw, defaults[c]);
}

void W6_Synth::readPorts() {
    for (unsigned long c = 0; c < W6_SYNTH_CONTROL_COUNT; ++c) {
        const LADSPA_Data* port = ports[W6_SYNTH_FIRST_CONTROL + c];
        // An unconnected port behaves as one resting at its default, so controllers can still
        // override it.
        applyControl(c, port != nullptr ? *port : defaults[c]);
    }
}

// Must run before the frames it governs, once per W6_SYNTH_CONTROL_FRAMES. It smooths the targets,
// sets up the per-frame ramps and then refreshes the sounding voices, which read the results
// computed above.
void W6_Synth::controlTick() {
    // Cutoff is smoothed in octaves so that a sweep moves evenly in pitch.
    const float cutoffTarget = std::log2(control[W6_SYNTH_CUTOFF - W6_SYNTH_FIRST_CONTROL]);
    const float resonanceTarget = control[W6_SYNTH_RESONANCE - W6_SYNTH_FIRST_CONTROL];
    const float vol = control[W6_SYNTH_VOLUME - W6_SYNTH_FIRST_CONTROL];
    // Squaring the volume gives finer control at the quiet end: a setting of 0.5 yields a quarter
    // of the full gain.
    const float volumeTarget = vol * vol * expression * W6_SYNTH_MASTER_GAIN;
    const float wetTarget = control[W6_SYNTH_CHORUS - W6_SYNTH_FIRST_CONTROL] * W6_SYNTH_CHORUS_MIX;
    if (!smoothingPrimed) {
        smoothingPrimed = true;
        cutoffLog2 = cutoffTarget;
        resonance = resonanceTarget;
        volumeLevel = volumeTarget;
        wetLevel = wetTarget;
        // With the ramp's end preset to the target, the first step below comes out as 0 and
        // playback starts without a fade.
        volume.target = volumeTarget;
        chorusWet.target = wetTarget;
    } else {
        cutoffLog2 += (cutoffTarget - cutoffLog2) * tickSmoothing;
        resonance += (resonanceTarget - resonance) * tickSmoothing;
        volumeLevel += (volumeTarget - volumeLevel) * tickSmoothing;
        wetLevel += (wetTarget - wetLevel) * tickSmoothing;
    }
    // Snap to the last tick's end so rounding never accumulates across ticks.
    constexpr float perFrame = 1.0f / W6_SYNTH_CONTROL_FRAMES;
    volume.value = volume.target;
    volume.target = volumeLevel;
    volume.step = (volume.target - volume.value) * perFrame;
    chorusWet.value = chorusWet.target;
    chorusWet.target = wetLevel;
    chorusWet.step = (chorusWet.target - chorusWet.value) * perFrame;

    // Resonance maps exponentially to Q: 0 gives 0.5, 0.5 gives 2.5 and 1 gives 12.5.
    const float q = W6_SYNTH_MIN_Q * std::pow(W6_SYNTH_Q_SPAN, resonance);
    resonanceK = 1.0f / q;
    // Lowers the level as the resonant peak grows. At Q 12.5 the factor is 1 / 2.8, about 0.36.
    drive = 1.0f / (1.0f + 0.15f * (q - W6_SYNTH_MIN_Q));

    // Attack is linear, unlike the other segments: 0.01 s at 48000 Hz takes 480 frames from 0 to
    // full level.
    attackStep = static_cast<float>(1.0 / (control[W6_SYNTH_ATTACK - W6_SYNTH_FIRST_CONTROL] * rate));
    decayCoef = timeCoefficient(control[W6_SYNTH_DECAY - W6_SYNTH_FIRST_CONTROL], rate);
    releaseCoef = timeCoefficient(control[W6_SYNTH_RELEASE - W6_SYNTH_FIRST_CONTROL], rate);

    vibratoPhase += W6_SYNTH_VIBRATO_RATE * W6_SYNTH_CONTROL_FRAMES * invRate;
    if (vibratoPhase >= 1.0f) vibratoPhase -= 1.0f;
    vibrato = modWheel * W6_SYNTH_VIBRATO_DEPTH * std::sin(W6_SYNTH_TWO_PI * vibratoPhase);

    for (Voice& v : voices)
        if (v.stage != Stage::off) updateVoice(v);
}

// Recomputes oscillator steps and filter coefficients from the note, the controls and the current
// envelope. The envelope therefore moves the filter in steps of one tick, while it shapes loudness
// on every frame.
void W6_Synth::updateVoice(Voice& v) {
    const float octave = control[W6_SYNTH_OCTAVE - W6_SYNTH_FIRST_CONTROL];
    const float detune = control[W6_SYNTH_DETUNE - W6_SYNTH_FIRST_CONTROL];
    const float envAmount = control[W6_SYNTH_ENV_AMOUNT - W6_SYNTH_FIRST_CONTROL];
    const float semitones = static_cast<float>(v.note) - 69.0f + 12.0f * octave + pitchBend + vibrato;
    const float frequency = 440.0f * std::exp2(semitones / 12.0f);
    // Detune is in cents between the two oscillators. Each is moved by half, one down and one up,
    // so 10 cents keeps the perceived pitch centred on the note.
    const float spread = std::exp2(detune / 2400.0f);
    v.inc1 = std::min(frequency / spread * invRate, W6_SYNTH_MAX_INCREMENT);
    v.inc2 = std::min(frequency * spread * invRate, W6_SYNTH_MAX_INCREMENT);

    // All cutoff influences add up in octaves. Key tracking is neutral at note 60 and adds half an
    // octave at note 72; velocity is neutral at 0.5 and adds half an octave at 1.
    const float octaves = cutoffLog2 + envAmount * W6_SYNTH_ENV_OCTAVES * v.env +
                          W6_SYNTH_KEY_TRACKING * (static_cast<float>(v.note) - 60.0f) / 12.0f +
                          W6_SYNTH_VELOCITY_OCTAVES * (v.velocity - 0.5f);
    const float highest = std::min(20000.0f, W6_SYNTH_MAX_CUTOFF_RATIO * static_cast<float>(rate));
    const float cutoff = std::clamp(std::exp2(octaves), 20.0f, highest);
    // The tangent compensates for the frequency warping of the trapezoidal filter, so the cutoff
    // falls where it was asked for.
    const float g = std::tan(W6_SYNTH_PI * cutoff * invRate);
    v.a1 = 1.0f / (1.0f + g * (g + resonanceK));
    v.a2 = g * v.a1;
    v.a3 = g * v.a2;
    v.b1 = 1.0f / (1.0f + g * (g + W6_SYNTH_FLAT_K));
    v.b2 = g * v.b1;
    v.b3 = g * v.b2;
}

// Adds one voice to the mix buffers, advancing its envelope, oscillators and filter by `frames`.
// The buffers must have been cleared first. It may return early when the voice ends, leaving the
// remaining frames as they are.
template <int Wave>
void W6_Synth::renderVoice(Voice& v, unsigned frames) {
    const float sustainLevel = control[W6_SYNTH_SUSTAIN - W6_SYNTH_FIRST_CONTROL];
    const float release = v.fastRelease ? fastReleaseCoef : releaseCoef;
    const float gainLeft = v.gain * v.panLeft * drive, gainRight = v.gain * v.panRight * drive;
    for (unsigned i = 0; i < frames; ++i) {
        switch (v.stage) {
        case Stage::attack:
            v.env += attackStep;
            if (v.env >= 1.0f) {
                v.env = 1.0f;
                v.stage = Stage::decay;
            }
            break;
        case Stage::decay:
            // Approaches the sustain level exponentially and stays in this stage while the key is
            // held, so there is no separate sustain stage. With sustain near 0 the voice frees
            // itself even under a held key.
            v.env = sustainLevel + (v.env - sustainLevel) * decayCoef;
            if (sustainLevel < W6_SYNTH_SILENCE && v.env < W6_SYNTH_SILENCE) v.stage = Stage::off;
            break;
        case Stage::release:
            v.env *= release;
            // The cut-off lies at -80 dB while the release time is defined for 60 dB, so a release
            // from full level lasts about 4/3 of the set time.
            if (v.env < W6_SYNTH_SILENCE) v.stage = Stage::off;
            break;
        case Stage::off:
            break;
        }
        if (v.stage == Stage::off) {
            // Clears phases, filter memory and flags for the next note, but keeps the start order.
            const uint64_t order = v.startOrder;
            v = Voice{};
            v.startOrder = order;
            return;
        }
        const float x = 0.5f * (oscillator<Wave>(v.phase1, v.inc1) + oscillator<Wave>(v.phase2, v.inc2));
        v.phase1 += v.inc1;
        if (v.phase1 >= 1.0f) v.phase1 -= 1.0f;
        v.phase2 += v.inc2;
        if (v.phase2 >= 1.0f) v.phase2 -= 1.0f;

        // Two trapezoidal state-variable low-passes: a flat one, then the resonant one.
        float t3 = x - v.s2;
        float t1 = v.b1 * v.s1 + v.b2 * t3;
        float t2 = v.s2 + v.b2 * v.s1 + v.b3 * t3;
        v.s1 = 2.0f * t1 - v.s1;
        v.s2 = 2.0f * t2 - v.s2;
        t3 = t2 - v.s4;
        t1 = v.a1 * v.s3 + v.a2 * t3;
        const float low = v.s4 + v.a2 * v.s3 + v.a3 * t3;
        v.s3 = 2.0f * t1 - v.s3;
        v.s4 = 2.0f * low - v.s4;

        // The envelope is applied after the filter, so the filter's ringing fades with the note.
        const float y = low * v.env;
        mixLeft[i] += y * gainLeft;
        mixRight[i] += y * gainRight;
    }
}

// Overwrites the outputs rather than adding to them. `frames` must not exceed a control tick,
// because the gain ramps are laid out for that length.
void W6_Synth::renderChunk(float* left, float* right, unsigned frames) {
    std::fill(mixLeft, mixLeft + frames, 0.0f);
    std::fill(mixRight, mixRight + frames, 0.0f);
    for (Voice& v : voices) {
        if (v.stage == Stage::off) continue;
        // The waveform is looked up per chunk, so a change reaches notes that are already
        // sounding, with their phase carried on.
        switch (static_cast<int>(control[W6_SYNTH_WAVEFORM - W6_SYNTH_FIRST_CONTROL])) {
        case W6_SYNTH_SQUARE:
            renderVoice<W6_SYNTH_SQUARE>(v, frames);
            break;
        case W6_SYNTH_TRIANGLE:
            renderVoice<W6_SYNTH_TRIANGLE>(v, frames);
            break;
        case W6_SYNTH_SINE:
            renderVoice<W6_SYNTH_SINE>(v, frames);
            break;
        default:
            renderVoice<W6_SYNTH_SAW>(v, frames);
            break;
        }
    }
    for (unsigned i = 0; i < frames; ++i) {
        const float dryLeft = mixLeft[i], dryRight = mixRight[i];
        // The chorus is fed with a mono sum; its width comes from the two read positions below.
        chorusLine[chorusWrite] = 0.5f * (dryLeft + dryRight);
        chorusPhase += chorusRate;
        if (chorusPhase >= 1.0f) chorusPhase -= 1.0f;
        const float angle = W6_SYNTH_TWO_PI * chorusPhase;
        auto tap = [&](float delay) {
            // Adding the line length keeps the position positive before the unsigned cast, and the
            // mask wraps it again. With a length of 1024, write index 100 and delay 384.5, it
            // reads at 739.5, halfway between samples 739 and 740.
            const float position = static_cast<float>(chorusWrite) - delay + static_cast<float>(chorusMask + 1);
            const unsigned whole = static_cast<unsigned>(position);
            const float frac = position - static_cast<float>(whole);
            const float a = chorusLine[whole & chorusMask], b = chorusLine[(whole + 1) & chorusMask];
            return a + (b - a) * frac;
        };
        const float wetLeft = tap(chorusBase + chorusDepth * std::sin(angle));
        // Sine and cosine put the two delays a quarter cycle apart, so left and right drift
        // differently.
        const float wetRight = tap(chorusBase + chorusDepth * std::cos(angle));
        chorusWrite = (chorusWrite + 1) & chorusMask;

        const float wet = chorusWet.value, gain = volume.value;
        chorusWet.value += chorusWet.step;
        volume.value += volume.step;
        left[i] = softClip((dryLeft + wet * wetLeft) * gain);
        right[i] = softClip((dryRight + wet * wetRight) * gain);
    }
}

// Picks a voice in four steps: the one already holding this key, a free one, the quietest in
// release, then the oldest. A voice of the same key that is already in release is not reused at
// first, so its tail can ring on beside the new note.
void W6_Synth::noteOn(uint8_t note, uint8_t velocity) {
    if (note > 127) return;
    if (velocity == 0) {   // running-status keyboards send note-offs this way
        noteOff(note);
        return;
    }
    Voice* chosen = nullptr;
    for (Voice& v : voices)   // the same key again restarts its own voice instead of stacking
        if (v.stage != Stage::off && v.note == note && (v.keyDown || v.sustained)) chosen = &v;
    if (chosen == nullptr)
        for (Voice& v : voices)
            if (v.stage == Stage::off) {
                chosen = &v;
                break;
            }
    if (chosen == nullptr)   // steal the quietest releasing voice, else the oldest one
        for (Voice& v : voices)
            if (v.stage == Stage::release && (chosen == nullptr || v.env < chosen->env)) chosen = &v;
    if (chosen == nullptr)
        for (Voice& v : voices)
            if (chosen == nullptr || v.startOrder < chosen->startOrder) chosen = &v;

    Voice& v = *chosen;
    if (v.stage == Stage::off) {
        // A random start phase keeps chords from hitting every voice's edge at once; both
        // oscillators share it so that at zero detune they add instead of cancelling.
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits of the generator fit a float exactly, giving a phase from 0 up to but
        // not including 1.
        v.phase1 = v.phase2 = static_cast<float>(noise >> 8) * (1.0f / 16777216.0f);
    }
    // A stolen or restarted voice keeps its level, phase and filter state: no click.
    v.stage = Stage::attack;
    v.keyDown = true;
    v.sustained = false;
    v.fastRelease = false;
    v.note = note;
    v.startOrder = ++noteCounter;
    v.velocity = static_cast<float>(std::min<uint8_t>(velocity, 127)) / 127.0f;
    // Full velocity gives 0.35 and half velocity 0.35 * 0.4 = 0.14; the fixed 0.2 keeps soft notes
    // audible.
    v.gain = W6_SYNTH_VOICE_GAIN * (0.2f + 0.8f * v.velocity * v.velocity);
    // Low notes lean left and high ones right, centred on note 60. The cosine and sine pair keeps
    // the power constant: the centre gives 0.707 on both sides, and note 108 about 0.49 left and
    // 0.87 right.
    const float pan = std::clamp((static_cast<float>(note) - 60.0f) / 48.0f, -1.0f, 1.0f) * W6_SYNTH_STEREO_SPREAD;
    const float angle = (pan + 1.0f) * 0.25f * W6_SYNTH_PI;
    v.panLeft = std::cos(angle);
    v.panRight = std::sin(angle);
    // The next tick may be some frames away, and until then the voice would play with the pitch
    // and filter of its previous note.
    updateVoice(v);
}

// Ends a held key, or hands it to the pedal. Voices whose key is already up are skipped, so a
// repeated note-off has no effect.
void W6_Synth::noteOff(uint8_t note) {
    for (Voice& v : voices) {
        if (v.stage == Stage::off || v.note != note || !v.keyDown) continue;
        v.keyDown = false;
        if (pedalDown)
            v.sustained = true;
        else
            v.stage = Stage::release;
    }
}

// With `includeSustained` false, a pressed pedal keeps the notes sounding until it is lifted.
void W6_Synth::releaseAll(bool includeSustained) {
    for (Voice& v : voices) {
        if (v.stage == Stage::off || v.stage == Stage::release) continue;
        v.keyDown = false;
        if (includeSustained || !pedalDown) {
            v.sustained = false;
            v.stage = Stage::release;
        } else {
            v.sustained = true;
        }
    }
}

// Controllers mapped to a port are tried first and return at once, so the fixed meanings in the
// switch apply to unmapped numbers.
void W6_Synth::controller(unsigned param, int value) {
    value = std::clamp(value, 0, 127);
    for (unsigned long c = 0; c < W6_SYNTH_CONTROL_COUNT; ++c) {
        const W6_Synth_PortDef& def = controlDef(c);
        if (def.midiController != static_cast<int>(param)) continue;
        ccOverride[c] = controllerToPort(def, value);
        hasOverride[c] = true;
        control[c] = ccOverride[c];
        return;
    }
    switch (param) {
    case 1:
        modWheel = static_cast<float>(value) / 127.0f;
        break;
    case 11:
        expression = static_cast<float>(value) / 127.0f;
        break;
    case 64: {
        const bool down = value >= 64;
        // Acts on the lifting of the pedal only. Notes whose key is still down carry on.
        if (pedalDown && !down)
            for (Voice& v : voices)
                if (v.sustained && !v.keyDown && v.stage != Stage::off) {
                    v.sustained = false;
                    v.stage = Stage::release;
                }
        pedalDown = down;
        break;
    }
    case 120:   // all sound off: fade within a few milliseconds rather than click
        for (Voice& v : voices)
            if (v.stage != Stage::off) {
                v.keyDown = v.sustained = false;
                // Set on releasing voices too, which shortens a long tail already under way. A new
                // note on the voice clears it.
                v.fastRelease = true;
                v.stage = Stage::release;
            }
        break;
    case 121:   // reset all controllers
        modWheel = 0.0f;
        pitchBend = 0.0f;
        expression = 1.0f;
        // Goes through the pedal branch so that notes it was holding are released as well.
        controller(64, 0);
        break;
    case 123:
    case 124:
    case 125:
    case 126:
    case 127:
        // All notes off (the mode messages imply it). Held-by-pedal notes go too: hosts send
        // this on stop and expect silence.
        releaseAll(true);
        break;
    default:
        break;
    }
}

void W6_Synth::handleEvent(const snd_seq_event_t& e) {
    switch (e.type) {
    case SND_SEQ_EVENT_NOTEON:
        noteOn(e.data.note.note, e.data.note.velocity);
        break;
    case SND_SEQ_EVENT_NOTEOFF:
        noteOff(e.data.note.note);
        break;
    case SND_SEQ_EVENT_CONTROLLER:
        controller(e.data.control.param, e.data.control.value);
        break;
    case SND_SEQ_EVENT_PITCHBEND:
        // The 14-bit bend spans -8192 to 8191, giving -2 to just under 2 semitones. Sounding
        // voices pick it up at the next tick.
        pitchBend = std::clamp(static_cast<float>(e.data.control.value) / 8192.0f, -1.0f, 1.0f) * W6_SYNTH_BEND_RANGE;
        break;
    default:
        break;   // one-point NOTE events are to be discarded; the rest we do not use
    }
}

namespace {
// Offsets past the block play at its last frame; "negative" ones (a signed offset stored in the
// unsigned tick) at its first.
inline uint32_t eventFrameIn(const snd_seq_event_t& e, unsigned long frames) {
    // `frames` must be above 0. An offset of -3 arrives as 0xFFFFFFFD and plays at frame 0; offset
    // 70 in a block of 64 plays at 63.
    const uint32_t tick = e.time.tick;
    if (tick >= W6_SYNTH_NEGATIVE_TICK) return 0;
    return tick < frames ? tick : static_cast<uint32_t>(frames - 1);
}
}   // namespace

// Fills `eventFrame` and `eventOrder` without touching the host's array, and returns how many
// events were sorted. Events beyond the table size are left for `run` to take in host order.
unsigned W6_Synth::sortEvents(const snd_seq_event_t* events, unsigned long count, unsigned long frames) {
    // Hosts are asked to order events by time but some queue them as they arrive: a stable
    // insertion sort, linear when they are already in order.
    const unsigned n = static_cast<unsigned>(std::min<unsigned long>(count, W6_SYNTH_MAX_SORTED_EVENTS));
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t frame = eventFrameIn(events[i], frames);
        unsigned j = i;
        // The strict comparison keeps events of the same frame in their given order, so a note-off
        // followed by a note-on is not swapped. Frames 10, 5, 5 yield the order 1, 2, 0.
        while (j > 0 && eventFrame[j - 1] > frame) {
            eventFrame[j] = eventFrame[j - 1];
            eventOrder[j] = eventOrder[j - 1];
            --j;
        }
        eventFrame[j] = frame;
        eventOrder[j] = i;
    }
    return n;
}

void W6_Synth::run(unsigned long frames, const snd_seq_event_t* events, unsigned long eventCount) {
    W6_Synth_DenormalGuard denormals;
    if (events == nullptr) eventCount = 0;
    readPorts();
    // An empty block still delivers its events, but nothing is rendered and no tick passes. It
    // must return before `sortEvents`, which needs a last frame to clamp to.
    if (frames == 0) {
        for (unsigned long i = 0; i < eventCount; ++i) handleEvent(events[i]);
        return;
    }
    const unsigned sorted = sortEvents(events, eventCount, frames);
    unsigned next = 0;             // position in eventOrder
    unsigned long rest = sorted;   // unsorted overflow, in host order
    float* left = ports[W6_SYNTH_OUT_LEFT];
    float* right = ports[W6_SYNTH_OUT_RIGHT];

    unsigned long pos = 0;
    while (pos < frames) {
        unsigned long eventAt = frames;
        // Handles all events due by now and finds where the next one falls. The unsorted rest is
        // reached after the sorted ones are used up; one whose frame has already passed plays
        // immediately.
        for (;;) {
            if (next < sorted) {
                if (eventFrame[next] > pos) {
                    eventAt = eventFrame[next];
                    break;
                }
                handleEvent(events[eventOrder[next++]]);
            } else if (rest < eventCount) {
                const uint32_t frame = eventFrameIn(events[rest], frames);
                if (frame > pos) {
                    eventAt = frame;
                    break;
                }
                handleEvent(events[rest++]);
            } else {
                break;
            }
        }
        // Comes after the events so that a controller at this frame is included. The countdown
        // carries over between blocks, which keeps the tick spacing independent of the host's
        // block size.
        if (framesToTick == 0) {
            controlTick();
            framesToTick = W6_SYNTH_CONTROL_FRAMES;
        }
        // Every bound is at least 1 here, so the loop advances. At frame 40 of 100, with 20 frames
        // to the tick and an event at 50, the chunk is 10 frames.
        const unsigned chunk =
            static_cast<unsigned>(std::min<unsigned long>({frames - pos, framesToTick, eventAt - pos}));
        // Unconnected outputs still advance the voices; their samples go to scratch.
        renderChunk(left != nullptr ? left + pos : discard, right != nullptr ? right + pos : discard, chunk);
        framesToTick -= chunk;
        pos += chunk;
    }
}
