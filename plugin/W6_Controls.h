// The parameter <-> control port mapping: which VST parameter each control input is, how a
// host's value becomes the port's value (kept inside the port's bounds) and back, and where
// the control ports past the parameters read and write. Owns the ports' ranges, the one-step
// maps of continuous parameters and the memory of the ports past W6_MAX_PARAMETERS; the values
// of the parameters' ports are the wrapper's (they lie beside its hot line). [host] makes the
// tables at set-up; [audio] writes values for the next synth call; [osc] reads the tables to
// answer the GUI. Makes no DSSI call.
#pragma once

#include <cmath>
#include <cstdint>

#include "framework/W6_Plugin.h"
#include "plugin/W6_Synth.h"

// Control ports past the parameters still need somewhere to read and write.
constexpr uint32_t W6_EXTRA_CONTROL_INPUTS = W6_SYNTH_MAX_CONTROL_PORTS - W6_MAX_PARAMETERS;

// The bounds a control input's value is kept in, from its LADSPA range hint: a side
// without a bound is open. fallback replaces a NaN.
struct W6_ControlRange {
    float lower;
    float upper;
    float fallback;
    bool boundedBelow;
    bool boundedAbove;
};

// How a parameter's normalised value becomes its control input's value in one step, for a
// continuous parameter: value * scale + offset, held in lower..upper (the port's bounds, or
// the float range on an open side), NaN replaced by fallback. As the parameter's mapping
// and W6_ClampControl together give it.
struct W6_ControlMap {
    double scale;
    double offset;
    double lower;
    double upper;
    float fallback;
    bool linear;   // false: the parameter maps it (stepped values)
};

// [any] The range of a control input (bounds in order, fallback its clamped default).
W6_ControlRange W6_MakeControlRange(const W6_SynthPort& port);
// [any] value kept in range; a NaN becomes the fallback.
inline float W6_ClampControl(const W6_ControlRange& range, float value) {
    if (std::isnan(value)) value = range.fallback;
    if (range.boundedBelow && value < range.lower) value = range.lower;
    if (range.boundedAbove && value > range.upper) value = range.upper;
    return value;
}
// [any] The one-step map of a continuous parameter over its port's range.
W6_ControlMap W6_MakeControlMap(const W6_ParamFloat& parameter, const W6_ControlRange& range);
// [any] A synth's control value as the host may hold it: normalised, and inside 0..1 even
// where the port's bounds are wider than the parameter's range (toggled ports bounded 0..2).
float W6_HostValue(W6_Parameter* parameter, float value);

class W6_Controls {
public:
    // Built inside a zero-filled wrapper instance: the tables are not cleared again.
    W6_Controls() : maps(nullptr), numMaps(0), extraOutput(0) {}
    ~W6_Controls();
    W6_Controls(const W6_Controls&) = delete;
    W6_Controls& operator=(const W6_Controls&) = delete;

    // [host] One parameter per control input (at most W6_MAX_PARAMETERS), their ranges, and
    // each value its port's clamped default.
    void makeParameters(W6_Plugin& plugin, const W6_Synth& synth, float* values);
    // [host] Once the parameters and their ports' bounds are known (with the effect record).
    void makeMaps(W6_Plugin& plugin, uint32_t numControlInputs);

    // [any] Control k's value kept inside its port's bounds (k below W6_MAX_PARAMETERS).
    float clamp(uint32_t k, float value) const { return W6_ClampControl(ranges[k], value); }
    // [host] or [audio] Every parameter's port value back inside its bounds (a program may
    // write anything).
    void clampAll(float* values, uint32_t numControlInputs) const;
    // [audio] A continuous parameter's normalised value into its port's value in one step;
    // false for a parameter the framework maps.
    bool setNormalised(uint32_t k, float normalised, float* values) const {
        if (k >= numMaps || !maps[k].linear) return false;
        const W6_ControlMap& map = maps[k];
        double value = static_cast<double>(normalised) * map.scale + map.offset;
        if (value < map.lower) value = map.lower;
        if (value > map.upper) value = map.upper;
        const auto x = static_cast<float>(value);
        values[k] = x == x ? x : map.fallback;   // NaN fails both bounds
        return true;
    }

    // [host] Where control input k reads and control output k writes: values[k] and
    // outputs[k] for the parameters, the part's own memory past them.
    float* inputSlot(uint32_t k, float* values);
    float* outputSlot(uint32_t k, float* outputs);
    // [host] Every control input its port's default, the parameters' clamped.
    void takeDefaults(const W6_Synth& synth, float* values);
    // [audio] A mapped controller's value for control k: true when k is a parameter (its new
    // value is then values[k]); a port past them takes it without a parameter.
    bool setFromController(uint32_t k, float value, float* values, uint32_t numControlInputs);

private:
    W6_ControlRange ranges[W6_MAX_PARAMETERS];
    // One per parameter with a control input, made with the effect record; null before.
    W6_ControlMap* maps;
    uint32_t numMaps;
    // Control inputs past W6_MAX_PARAMETERS read their defaults here; control outputs past
    // it share one slot that nothing reads.
    float extraInputs[W6_EXTRA_CONTROL_INPUTS];
    float extraOutput;
};
