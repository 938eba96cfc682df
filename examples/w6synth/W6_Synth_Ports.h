// Ports and factory programs of the example synth: one table that the descriptor, the engine
// and select_program all read, so a port's hints, its fallback value and its controller agree.
#pragma once

#include <ladspa.h>

// Audio outputs first (left before right): hosts that connect "the first two outputs" get a
// stereo pair in the right order.
enum W6_Synth_Port : unsigned long {
    W6_SYNTH_OUT_LEFT,
    W6_SYNTH_OUT_RIGHT,
    W6_SYNTH_WAVEFORM,
    W6_SYNTH_OCTAVE,
    W6_SYNTH_DETUNE,
    W6_SYNTH_CUTOFF,
    W6_SYNTH_RESONANCE,
    W6_SYNTH_ENV_AMOUNT,
    W6_SYNTH_ATTACK,
    W6_SYNTH_DECAY,
    W6_SYNTH_SUSTAIN,
    W6_SYNTH_RELEASE,
    W6_SYNTH_CHORUS,
    W6_SYNTH_VOLUME,
    W6_SYNTH_PORT_COUNT
};

constexpr unsigned long W6_SYNTH_FIRST_CONTROL = W6_SYNTH_WAVEFORM;
constexpr unsigned long W6_SYNTH_CONTROL_COUNT = W6_SYNTH_PORT_COUNT - W6_SYNTH_FIRST_CONTROL;
constexpr int W6_SYNTH_NO_CONTROLLER = -1;

enum W6_Synth_Waveform { W6_SYNTH_SAW, W6_SYNTH_SQUARE, W6_SYNTH_TRIANGLE, W6_SYNTH_SINE };

struct W6_Synth_PortDef {
    const char* name;
    LADSPA_PortDescriptor kind;
    LADSPA_PortRangeHintDescriptor hints;
    float lower;
    float upper;
    int midiController;   // MIDI CC that drives the port, or W6_SYNTH_NO_CONTROLLER
};

constexpr LADSPA_PortRangeHintDescriptor W6_SYNTH_BOUNDED = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
constexpr LADSPA_PortDescriptor W6_SYNTH_AUDIO_OUT = LADSPA_PORT_AUDIO | LADSPA_PORT_OUTPUT;
constexpr LADSPA_PortDescriptor W6_SYNTH_CONTROL_IN = LADSPA_PORT_CONTROL | LADSPA_PORT_INPUT;

// Names stay within the 8 characters a VST host shows of a parameter name. Controllers follow
// the General MIDI 2 sound-controller assignments so keyboards with labelled knobs just work.
// Logarithmic ports take only defaults that do not depend on the scale (minimum, maximum, 0, 1,
// 100, 440): some hosts, our own VST wrapper among them, interpolate low/middle/high linearly
// even on a logarithmic range, and 5 s of attack would be no default at all. Times are the
// time to fall (or rise) by 60 dB.
inline constexpr W6_Synth_PortDef W6_SYNTH_PORTS[W6_SYNTH_PORT_COUNT] = {
    {"Out L", W6_SYNTH_AUDIO_OUT, 0, 0.0f, 0.0f, W6_SYNTH_NO_CONTROLLER},
    {"Out R", W6_SYNTH_AUDIO_OUT, 0, 0.0f, 0.0f, W6_SYNTH_NO_CONTROLLER},
    {"Waveform", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_MINIMUM, 0.0f, 3.0f,
     W6_SYNTH_NO_CONTROLLER},
    {"Octave", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_0, -2.0f, 2.0f,
     W6_SYNTH_NO_CONTROLLER},
    {"Detune", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_DEFAULT_LOW, 0.0f, 50.0f, 94},
    {"Cutoff", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_LOGARITHMIC | LADSPA_HINT_DEFAULT_440, 20.0f,
     20000.0f, 74},
    {"Reso", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_DEFAULT_LOW, 0.0f, 1.0f, 71},
    {"Env Amt", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_DEFAULT_MIDDLE, 0.0f, 1.0f, W6_SYNTH_NO_CONTROLLER},
    {"Attack", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_LOGARITHMIC | LADSPA_HINT_DEFAULT_MINIMUM, 0.003f,
     10.0f, 73},
    {"Decay", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_LOGARITHMIC | LADSPA_HINT_DEFAULT_1, 0.01f, 10.0f,
     75},
    {"Sustain", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_DEFAULT_HIGH, 0.0f, 1.0f, W6_SYNTH_NO_CONTROLLER},
    {"Release", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_LOGARITHMIC | LADSPA_HINT_DEFAULT_1, 0.01f, 10.0f,
     72},
    {"Chorus", W6_SYNTH_CONTROL_IN, LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_1, 0.0f, 0.0f, 93},
    {"Volume", W6_SYNTH_CONTROL_IN, W6_SYNTH_BOUNDED | LADSPA_HINT_DEFAULT_HIGH, 0.0f, 1.0f, 7},
};

struct W6_Synth_Program {
    const char* name;
    // In control-port order: waveform, octave, detune, cutoff, reso, env amt, attack, decay,
    // sustain, release, chorus, volume.
    float values[W6_SYNTH_CONTROL_COUNT];
};

constexpr unsigned long W6_SYNTH_PROGRAM_BANK = 0;
constexpr unsigned long W6_SYNTH_PROGRAM_COUNT = 8;

// Program 0 is the port defaults: hosts that write every port's default after selecting a
// program (our VST wrapper does at its first block) then play the same sound.
inline constexpr W6_Synth_Program W6_SYNTH_PROGRAMS[W6_SYNTH_PROGRAM_COUNT] = {
    {"Warm Poly", {W6_SYNTH_SAW, 0, 12.5f, 440.0f, 0.25f, 0.5f, 0.003f, 1.0f, 0.75f, 1.0f, 1, 0.75f}},
    {"Soft Strings", {W6_SYNTH_SAW, 0, 20.0f, 1500.0f, 0.1f, 0.2f, 0.4f, 1.0f, 0.9f, 1.2f, 1, 0.7f}},
    {"Square Lead", {W6_SYNTH_SQUARE, 0, 6.0f, 2500.0f, 0.35f, 0.4f, 0.005f, 0.2f, 0.8f, 0.15f, 0, 0.65f}},
    {"Mellow Keys", {W6_SYNTH_TRIANGLE, 0, 4.0f, 3000.0f, 0.1f, 0.3f, 0.003f, 0.9f, 0.3f, 0.5f, 1, 0.8f}},
    {"Sine Bells", {W6_SYNTH_SINE, 1, 7.0f, 8000.0f, 0.0f, 0.0f, 0.004f, 1.5f, 0.0f, 1.5f, 1, 0.8f}},
    {"Pluck Bass", {W6_SYNTH_SAW, -1, 8.0f, 250.0f, 0.5f, 0.7f, 0.003f, 0.25f, 0.2f, 0.12f, 0, 0.85f}},
    {"Brass Section", {W6_SYNTH_SAW, 0, 10.0f, 700.0f, 0.15f, 0.6f, 0.06f, 0.5f, 0.7f, 0.25f, 1, 0.7f}},
    {"Hollow Organ", {W6_SYNTH_SQUARE, 0, 3.0f, 4000.0f, 0.0f, 0.0f, 0.005f, 0.1f, 1.0f, 0.08f, 1, 0.6f}},
};

// [any] The value a LADSPA host derives from the port's default hint; the engine uses it for
// control ports the host left unconnected.
float W6_SynthHintDefault(const W6_Synth_PortDef& def);
