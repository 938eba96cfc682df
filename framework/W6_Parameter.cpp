#include "framework/W6_Parameter.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "support/W6_Text.h"

namespace {

// floor() into a 32-bit integer without the undefined conversion of NaN or of values
// beyond the integer range (a host may set any float as a parameter value).
int32_t floorToInt(float value) {
    if (std::isnan(value)) return 0;
    const double floored = std::floor(static_cast<double>(value));
    if (floored >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (floored <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(floored);
}

// A mapped value as a float: beyond the float range it is held at +-FLT_MAX instead of
// becoming infinite (or undefined, as a conversion); NaN stays NaN.
float toFiniteFloat(double value) {
    if (value > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (value < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(value);
}

// The number conversions write straight into the display buffer.
static_assert(W6_PARAM_DISPLAY_CHARS + 1 >= W6_INT_TEXT_SIZE);
static_assert(W6_PARAM_DISPLAY_CHARS >= W6_PARAM_FLOAT_DISPLAY_WIDTH);

// Steps of a stepped range are kept where numSteps +/- 1 stays representable.
constexpr double W6_MAX_STEP_COUNT = 1 << 30;

}   // namespace

W6_Parameter::W6_Parameter()
    : type(W6_PARAM_PLAIN),
      name("param"),
      label(""),
      defaultValue(0.0f),
      automatable(1),
      index(-1),
      tag(0),
      displayText{} {}

W6_Parameter::W6_Parameter(const char* parameterName, float normalisedDefault) : W6_Parameter() {
    name = parameterName;
    defaultValue = normalisedDefault;
}

W6_Parameter::~W6_Parameter() {}

const char* W6_Parameter::getName() {
    return name;
}
const char* W6_Parameter::getLabel() {
    return label;
}
void W6_Parameter::setLabel(const char* text) {
    label = text;
}

const char* W6_Parameter::getDisplay(float normalised) {
    const double value = fromNormalised(normalised);
    const char* text = W6_FloatToString(displayText, value, W6_PARAM_FLOAT_DISPLAY_WIDTH, 0);
    if (text != displayText) W6_CopyText(displayText, text, W6_PARAM_DISPLAY_CHARS);
    return displayText;
}

float W6_Parameter::getDefault() {
    return defaultValue;
}
int32_t W6_Parameter::canAutomate() {
    return automatable;
}
int32_t W6_Parameter::getIndex() {
    return index;
}
void W6_Parameter::setIndex(int32_t value) {
    index = value;
}
float W6_Parameter::fromNormalised(float normalised) {
    return normalised;
}
float W6_Parameter::toNormalised(float value) {
    return value;
}
int32_t W6_Parameter::getTag() {
    return tag;
}
void W6_Parameter::setTag(int32_t value) {
    tag = value;
}

W6_ParamFloat::W6_ParamFloat(const char* parameterName, float defaultInRange, float minimum, float maximum,
                             float stepSize) {
    type = W6_PARAM_FLOAT;
    setup(parameterName, "", defaultInRange, minimum, maximum, stepSize);
}

void W6_ParamFloat::setup(const char* parameterName, const char* unitLabel, float defaultInRange, float minimum,
                          float maximum, float stepSize) {
    name = parameterName;
    label = unitLabel;
    minValue = minimum;
    maxValue = maximum;
    step = stepSize;
    index = -1;
    range = maxValue - minValue;
    invRange = range != 0.0f && std::isfinite(range) ? 1.0f / range : 0.0f;
    // A zero range (one text, or minimum equal to maximum) maps everything to the minimum
    // instead of producing an infinite or undefined normalised default.
    span = static_cast<double>(maxValue) - static_cast<double>(minValue);
    invSpan = span != 0.0 && std::isfinite(span) ? 1.0 / span : 0.0;
    stepValue = step;
    if (step > 0.0f) {
        stepped = true;
        const double q = span / static_cast<double>(step);
        double rounded = q >= 0.0 ? q + 0.5 : q - 0.5;
        if (std::isnan(rounded)) rounded = 0.0;
        if (rounded > W6_MAX_STEP_COUNT) rounded = W6_MAX_STEP_COUNT;
        if (rounded < -W6_MAX_STEP_COUNT) rounded = -W6_MAX_STEP_COUNT;
        numSteps = static_cast<int32_t>(rounded) + 1;
        // More steps than can be counted: fewer, wider ones still reach the whole range.
        if ((rounded == W6_MAX_STEP_COUNT || rounded == -W6_MAX_STEP_COUNT) && numSteps != 1)
            stepValue = span / static_cast<double>(numSteps - 1);
        stepWidth = numSteps != 1 ? 1.0f / static_cast<float>(numSteps - 1) : 1.0f;
        halfStepWidth = stepWidth * 0.5f;
    } else {
        stepped = false;
        numSteps = 1;
        stepWidth = 1.0f;
        halfStepWidth = 0.0f;
    }
    defaultValue = toFiniteFloat((static_cast<double>(defaultInRange) - minValue) * invSpan);
}

float W6_ParamFloat::fromNormalised(float normalised) {
    if (!stepped) return toFiniteFloat(static_cast<double>(normalised) * span + minValue);
    if (std::isnan(normalised)) return normalised;
    int32_t position = floorToInt(normalised * static_cast<float>(numSteps));
    if (position >= numSteps) position = numSteps - 1;
    return toFiniteFloat(static_cast<double>(position) * stepValue + minValue);
}

float W6_ParamFloat::toNormalised(float value) {
    return toFiniteFloat((static_cast<double>(value) - minValue) * invSpan);
}

W6_ParamInt::W6_ParamInt(const char* parameterName, float defaultInRange, float minimum, float maximum)
    : W6_ParamFloat(parameterName, defaultInRange, minimum, maximum, 1.0f) {
    type = W6_PARAM_INT;
}

const char* W6_ParamInt::getDisplay(float normalised) {
    const int32_t value = floorToInt(fromNormalised(normalised));
    const char* text = W6_IntToString(displayText, value, W6_PARAM_INT_DISPLAY_WIDTH, 10, 0);
    if (text != displayText) W6_CopyText(displayText, text, W6_PARAM_DISPLAY_CHARS);
    return displayText;
}

W6_ParamText::W6_ParamText(const char* parameterName, uint32_t defaultIndex, uint32_t count,
                           const char* const* textList)
    : W6_ParamFloat(parameterName, static_cast<float>(defaultIndex), 0.0f, static_cast<float>(count - 1u), 1.0f),
      texts(textList),
      numTexts(count) {
    type = W6_PARAM_TEXT;
}

const char* W6_ParamText::getDisplay(float normalised) {
    const int32_t position = floorToInt(fromNormalised(normalised));
    const char* text = "";
    if (texts != nullptr && position >= 0 && static_cast<uint32_t>(position) < numTexts && texts[position] != nullptr) {
        text = texts[position];
    }
    W6_CopyText(displayText, text, W6_PARAM_DISPLAY_CHARS);
    return displayText;
}
