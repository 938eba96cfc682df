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

// Room of a parameter's display buffer: 63 characters and the terminating zero. Hosts show
// at most 8; every instance holds one buffer per parameter, up to 256 of them.
constexpr uint32_t W6_PARAM_DISPLAY_CHARS = 63;
constexpr int32_t W6_PARAM_FLOAT_DISPLAY_WIDTH = 5;
constexpr uint32_t W6_PARAM_INT_DISPLAY_WIDTH = 10;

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
};

// Whole numbers: a float range with step 1, shown without decimals.
class W6_ParamInt : public W6_ParamFloat {
public:
    W6_ParamInt(const char* name, float defaultValue, float minValue, float maxValue);
    const char* getDisplay(float normalised) override;
};

// One text of a list per value 0 .. count - 1. The list is borrowed.
class W6_ParamText : public W6_ParamFloat {
public:
    W6_ParamText(const char* name, uint32_t defaultIndex, uint32_t count, const char* const* texts);
    // An index outside the list (normalised value below 0, a null list or entry) shows
    // the empty text instead of reading past the list.
    const char* getDisplay(float normalised) override;

    const char* const* texts;
    uint32_t numTexts;
};
