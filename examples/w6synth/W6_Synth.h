// The example synth's engine: 16 voices of two band-limited oscillators, a resonant 24 dB
// low-pass, an ADSR, a stereo chorus and a soft clipper. Everything the audio path touches is
// a fixed member; the only allocation (the chorus delay line) happens in create().
#pragma once

#include <cstdint>

#include <dssi.h>

#include "W6_Synth_Ports.h"

constexpr int W6_SYNTH_MAX_VOICES = 16;
// Control-rate work (pitch, filter coefficients, envelope rates, smoothing) runs every this
// many frames of absolute time, so the sound does not depend on how the host cuts its blocks.
constexpr unsigned W6_SYNTH_CONTROL_FRAMES = 32;
// Events beyond this many in one block keep the host's order instead of being sorted by frame.
constexpr unsigned W6_SYNTH_MAX_SORTED_EVENTS = 1024;
constexpr unsigned long W6_SYNTH_MIN_RATE = 8000;
constexpr unsigned long W6_SYNTH_MAX_RATE = 768000;

class W6_Synth {
public:
    // [host] Null when the rate is outside W6_SYNTH_MIN_RATE..W6_SYNTH_MAX_RATE or memory is short.
    static W6_Synth* create(unsigned long sampleRate);
    ~W6_Synth();
    W6_Synth(const W6_Synth&) = delete;
    W6_Synth& operator=(const W6_Synth&) = delete;

    // [any] Out-of-range ports are ignored; a null location disconnects the port.
    void connectPort(unsigned long port, LADSPA_Data* location);
    // [host] Silences every voice and clears the chorus.
    void activate();
    // [audio] Renders frames, applying each event at its frame (time.tick).
    void run(unsigned long frames, const snd_seq_event_t* events, unsigned long eventCount);
    // [any] Writes the program's values into the connected control ports; unknown ones are ignored.
    void selectProgram(unsigned long bank, unsigned long program);

private:
    enum class Stage : uint8_t { off, attack, decay, release };

    struct Voice {
        Stage stage = Stage::off;
        bool keyDown = false;
        bool sustained = false;   // key released while the pedal was down
        bool fastRelease = false;
        uint8_t note = 0;
        uint64_t startOrder = 0;
        float velocity = 0.0f;
        float gain = 0.0f;
        float panLeft = 0.0f, panRight = 0.0f;
        float env = 0.0f;
        float phase1 = 0.0f, phase2 = 0.0f;
        float inc1 = 0.0f, inc2 = 0.0f;
        float a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;              // resonant stage
        float b1 = 0.0f, b2 = 0.0f, b3 = 0.0f;              // flat (Butterworth) stage
        float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f;   // filter integrator states
    };

    // One linear ramp per control tick, so smoothed values move without steps.
    struct Ramp {
        float value = 0.0f;
        float target = 0.0f;
        float step = 0.0f;
    };

    explicit W6_Synth(double rate);
    void reset();
    void readPorts();
    void applyControl(unsigned long control, float raw);
    void controlTick();
    void updateVoice(Voice& v);
    void handleEvent(const snd_seq_event_t& e);
    void noteOn(uint8_t note, uint8_t velocity);
    void noteOff(uint8_t note);
    void controller(unsigned param, int value);
    void releaseAll(bool includeSustained);
    void renderChunk(float* left, float* right, unsigned frames);
    template <int Wave>
    void renderVoice(Voice& v, unsigned frames);
    unsigned sortEvents(const snd_seq_event_t* events, unsigned long count, unsigned long frames);

    double rate;
    float invRate;

    LADSPA_Data* ports[W6_SYNTH_PORT_COUNT] = {};
    float defaults[W6_SYNTH_CONTROL_COUNT] = {};
    float lastPortValue[W6_SYNTH_CONTROL_COUNT] = {};
    bool portSeen[W6_SYNTH_CONTROL_COUNT] = {};
    // A mapped controller that arrives as an event anyway (hosts that forward every CC) wins
    // until the port itself changes.
    float ccOverride[W6_SYNTH_CONTROL_COUNT] = {};
    bool hasOverride[W6_SYNTH_CONTROL_COUNT] = {};
    float control[W6_SYNTH_CONTROL_COUNT] = {};   // sanitised values in force

    Voice voices[W6_SYNTH_MAX_VOICES];
    uint64_t noteCounter = 0;
    bool pedalDown = false;
    float modWheel = 0.0f;     // 0..1
    float pitchBend = 0.0f;    // semitones
    float expression = 1.0f;   // 0..1

    unsigned framesToTick = 0;
    bool smoothingPrimed = false;
    float cutoffLog2 = 0.0f, resonance = 0.0f, volumeLevel = 0.0f, wetLevel = 0.0f;
    float tickSmoothing = 0.0f;
    float resonanceK = 2.0f, drive = 1.0f;
    float attackStep = 0.0f, decayCoef = 0.0f, releaseCoef = 0.0f, fastReleaseCoef = 0.0f;
    float vibratoPhase = 0.0f, vibrato = 0.0f;
    Ramp volume, chorusWet;
    uint32_t noise = 0x1234567u;

    float* chorusLine = nullptr;
    unsigned chorusMask = 0;
    unsigned chorusWrite = 0;
    float chorusPhase = 0.0f;
    float chorusBase = 0.0f, chorusDepth = 0.0f, chorusRate = 0.0f;

    float mixLeft[W6_SYNTH_CONTROL_FRAMES] = {};
    float mixRight[W6_SYNTH_CONTROL_FRAMES] = {};
    float discard[W6_SYNTH_CONTROL_FRAMES] = {};
    uint32_t eventOrder[W6_SYNTH_MAX_SORTED_EVENTS] = {};
    uint32_t eventFrame[W6_SYNTH_MAX_SORTED_EVENTS] = {};
};
