/*
 * Builds a range, a parameter and a starting value for each control input, then keeps later values
 * inside those ranges. makeParameters must run first, since makeMaps, the clamping and
 * takeDefaults all read the ranges it fills. makeMaps adds a shortcut for continuous parameters;
 * where it has no linear map, setNormalised returns false and the caller has to go through the
 * parameter. Ports numbered from W6_MAX_PARAMETERS up have neither range nor parameter and live in
 * extraInputs or the shared extraOutput.
 */
#include "plugin/W6_Controls.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

// Room for the largest of the parameter kinds the wrapper makes.
constexpr size_t W6_PARAM_SLOT_BYTES = std::max({sizeof(W6_ParamFloat), sizeof(W6_ParamInt), sizeof(W6_ParamText)});

// One shared pair of texts for every toggled port.
const char* const W6_TOGGLE_TEXTS[2] = {"Off", "On"};
constexpr uint32_t W6_TOGGLE_COUNT = 2;

}   // namespace

W6_ControlRange W6_MakeControlRange(const W6_SynthPort& p) {
    W6_ControlRange range{};
    range.boundedBelow = p.boundedBelow;
    range.boundedAbove = p.boundedAbove;
    range.lower = p.lowerBound;
    range.upper = p.upperBound;
    // Bounds given backwards are swapped: 10..2 is kept as 2..10.
    if (range.boundedBelow && range.boundedAbove && range.lower > range.upper) {
        range.lower = p.upperBound;
        range.upper = p.lowerBound;
    }
    // Set first because the clamp on the next line reads fallback when it is handed a NaN. With
    // bounds 2..10, a default of 20 gives 10 and a NaN default gives 2.
    range.fallback = 0.0f;
    range.fallback = W6_ClampControl(range, std::isnan(p.defaultValue) ? range.lower : p.defaultValue);
    if (std::isnan(range.fallback)) range.fallback = 0.0f;
    return range;
}

W6_ControlMap W6_MakeControlMap(const W6_ParamFloat& parameter, const W6_ControlRange& range) {
    W6_ControlMap map{};
    // The zeroed map has linear false, which sends stepped values through the parameter's own
    // mapping.
    if (parameter.stepped) return map;
    // The parameter holds its mapping at the float range, the port at its bounds.
    map.scale = parameter.span;
    map.offset = parameter.minValue;
    // An open side still gets a finite limit, so a double beyond the float range is held to it
    // before setNormalised narrows it to float.
    map.lower = range.boundedBelow ? range.lower : -FLT_MAX;
    map.upper = range.boundedAbove ? range.upper : FLT_MAX;
    map.fallback = W6_ClampControl(range, range.fallback);
    // False also when a bound is NaN, as the comparison then fails.
    map.linear = map.lower <= map.upper;
    return map;
}

float W6_HostValue(W6_Parameter* parameter, float value) {
    float x = parameter->toNormalised(value);
    // Written as a negated test so that NaN gives 0 along with negative values.
    if (!(x >= 0.0f)) return 0.0f;
    return x > 1.0f ? 1.0f : x;
}

W6_Controls::~W6_Controls() {
    free(maps);
}

void W6_Controls::makeParameters(W6_Plugin& plugin, const W6_Synth& synth, float* values) {
    uint32_t count = synth.numControlInputs() < static_cast<uint32_t>(W6_MAX_PARAMETERS)
                         ? synth.numControlInputs()
                         : static_cast<uint32_t>(W6_MAX_PARAMETERS);
    // One allocation for all of them (synths have hundreds of ports, and a scan makes an
    // instance); without it, one each.
    plugin.reserveParameterStorage(count, W6_PARAM_SLOT_BYTES);
    for (uint32_t k = 0; k < count; ++k) {
        const W6_SynthPort p = synth.controlInput(k);
        ranges[k] = W6_MakeControlRange(p);
        // A program change before the first resume reports these rather than zeros.
        values[k] = ranges[k].fallback;

        // Null when no reserved storage is to be had; the parameter then comes from the heap, and
        // the cleanup below must follow the same choice.
        void* slot = plugin.parameterSlot(W6_PARAM_SLOT_BYTES);
        W6_Parameter* parameter;
        // Tested before the integer flag, so a port carrying both becomes an Off/On parameter.
        if (p.flags & W6_SYNTH_PORT_TOGGLED) {
            // Truncated toward zero; a negative or NaN default reads as "Off".
            uint32_t index =
                p.defaultValue >= 1.0f && p.defaultValue < 4.0e9f ? static_cast<uint32_t>(p.defaultValue) : 0;
            parameter = slot != nullptr ? new (slot) W6_ParamText(p.name, index, W6_TOGGLE_COUNT, W6_TOGGLE_TEXTS)
                                        : new W6_ParamText(p.name, index, W6_TOGGLE_COUNT, W6_TOGGLE_TEXTS);
        } else if (p.flags & W6_SYNTH_PORT_INTEGER) {
            parameter = slot != nullptr ? new (slot) W6_ParamInt(p.name, p.defaultValue, p.lowerBound, p.upperBound)
                                        : new W6_ParamInt(p.name, p.defaultValue, p.lowerBound, p.upperBound);
        } else {
            auto* real = slot != nullptr ? new (slot)
                                               W6_ParamFloat(p.name, p.defaultValue, p.lowerBound, p.upperBound, 0.0f)
                                         : new W6_ParamFloat(p.name, p.defaultValue, p.lowerBound, p.upperBound, 0.0f);
            // A side the hint leaves open was mapped as 0 or 1: no bound to tell a host of.
            real->setBounded(ranges[k].boundedBelow, ranges[k].boundedAbove);
            parameter = real;
        }
        // A refused parameter is still owned here. One built in a slot only has its destructor
        // run, because the memory belongs to the plugin's storage; a heap one is deleted.
        if (!plugin.appendParameter(parameter)) {
            if (slot != nullptr)
                parameter->~W6_Parameter();
            else
                delete parameter;
        }
    }
}

void W6_Controls::makeMaps(W6_Plugin& plugin, uint32_t numControlInputs) {
    uint32_t count = static_cast<uint32_t>(plugin.parameterCount());
    if (count > numControlInputs) count = numControlInputs;
    free(maps);
    // Stays 0 until the table is complete, so if the allocation fails setNormalised declines every
    // control instead of reading a null table.
    numMaps = 0;
    maps = count > 0 ? static_cast<W6_ControlMap*>(calloc(count, sizeof(W6_ControlMap))) : nullptr;
    if (maps == nullptr) return;
    for (uint32_t k = 0; k < count; ++k) {
        W6_Parameter* any = plugin.param(static_cast<int32_t>(k));
        // The skipped entry stays zeroed by calloc, so its linear is false.
        if (any == nullptr || !W6_IsFloatParameter(any->type)) continue;
        maps[k] = W6_MakeControlMap(*static_cast<W6_ParamFloat*>(any), ranges[k]);
    }
    numMaps = count;
}

void W6_Controls::clampAll(float* values, uint32_t numControlInputs) const {
    // The second limit is the size of ranges, since a synth may have more inputs than parameters.
    for (uint32_t k = 0; k < numControlInputs && k < static_cast<uint32_t>(W6_MAX_PARAMETERS); ++k)
        values[k] = clamp(k, values[k]);
}

float* W6_Controls::inputSlot(uint32_t k, float* values) {
    // Port W6_MAX_PARAMETERS reads extraInputs[0]. k must be below W6_SYNTH_MAX_CONTROL_PORTS,
    // which sets the array's size; it is not checked here.
    return k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? &values[k] : &extraInputs[k - W6_MAX_PARAMETERS];
}

float* W6_Controls::outputSlot(uint32_t k, float* outputs) {
    return k < static_cast<uint32_t>(W6_MAX_PARAMETERS) ? &outputs[k] : &extraOutput;
}

void W6_Controls::takeDefaults(const W6_Synth& synth, float* values) {
    for (uint32_t k = 0; k < synth.numControlInputs(); ++k) {
        float value = synth.controlInput(k).defaultValue;
        // Ports past the parameters have no stored range, so their default is taken as the synth
        // gives it.
        if (k < static_cast<uint32_t>(W6_MAX_PARAMETERS))
            values[k] = clamp(k, value);
        else
            extraInputs[k - W6_MAX_PARAMETERS] = value;
    }
}

bool W6_Controls::setFromController(uint32_t k, float value, float* values, uint32_t numControlInputs) {
    if (k >= numControlInputs) return false;
    if (k >= static_cast<uint32_t>(W6_MAX_PARAMETERS)) {
        // With no fallback stored for these ports, a NaN is dropped and the previous value stays;
        // a parameter's NaN becomes its fallback in clamp below.
        if (!std::isnan(value)) extraInputs[k - W6_MAX_PARAMETERS] = value;
        return false;
    }
    values[k] = clamp(k, value);
    return true;
}
