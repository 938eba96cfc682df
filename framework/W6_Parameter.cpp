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

// A typed number: blanks, a sign, then a digit (or a point and a digit). Anything else,
// "inf" and "nan" included, is no value; trailing text (a unit) is ignored.
bool readNumber(const char* text, double* value) {
    if (text == nullptr) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '-' || *p == '+') ++p;
    if (*p == '.') ++p;
    if (!W6_IsDigit(*p)) return false;
    while (*text == ' ' || *text == '\t' || *text == '+') ++text;
    const double read = W6_StringToFloat(text);
    if (!std::isfinite(read)) return false;
    *value = read;
    return true;
}

// A typed value's place in 0..1, or false when it lies outside the range: a value the
// parameter cannot take is refused rather than moved to a bound the user did not type.
// Rounding at the ends is allowed for.
constexpr float W6_TYPED_SLACK = 1e-6f;
bool placeTyped(float x, float* normalised) {
    if (!(x >= -W6_TYPED_SLACK && x <= 1.0f + W6_TYPED_SLACK)) return false;
    *normalised = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    return true;
}

// Whole-number bound inside the 32-bit range: ceil for a lower bound, floor for an upper.
int32_t wholeBound(float bound, bool lower) {
    const double whole = lower ? std::ceil(static_cast<double>(bound)) : std::floor(static_cast<double>(bound));
    if (whole >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (whole <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(whole);
}

bool sameText(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (W6_ToLower(static_cast<unsigned char>(*a)) != W6_ToLower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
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
void W6_Parameter::getFacts(W6_ParamFacts* facts) {
    *facts = W6_ParamFacts{};
}

bool W6_Parameter::fromText(const char* text, float* normalised) {
    double value = 0.0;
    if (!readNumber(text, &value)) return false;
    return placeTyped(toNormalised(toFiniteFloat(value)), normalised);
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
    boundedBelow = true;
    boundedAbove = true;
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

bool W6_ParamFloat::fromText(const char* text, float* normalised) {
    return W6_Parameter::fromText(text, normalised);
}

void W6_ParamFloat::setBounded(bool below, bool above) {
    boundedBelow = below;
    boundedAbove = above;
}

W6_ParamInt::W6_ParamInt(const char* parameterName, float defaultInRange, float minimum, float maximum)
    : W6_ParamFloat(parameterName, defaultInRange, minimum, maximum, 1.0f) {
    type = W6_PARAM_INT;
    // Steps of 1 from a fractional bound give no whole number at all (0.5, 1.5, ...): the
    // range is the whole numbers inside the bounds, where there are any.
    const float low = std::ceil(minimum), high = std::floor(maximum);
    if ((low != minimum || high != maximum) && low <= high) setup(parameterName, "", defaultInRange, low, high, 1.0f);
}

const char* W6_ParamInt::getDisplay(float normalised) {
    const int32_t value = floorToInt(fromNormalised(normalised));
    const char* text = W6_IntToString(displayText, value, W6_PARAM_INT_DISPLAY_WIDTH, 10, 0);
    if (text != displayText) W6_CopyText(displayText, text, W6_PARAM_DISPLAY_CHARS);
    return displayText;
}

void W6_ParamInt::getFacts(W6_ParamFacts* facts) {
    *facts = W6_ParamFacts{};
    facts->isInteger = true;
    const float low = minValue < maxValue ? minValue : maxValue;
    const float high = minValue < maxValue ? maxValue : minValue;
    if (!boundedBelow || !boundedAbove || std::isnan(low) || std::isnan(high)) return;
    facts->minimum = wholeBound(low, true);
    facts->maximum = wholeBound(high, false);
    facts->hasRange = facts->minimum <= facts->maximum;
}

bool W6_ParamInt::fromText(const char* text, float* normalised) {
    double value = 0.0;
    if (!readNumber(text, &value)) return false;
    return placeTyped(toNormalised(toFiniteFloat(std::round(value))), normalised);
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

void W6_ParamText::getFacts(W6_ParamFacts* facts) {
    *facts = W6_ParamFacts{};
    facts->isSwitch = numTexts == 2;
}

bool W6_ParamText::fromText(const char* text, float* normalised) {
    if (text == nullptr) return false;
    while (*text == ' ' || *text == '\t') ++text;
    for (uint32_t k = 0; texts != nullptr && k < numTexts; ++k) {
        if (texts[k] != nullptr && sameText(texts[k], text)) {
            return placeTyped(toNormalised(static_cast<float>(k)), normalised);
        }
    }
    double value = 0.0;
    if (numTexts == 0 || !readNumber(text, &value)) return false;
    return placeTyped(toNormalised(toFiniteFloat(std::round(value))), normalised);
}
