// Parameter objects: a name, a unit label, a default, and the mapping between the
// normalised value 0..1 that the host exchanges and the value the plug-in works with.
// The values themselves live in the instance's value arrays; a parameter only converts.
// Texts given to a parameter are borrowed and must outlive it.
#pragma once

#include <cstdint>

constexpr int32_t W6_PARAM_PLAIN = 1;
constexpr int32_t W6_PARAM_FLOAT = 2;
constexpr int32_t W6_PARAM_INT = 3;
constexpr int32_t W6_PARAM_TEXT = 4;
// Whether a parameter of this type is a W6_ParamFloat (the int and text ones derive from it).
constexpr bool W6_IsFloatParameter(int32_t type) {
    return type == W6_PARAM_FLOAT || type == W6_PARAM_INT || type == W6_PARAM_TEXT;
}

// Room of a parameter's display buffer: 63 characters and the terminating zero. Hosts show
// at most 8; every instance holds one buffer per parameter, up to 256 of them.
constexpr uint32_t W6_PARAM_DISPLAY_CHARS = 63;
constexpr int32_t W6_PARAM_FLOAT_DISPLAY_WIDTH = 5;
constexpr uint32_t W6_PARAM_INT_DISPLAY_WIDTH = 10;

// What a parameter tells a host beyond its name and display: how its values step.
struct W6_ParamFacts {
    bool isSwitch;    // two states, off and on
    bool isInteger;   // whole numbers, step 1
    bool hasRange;    // minimum..maximum are its whole-number bounds (integers only)
    int32_t minimum;
    int32_t maximum;
};

// Identity mapping: the normalised value is the value.
class W6_Parameter {
public:
    W6_Parameter();
    W6_Parameter(const char* name, float defaultValue);
    virtual ~W6_Parameter();

    // [any] Borrowed texts.
    virtual const char* getName();
    virtual const char* getLabel();
    // [host]
    virtual void setLabel(const char* text);
    // [host] Display text for a normalised value, written into displayText: valid until the
    // next getDisplay of this parameter.
    virtual const char* getDisplay(float normalised);
    // [any] Normalised default.
    virtual float getDefault();
    virtual int32_t canAutomate();
    virtual int32_t getIndex();
    virtual void setIndex(int32_t value);
    // [any] Pure conversions, safe on the audio thread beside a host thread.
    virtual float fromNormalised(float normalised);
    virtual float toNormalised(float value);
    virtual int32_t getTag();
    virtual void setTag(int32_t value);
    // [host] How the values step; a plain parameter is continuous, without a range.
    virtual void getFacts(W6_ParamFacts* facts);
    // [host] Reads a value typed in the parameter's own units (a number, leading blanks and
    // trailing text such as a unit allowed) into *normalised. False, and *normalised
    // untouched, for a text that holds no value or a value outside the parameter's range.
    virtual bool fromText(const char* text, float* normalised);

    int32_t type;
    const char* name;
    const char* label;
    float defaultValue;
    int32_t automatable;
    int32_t index;
    int32_t tag;
    char displayText[W6_PARAM_DISPLAY_CHARS + 1];
};

// A linear range, continuous (step <= 0) or stepped. The mapping is worked out in double,
// so any finite bounds (-FLT_MAX..FLT_MAX too, whose width overflows a float) map finitely
// and monotonically; results beyond the float range are held at +-FLT_MAX.
class W6_ParamFloat : public W6_Parameter {
public:
    // defaultValue is given in the parameter's own range and stored normalised.
    W6_ParamFloat(const char* name, float defaultValue, float minValue, float maxValue, float step);

    // [host] Sets every range field and puts the parameter back into no list (index -1).
    void setup(const char* name, const char* label, float defaultValue, float minValue, float maxValue, float step);

    float fromNormalised(float normalised) override;
    float toNormalised(float value) override;
    bool fromText(const char* text, float* normalised) override;
    // [host] Which bounds are real: the owner's source may leave a side open, in which case
    // the range is only where the values are mapped, not a limit to tell a host.
    void setBounded(bool below, bool above);

    float minValue;
    float maxValue;
    float step;
    float range;      // maxValue - minValue as a float: infinite for the widest bounds
    float invRange;   // 1 / range, 0 for a zero or infinite range
    bool stepped;
    int32_t numSteps;
    float stepWidth;
    float halfStepWidth;
    double span;        // maxValue - minValue, exact
    double invSpan;     // 1 / span, 0 for a zero span
    double stepValue;   // the value between two steps: step, or wider when the count was capped
    bool boundedBelow;
    bool boundedAbove;
};

// Whole numbers: a float range with step 1, shown without decimals.
class W6_ParamInt : public W6_ParamFloat {
public:
    W6_ParamInt(const char* name, float defaultValue, float minValue, float maxValue);
    const char* getDisplay(float normalised) override;
    // Integer, with its whole-number bounds where both are real and hold a whole number.
    void getFacts(W6_ParamFacts* facts) override;
    // A typed value is rounded to the nearest whole number.
    bool fromText(const char* text, float* normalised) override;
};

// One text of a list per value 0 .. count - 1. The list is borrowed.
class W6_ParamText : public W6_ParamFloat {
public:
    W6_ParamText(const char* name, uint32_t defaultIndex, uint32_t count, const char* const* texts);
    // An index outside the list (normalised value below 0, a null list or entry) shows
    // the empty text instead of reading past the list.
    const char* getDisplay(float normalised) override;
    // A list of two texts is a switch.
    void getFacts(W6_ParamFacts* facts) override;
    // One of the texts (any case), or its position as a number.
    bool fromText(const char* text, float* normalised) override;

    const char* const* texts;
    uint32_t numTexts;
};
