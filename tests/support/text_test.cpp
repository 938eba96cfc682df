// Conversions, path cutting, character classes and edits of the support texts.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "support/W6_Text.h"

namespace {

// Fill byte for buffers before a call. No expected text holds a '#', so a byte that must stay
// untouched is easy to tell from one that was written.
constexpr char kUntouched = '#';

// The width counts the whole text, sign and point included: -0.25 fills width 5 exactly. A sign of
// 0 shows a minus alone, 1 puts '+' and 2 a space before values that are not negative.
struct FloatCase {
    double value;
    int32_t width;
    int32_t sign;
    const char* text;
};

// A value too large for its width saturates to nines instead of growing: 123456 at width 5 gives
// 99999, and -12345 gives -9999 because the minus uses one place. A point that would have no digit
// after it is dropped, so 1.5 at width 2 is "1".
const FloatCase floatCases[] = {
    // the parameter display: width 5, no sign
    {0, 5, 0, "0.000"},
    {0.5, 5, 0, "0.500"},
    {1, 5, 0, "1.000"},
    {10, 5, 0, "10.00"},
    {440, 5, 0, "440.0"},
    {1234, 5, 0, "1234"},   // no room for a fraction digit
    {12345, 5, 0, "12345"},
    {99999.9, 5, 0, "99999"},
    {123456, 5, 0, "99999"},
    {-0.25, 5, 0, "-0.25"},
    {-12345, 5, 0, "-9999"},
    {2.5, 5, 1, "+2.50"},
    {2.5, 5, 2, " 2.50"},
    {double(0.7f), 5, 0, "0.699"},   // one tenth lies above 0.1: truncated, never rounded
    {0.001, 5, 0, "0.001"},
    {0.011, 5, 0, "0.011"},   // an exact 0.1 would scale back to 0.0109999... and show 0.010
    {0.0001, 5, 0, "0.000"},
    {9.99999, 5, 0, "9.999"},
    {-0.0, 5, 0, "0.000"},   // -0 is not below 0
    {-0.0, 5, 1, "+0.00"},
    {1e300, 5, 0, "99999"},
    {INFINITY, 5, 0, "99999"},
    {-INFINITY, 5, 0, "-9999"},
    // other widths
    {3.14159, 8, 0, "3.141589"},   // digits of the double actually stored
    {1.5, 3, 0, "1.5"},
    {1.5, 2, 0, "1"},
    {10, 2, 0, "10"},
    {100, 2, 0, "99"},
    {-5, 1, 0, "-"},
};

TEST(FloatToString, FixedWidthTexts) {
    for (const auto& c : floatCases) {
        char buf[32];
        // The buffer starts with no zero byte in it, so the comparison holds only if the function
        // writes its own terminator right after the last digit.
        std::memset(buf, kUntouched, sizeof buf);
        const char* r = W6_FloatToString(buf, c.value, c.width, c.sign);
        EXPECT_EQ(r, buf) << c.value;
        EXPECT_STREQ(buf, c.text) << c.value << " width " << c.width << " sign " << c.sign;
    }
}

TEST(FloatToString, NullBufferAndNanAreHarmless) {
    EXPECT_STREQ(W6_FloatToString(nullptr, 1.0, 5, 0), "0");
    char buf[16];
    // The digits shown for NaN are left open. The test fixes just the outer form: five characters,
    // each a digit or a point.
    W6_FloatToString(buf, NAN, 5, 0);
    EXPECT_EQ(std::strlen(buf), 5u);
    for (const char* p = buf; *p; ++p) EXPECT_TRUE(*p == '.' || (*p >= '0' && *p <= '9')) << buf;
}

// In base 10 the width includes the sign and an overflow turns into nines: 1000 at width 3 gives
// 999, -1000 gives -99. Other bases print the 32-bit pattern as unsigned: -42 is 4294967254, which
// reads 37777777726 in octal.
struct IntCase {
    int32_t value;
    uint32_t width;
    uint32_t base;
    int32_t sign;
    const char* text;
};

const IntCase intCases[] = {
    {42, 10, 10, 0, "42"},
    {-42, 10, 10, 0, "-42"},
    {42, 10, 10, 1, "+42"},
    {42, 10, 10, 2, " 42"},
    {1000, 3, 10, 0, "999"},
    {-1000, 3, 10, 0, "-99"},
    {999, 3, 10, 0, "999"},
    {0, 10, 10, 0, "0"},
    {0, 10, 10, 1, "+0"},
    {0, 0, 10, 0, ""},
    {7, 0, 10, 0, ""},
    {-5, 0, 10, 0, "-5"},   // no width left for the sign: the digits are never cut, nothing overruns
    {INT32_MAX, 10, 10, 0, "2147483647"},
    {INT32_MIN, 11, 10, 0, "-2147483648"},
    {INT32_MIN, 10, 10, 0, "-999999999"},   // the '-' takes one place of the width
    {42, 33, 10, 0, "42"},
    {255, 10, 16, 0, "FF"},
    {5, 10, 2, 0, "101"},
    {-1, 10, 16, 0, "FFFFFFFF"},   // no sign and no width test outside base 10
    {-1, 1, 2, 1, "11111111111111111111111111111111"},
    {35, 10, 36, 0, "Z"},
    {36, 10, 36, 0, "10"},
    {-42, 10, 8, 0, "37777777726"},
};

TEST(IntToString, WidthsBasesAndSigns) {
    for (const auto& c : intCases) {
        char buf[W6_INT_TEXT_SIZE + 8];
        const char* r = W6_IntToString(buf, c.value, c.width, c.base, c.sign);
        EXPECT_EQ(r, buf) << c.value;
        EXPECT_STREQ(r, c.text) << c.value << " width " << c.width << " base " << c.base;
    }
}

struct RefusedIntCase {
    uint32_t width;
    uint32_t base;
};

// Widths above 33 and bases outside 2..36 answer the constant "0" and leave the buffer alone.
const RefusedIntCase refusedIntCases[] = {{34, 10}, {UINT32_MAX, 16}, {10, 0}, {10, 1}, {10, 37}, {10, 1000}};

TEST(IntToString, RefusesWithoutWriting) {
    for (const auto& c : refusedIntCases) {
        char buf[W6_INT_TEXT_SIZE];
        std::memset(buf, kUntouched, sizeof buf);
        const char* r = W6_IntToString(buf, 123, c.width, c.base, 0);
        EXPECT_STREQ(r, "0") << "width " << c.width << " base " << c.base;
        // The answer must be a separate constant: callers have to use the returned pointer,
        // because their own buffer holds no text after a refusal.
        EXPECT_NE(r, buf);
        for (char ch : buf) EXPECT_EQ(ch, kUntouched);
    }
    EXPECT_STREQ(W6_IntToString(nullptr, 1, 10, 10, 0), "0");
}

struct StringIntCase {
    const char* text;
    int32_t value;
};

// Leading spaces and tabs are skipped, a line feed is not. One sign may follow, then digits up to
// the first other character. Results wrap modulo 2^32: 4294967297 is 2^32 + 1 and reads as 1.
const StringIntCase stringIntCases[] = {
    {"  -17x", -17},
    {"+5", 5},
    {"x5", 0},
    {"", 0},
    {"\t 12", 12},
    {"--5", 0},
    {"+-5", 0},
    {"12 34", 12},
    {"-", 0},
    {"007", 7},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MIN},   // 32-bit wrap-around, no overflow check
    {"-2147483648", INT32_MIN},
    {"4294967297", 1},
    {"\n5", 0},
};

TEST(StringToInt, DecimalTexts) {
    for (const auto& c : stringIntCases) EXPECT_EQ(W6_StringToInt(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(W6_StringToInt(nullptr), 0);
}

// A tolerance of 0 asks for the exact double. Where tenths come in, a row allows some room or
// states the single-precision product itself, because 0.1f is about 0.1000000015 and 5 * 0.1f lies
// above 0.5 by about 7e-9.
struct StringFloatCase {
    const char* text;
    double value;
    double tolerance;
};

// Unlike W6_StringToInt, leading spaces and a plus sign are not accepted: " 5" and "+5" give 0. An
// exponent without digits counts as 0, so "1e" is 1.
const StringFloatCase stringFloatCases[] = {
    {"1.5e-3", 0.0015, 1e-9},   // scaled by the single-precision tenth
    {"2E2", 200, 0},
    {"5.", 5, 0},
    {".5", 5 * double(0.1f), 0},   // exactly five single-precision tenths
    {"+5", 0, 0},
    {" 5", 0, 0},
    {"-2.5", -2.5, 1e-7},
    {"12abc", 12, 0},
    {"1e", 1, 0},
    {"1e+2", 100, 0},
    {"25e-1", 2.5, 1e-7},
    {"abc", 0, 0},
    {"", 0, 0},
    {"0e999999999999", 0, 0},
    {"1e-99999999999", 0, 0},   // huge exponents end at 0 or infinity, and quickly
    {"1e99999999999", INFINITY, 0},
    {"-1e400", -INFINITY, 0},
};

TEST(StringToFloat, DecimalTexts) {
    for (const auto& c : stringFloatCases) {
        const double v = W6_StringToFloat(c.text);
        // The difference of two equal infinities is NaN, which lies within no tolerance, so those
        // rows are compared for equality.
        if (std::isinf(c.value))
            EXPECT_EQ(v, c.value) << '"' << c.text << '"';
        else
            EXPECT_NEAR(v, c.value, c.tolerance) << '"' << c.text << '"';
    }
    EXPECT_EQ(W6_StringToFloat(nullptr), 0.0);
    const double minusZero = W6_StringToFloat("-");
    EXPECT_EQ(minusZero, 0.0);
    EXPECT_TRUE(std::signbit(minusZero));
}

TEST(StringToFloat, ReadsBackWhatFloatToStringWrites) {
    for (double v : {0.0, 0.5, 1.0, 10.0, 440.0, 12345.0, -0.25, 3.25}) {
        char buf[16];
        // The values fit five characters without losing a digit, so a difference comes from
        // reading the tenths. The allowance grows with the value: 1e-7 at 0, about 1.2e-3 at
        // 12345.
        EXPECT_NEAR(W6_StringToFloat(W6_FloatToString(buf, v, 5, 0)), v, 1e-7 * (1 + std::fabs(v))) << buf;
    }
}

struct CopyCase {
    const char* src;
    uint32_t limit;
    const char* text;
};

const CopyCase copyCases[] = {
    {"hello", 10, "hello"}, {"hello", 5, "hello"}, {"hello", 4, "hell"},
    {"hello", 0, ""},       {nullptr, 8, ""},      {"", 8, ""},
};

TEST(CopyText, BoundedAndAlwaysTerminated) {
    for (const auto& c : copyCases) {
        char buf[16];
        std::memset(buf, kUntouched, sizeof buf);
        EXPECT_EQ(W6_CopyText(buf, c.src, c.limit), buf);
        EXPECT_STREQ(buf, c.text) << "limit " << c.limit;
        // The limit leaves out the terminator, so limit + 1 bytes may change and the rest must
        // still hold the fill. With limit 4 the bytes from index 5 on are checked; the minimum
        // keeps the start inside the buffer.
        for (size_t i = std::min<size_t>(c.limit + 1, sizeof buf); i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], kUntouched) << "wrote past limit " << c.limit;
    }
    EXPECT_EQ(W6_CopyText(nullptr, "x", 4), nullptr);
}

// Path cutting: the mutating helpers and the pointer-returning ones in one table.
enum class PathFn { GetFileExt, StripFileExt, GetFileName, StripFileName };

struct PathCase {
    PathFn fn;
    const char* input;
    const char* result;      // nullptr: the function answers a null pointer
    const char* textAfter;   // the caller's text afterwards
    bool pointsIntoText;     // the answer is (a pointer into) the caller's text, not a constant
};

// "NULL" in the table is a four-letter text, the answer when there is nothing to cut at, and not a
// null pointer. For file names a backslash separates only where there is no slash, as "a/b\c" cut
// to "a/" shows. The separator itself stays with the folder part.
const PathCase pathCases[] = {
    {PathFn::GetFileExt, "/a/b.c/file", "NULL", "/a/b.c/file", false},   // a dot in a folder only
    {PathFn::GetFileExt, "/a/b.c/file.so", "so", "/a/b.c/file.so", true},
    {PathFn::GetFileExt, "a.b\\c", "NULL", "a.b\\c", false},
    {PathFn::GetFileExt, "/a/file.tar.gz", "gz", "/a/file.tar.gz", true},
    {PathFn::GetFileExt, "/a/file", "NULL", "/a/file", false},
    {PathFn::GetFileExt, "file.", "", "file.", true},
    {PathFn::StripFileExt, "/a/b.c/file", "NULL", "/a/b.c/file", false},
    {PathFn::StripFileExt, "/a/b.c/file.so", "/a/b.c/file", "/a/b.c/file", true},
    {PathFn::StripFileExt, "./file", "NULL", "./file", false},
    {PathFn::StripFileExt, "/a/file.tar.gz", "/a/file.tar", "/a/file.tar", true},
    {PathFn::StripFileExt, "/a/file", "NULL", "/a/file", false},
    {PathFn::GetFileName, "/a/b\\c", "b\\c", "/a/b\\c", true},   // '/' wins over a later '\'
    {PathFn::GetFileName, "a\\b", "b", "a\\b", true},
    {PathFn::GetFileName, "file", "NULL", "file", false},
    {PathFn::GetFileName, "/dir/", "", "/dir/", true},
    {PathFn::StripFileName, "/a/b/c", "/a/b/", "/a/b/", true},
    {PathFn::StripFileName, "c:\\x\\y", "c:\\x\\", "c:\\x\\", true},
    {PathFn::StripFileName, "a/b\\c", "a/", "a/", true},
    {PathFn::StripFileName, "name", "name", "name", true},
};

const char* callPath(PathFn fn, char* text) {
    switch (fn) {
    case PathFn::GetFileExt:
        return W6_GetFileExt(text);
    case PathFn::StripFileExt:
        return W6_StripFileExt(text);
    case PathFn::GetFileName:
        return W6_GetFileName(text);
    case PathFn::StripFileName:
        return W6_StripFileName(text);
    }
    // Reached by none of the four enumerators. A new one without a case would return null here and
    // stop at the ASSERT_NE in the test.
    return nullptr;
}

TEST(PathText, CutsAtTheLastSeparatorOrDot) {
    for (const auto& c : pathCases) {
        char buf[64];
        // A new copy for each row is needed because the strip functions cut inside the text they
        // get.
        W6_CopyText(buf, c.input, sizeof buf - 1);
        const char* r = callPath(c.fn, buf);
        ASSERT_NE(r, nullptr) << c.input;
        EXPECT_STREQ(r, c.result) << int(c.fn) << " " << c.input;
        EXPECT_STREQ(buf, c.textAfter) << int(c.fn) << " " << c.input;
        // A result inside the buffer dies with it, a constant does not, so the test pins which one
        // a caller gets. For "file." the answer points at the terminator, index 5, which still
        // counts as inside.
        EXPECT_EQ(r >= buf && r < buf + sizeof buf, c.pointsIntoText) << int(c.fn) << " " << c.input;
    }
}

TEST(PathText, NullTexts) {
    EXPECT_STREQ(W6_GetFileExt(nullptr), "NULL");
    EXPECT_STREQ(W6_StripFileExt(nullptr), "NULL");
    EXPECT_STREQ(W6_GetFileName(nullptr), "NULL");
    EXPECT_EQ(W6_StripFileName(nullptr), nullptr);
}

// Character classes as bits, so one row shows a code's whole classification.
constexpr unsigned kAlpha = 1, kDigit = 2, kPrint = 4, kSpace = 8, kUpper = 16, kHex = 32, kAlnum = 64;

struct CharCase {
    int32_t code;
    unsigned classes;
    int32_t lower;
    int32_t upper;
};

// The rows stand on both sides of the range borders, such as '@' before 'A' and '[' after 'Z'.
// Codes are not reduced to a byte: 'A' + 256 counts as printable but not as a letter, and the case
// conversions leave it unchanged.
const CharCase charCases[] = {
    {'A', kAlpha | kPrint | kUpper | kHex | kAlnum, 'a', 'A'},
    {'F', kAlpha | kPrint | kUpper | kHex | kAlnum, 'f', 'F'},
    {'G', kAlpha | kPrint | kUpper | kAlnum, 'g', 'G'},
    {'Z', kAlpha | kPrint | kUpper | kAlnum, 'z', 'Z'},
    {'a', kAlpha | kPrint | kHex | kAlnum, 'a', 'A'},
    {'f', kAlpha | kPrint | kHex | kAlnum, 'f', 'F'},
    {'g', kAlpha | kPrint | kAlnum, 'g', 'G'},
    {'z', kAlpha | kPrint | kAlnum, 'z', 'Z'},
    {'0', kDigit | kPrint | kHex | kAlnum, '0', '0'},
    {'9', kDigit | kPrint | kHex | kAlnum, '9', '9'},
    {'@', kPrint, '@', '@'},
    {'[', kPrint, '[', '['},
    {'`', kPrint, '`', '`'},
    {'{', kPrint, '{', '{'},
    {'/', kPrint, '/', '/'},
    {':', kPrint, ':', ':'},
    {' ', kPrint | kSpace, ' ', ' '},
    {8, 0, 8, 8},
    {9, kSpace, 9, 9},
    {11, kSpace, 11, 11},
    {13, kSpace, 13, 13},
    {14, 0, 14, 14},
    {31, 0, 31, 31},
    {127, kPrint, 127, 127},
    {200, kPrint, 200, 200},
    {'A' + 256, kPrint, 'A' + 256, 'A' + 256},
    {-1, 0, -1, -1},
    {INT32_MIN, 0, INT32_MIN, INT32_MIN},
};

TEST(CharacterClasses, AsciiOnly) {
    for (const auto& c : charCases) {
        const unsigned got = (W6_IsAlpha(c.code) ? kAlpha : 0u) | (W6_IsDigit(c.code) ? kDigit : 0u) |
                             (W6_IsPrintable(c.code) ? kPrint : 0u) | (W6_IsSpace(c.code) ? kSpace : 0u) |
                             (W6_IsUpper(c.code) ? kUpper : 0u) | (W6_IsHexDigit(c.code) ? kHex : 0u) |
                             (W6_IsAlphaNum(c.code) ? kAlnum : 0u);
        EXPECT_EQ(got, c.classes) << "code " << c.code;
        EXPECT_EQ(W6_ToLower(c.code), c.lower) << "code " << c.code;
        EXPECT_EQ(W6_ToUpper(c.code), c.upper) << "code " << c.code;
        // The ternaries above accept any nonzero answer. This loop demands exactly 0 or 1.
        for (auto fn : {W6_IsAlpha, W6_IsDigit, W6_IsPrintable, W6_IsSpace, W6_IsUpper, W6_IsHexDigit, W6_IsAlphaNum}) {
            const int32_t v = fn(c.code);
            EXPECT_TRUE(v == 0 || v == 1) << "code " << c.code;
        }
    }
}

struct EditCase {
    bool insert;
    const char* text;
    int32_t pos;
    const char* result;
};

// A position equal to the length appends on insert, so 3 in "abc" gives "abcx", but it is outside
// for delete, where the last valid position is 2.
const EditCase editCases[] = {
    {true, "abc", 1, "axbc"}, {true, "abc", 3, "abcx"},        {true, "abc", 0, "xabc"},  {true, "", 0, "x"},
    {true, "abc", 4, "abc"},   // outside the text: unchanged
    {true, "abc", -1, "abc"}, {true, "abc", INT32_MAX, "abc"}, {false, "abc", 0, "bc"},   {false, "abc", 2, "ab"},
    {false, "abc", 3, "abc"}, {false, "abc", 10, "abc"},       {false, "abc", -1, "abc"}, {false, "", 0, ""},
};

TEST(CharEdit, InsertAndDeleteInPlace) {
    for (const auto& c : editCases) {
        char buf[16];
        std::memset(buf, kUntouched, sizeof buf);
        W6_CopyText(buf, c.text, 8);
        const char* r = c.insert ? W6_InsertChar(buf, c.pos, 'x') : W6_DeleteChar(buf, c.pos);
        EXPECT_EQ(r, buf);
        EXPECT_STREQ(buf, c.result) << (c.insert ? "insert" : "delete") << " at " << c.pos << " in " << c.text;
        // After an insert the terminator sits at length + 1, so length + 2 is the first byte that
        // must not change: index 5 for "abc".
        EXPECT_EQ(buf[std::strlen(c.text) + 2], kUntouched) << "wrote past the grown text";
    }
    EXPECT_EQ(W6_InsertChar(nullptr, 0, 'x'), nullptr);
    EXPECT_EQ(W6_DeleteChar(nullptr, 0), nullptr);
}

struct HexCase {
    const char* prefix;
    int32_t value;
    const char* text;
};

// No digit is written for 0, and a null prefix counts as empty. A negative value is widened first:
// INT32_MIN becomes FFFFFFFF80000000, which reads 00000008ffffffff from its low end.
const HexCase hexCases[] = {
    {"id", 255, "idff"},
    {"id", 4096, "id0001"},   // least significant digit first
    {"id", 0, "id"},
    {"id", 0x1234, "id4321"},
    {"", -1, "ffffffffffffffff"},   // sign-extended to 64 bits
    {"p", INT32_MIN, "p00000008ffffffff"},
    {nullptr, 10, "a"},
};

TEST(AppendHex, PrefixThenLowDigitsFirst) {
    for (const auto& c : hexCases) {
        char buf[40];
        std::memset(buf, kUntouched, sizeof buf);
        W6_AppendHex(buf, c.prefix, c.value);
        EXPECT_STREQ(buf, c.text) << c.value;
    }
}

}   // namespace
