// The number and text conversions behind every display text, with any value, width, base
// and sign mode, each into a buffer of exactly the size its contract names; plus the
// bounded copy, the one-character edits, the path cutting and the parameter classes'
// mapping and displays with any range. Integer texts must read back as their value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/W6_Parameter.h"
#include "support/W6_Text.h"

namespace {

// The abort is what makes libFuzzer stop and keep the input as a failure. The detail goes through
// c_str(), so a text with a zero byte inside prints only up to that byte.
[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    fprintf(stderr, "w6fuzz: %s %s\n", what, detail.c_str());
    abort();
}

// A heap buffer of exactly bytes, so a write past it is a sanitizer report.
struct Buffer {
    // A size of 0 still gets one byte, so data points at real storage that memset and free can
    // take.
    explicit Buffer(size_t bytes) : data(static_cast<char*>(malloc(bytes > 0 ? bytes : 1))) {
        // The fill is not zero, so a conversion that forgets its terminator sends the later strlen
        // past the block's end instead of finding a zero by luck.
        memset(data, 'x', bytes > 0 ? bytes : 1);
    }
    ~Buffer() { free(data); }
    // The struct owns its malloc block; a copy would free the same pointer twice.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    char* data;
};

// The decimal reading W6_StringToInt promises: blanks and tabs, one sign, digits, with
// 32-bit wrap-around.
int32_t referenceStringToInt(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = *text == '-';
    // One sign is skipped, so "--5" stops at the second minus and reads as 0.
    if (*text == '-' || *text == '+') ++text;
    uint32_t value = 0;
    // Unsigned arithmetic keeps the wrap-around defined: "4294967297" comes to 1. Signed overflow
    // would be undefined.
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
    // Negating before the cast lets the lowest value through: for "-2147483648" value is
    // 2147483648, 0u - value is the same bits, and the cast gives the int32_t minimum.
    return static_cast<int32_t>(negative ? 0u - value : value);
}

double doubleFrom(FuzzedDataProvider& in) {
    static const double special[] = {NAN,      INFINITY, -INFINITY, 0.0,     -0.0, 0.7,   440.0,
                                     123456.0, 1e-300,   -1e300,    9.99999, 0.05, 5e-324};
    // The range includes std::size(special), one past the last entry, and that pick takes a number
    // from the input. ConsumeFloatingPoint yields finite values, so NaN and the infinities come
    // from the table.
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(special));
    return pick < std::size(special) ? special[pick] : in.ConsumeFloatingPoint<double>();
}

float floatFrom(FuzzedDataProvider& in) {
    static const float special[] = {NAN,  INFINITY, -INFINITY, 0.0f,    -0.0f, 1.0f,     0.5f,
                                    2.0f, -1.0f,    1e-45f,    3.4e38f, 20.0f, 20000.0f, 16.0f};
    // Two picks lie past the table: the first gives a value from 0 to 1, the second any finite
    // float.
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(special) + 1);
    if (pick < std::size(special)) return special[pick];
    return pick == std::size(special) ? in.ConsumeProbability<float>() : in.ConsumeFloatingPoint<float>();
}

void checkPrintable(const char* text, const char* what) {
    // The cast matters where char is signed: byte 0xE9 would otherwise be negative and not compare
    // as 233.
    for (const char* p = text; *p != 0; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E) finding(what, text);
}

void floatToString(FuzzedDataProvider& in) {
    const double value = doubleFrom(in);
    // The module's displays use 5; 0 leaves room for the terminator alone.
    const int32_t width = in.ConsumeIntegralInRange<int32_t>(0, 40);
    const int32_t signMode = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    // Width counts characters without the terminator, so width 0 gets a single byte.
    Buffer out(static_cast<size_t>(width) + 1);
    const char* text = W6_FloatToString(out.data, value, width, signMode);
    // The result may lie outside the buffer only when it reads "0"; the checks below therefore use
    // text, not out.data.
    if (text != out.data && strcmp(text, "0") != 0) finding("FloatToString gave a foreign text");
    if (strlen(text) > static_cast<size_t>(width)) finding("FloatToString wider than asked", text);
    // NaN and the infinities are held to this set too, so letters such as "nan" or "inf" count as
    // a finding.
    for (const char* p = text; *p != 0; ++p)
        if (strchr("0123456789.-+ ", *p) == nullptr) finding("FloatToString wrote a stray character", text);
}

void intToString(FuzzedDataProvider& in) {
    const int32_t value = in.ConsumeIntegral<int32_t>();
    const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    const uint32_t base = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    const int32_t signMode = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    // The size stays the same whatever width and base are drawn, including bases 0 and 1 and
    // widths up to 40.
    Buffer out(W6_INT_TEXT_SIZE);
    const char* text = W6_IntToString(out.data, value, width, base, signMode);
    if (strlen(text) >= W6_INT_TEXT_SIZE) finding("IntToString longer than its buffer", text);
    checkPrintable(text, "IntToString wrote a control byte");
    // Base 10 with room for every digit and the sign reads back as the value.
    if (base == 10 && width >= 11 && width <= W6_INT_WIDTH_MAX && W6_StringToInt(text) != value)
        finding("IntToString does not read back", text);
}

void textReading(FuzzedDataProvider& in) {
    const std::string text = in.ConsumeRandomLengthString(64);
    if (W6_StringToInt(text.c_str()) != referenceStringToInt(text.c_str())) finding("StringToInt", text);
    // Infinity is accepted here; NaN alone is a finding.
    const double number = W6_StringToFloat(text.c_str());
    if (std::isnan(number)) finding("StringToFloat gave NaN", text);
}

void copyAndEdit(FuzzedDataProvider& in) {
    const std::string source = in.ConsumeRandomLengthString(300);
    const uint32_t limit = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    // The limit leaves out the terminator: limit 3 with "abcde" must give "abc" in four bytes.
    Buffer copy(limit + 1);
    W6_CopyText(copy.data, source.c_str(), limit);
    // The source may hold zero bytes, so its C length is used rather than size().
    const size_t expected = std::min<size_t>(limit, strlen(source.c_str()));
    if (strlen(copy.data) != expected || memcmp(copy.data, source.c_str(), expected) != 0) finding("CopyText", source);

    const std::string prefix = in.ConsumeRandomLengthString(8);
    Buffer hex(strlen(prefix.c_str()) + W6_HEX_DIGITS_MAX + 1);
    W6_AppendHex(hex.data, prefix.c_str(), in.ConsumeIntegral<int32_t>());

    const size_t length = strlen(source.c_str());
    // Positions run from two before the text to two past its end, so both edits also meet places
    // outside it.
    const int32_t pos = in.ConsumeIntegralInRange<int32_t>(-2, static_cast<int32_t>(length) + 2);
    // Room for the text, one added character and the terminator; the delete buffer below needs no
    // extra byte.
    Buffer insert(length + 2);
    memcpy(insert.data, source.c_str(), length + 1);
    // The character starts at 1, as a zero would end the text early.
    W6_InsertChar(insert.data, pos, in.ConsumeIntegralInRange<char>(1, 127));
    Buffer remove(length + 1);
    memcpy(remove.data, source.c_str(), length + 1);
    W6_DeleteChar(remove.data, pos);

    // Path cutting happens in place and never grows the text.
    Buffer path(length + 1);
    memcpy(path.data, source.c_str(), length + 1);
    // The four calls share one buffer, so each works on whatever the previous one left.
    W6_GetFileExt(path.data);
    W6_GetFileName(path.data);
    W6_StripFileExt(path.data);
    W6_StripFileName(path.data);
    if (strlen(path.data) > length) finding("path cutting grew the text", source);
}

void parameters(FuzzedDataProvider& in) {
    static const char* const texts[] = {"Off", "On", nullptr, "Third"};
    // The bounds are drawn independently, so they can be equal, reversed, infinite or NaN.
    const float lower = floatFrom(in);
    const float upper = floatFrom(in);
    const float value = floatFrom(in);
    W6_ParamFloat linear("p", floatFrom(in), lower, upper, in.ConsumeBool() ? 0.0f : floatFrom(in));
    W6_ParamInt whole("i", floatFrom(in), lower, upper);
    // The range stops at 4, the number of entries in texts; the null entry and the null table are
    // cases of their own.
    W6_ParamText list("t", in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegralInRange<uint32_t>(0, 4),
                      in.ConsumeBool() ? texts : nullptr);
    W6_Parameter plain("q", floatFrom(in));
    W6_Parameter* all[] = {&linear, &whole, &list, &plain};
    for (W6_Parameter* p : all) {
        const char* display = p->getDisplay(value);
        if (strlen(display) > W6_PARAM_DISPLAY_CHARS) finding("display longer than its buffer", display);
        // The result is dropped: with such ranges no exact round trip can be expected, so this
        // step relies on the sanitizers.
        p->toNormalised(p->fromNormalised(value));
        p->getDisplay(p->getDefault());
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Each pass takes at least one byte for the choice of case, so the loop ends, and one input
    // can chain several checks.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            floatToString(in);
            break;
        case 1:
            intToString(in);
            break;
        case 2:
            textReading(in);
            break;
        case 3:
            copyAndEdit(in);
            break;
        case 4:
            parameters(in);
            break;
        }
    }
    return 0;
}
