// Maths helpers: values that expose a wrong constant, a wrong branch or a wrong shift.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "support/W6_Math.h"

namespace {

// Each test fills a local table of rows holding a label, the result of a helper call and the value
// wanted, so the helpers have already run when the comparing starts. Integer rows are compared in
// a plain loop with exact equality. Float rows go through check(), which picks NaN, exact or
// tolerance comparison for each row. Many wanted values pin what an approximation itself returns
// instead of the true mathematical value, so a more accurate helper would fail here too. The tests
// share no state and can run in any order.
struct IntCase {
    const char* what;
    // 64 bits wide so that signed and unsigned 32-bit results fit in one table. 0x80000000 stays
    // positive here, and a helper that returned it as a negative int32_t would not match.
    int64_t got;
    int64_t want;
};

TEST(MathInt, BitTricksAndIntegerStatistics) {
    const int32_t four[] = {1, 2, 3, 4};
    // Tells an unsigned sum from a signed one: 0xFFFFFFFE twice wraps to 0xFFFFFFFC, and half of
    // that is 0x7FFFFFFE, where signed arithmetic would give -2.
    const int32_t negative[] = {-2, -2};
    const int32_t pythagoras[] = {3, 4};
    // Here the square itself overflows 32 bits. Each one wraps to 605032704, the two add up to
    // 1210065408 without a further wrap, half is 605032704 again and its root truncates to 24597.
    const int32_t big[] = {70000, 70000};
    // Here each square, 2500000000, still fits in 32 unsigned bits and only the sum overflows:
    // 5000000000 wraps to 705032704, half is 352516352 and the root truncates to 18775. A 64-bit
    // sum would give 50000.
    const int32_t large[] = {50000, 50000};
    // The edge rows fix conventions callers may lean on: 0 counts as a power of two,
    // NextPowerOfTwo wraps to 0 above 0x80000000, and the statistics return 0 for a count of 0.
    // RmsInt also returns 0 for a null pointer with a count of 3, so it must test the pointer
    // before reading.
    const IntCase cases[] = {
        {"NextPowerOfTwo 0", W6_NextPowerOfTwo(0), 0},
        {"NextPowerOfTwo 1", W6_NextPowerOfTwo(1), 1},
        {"NextPowerOfTwo 5", W6_NextPowerOfTwo(5), 8},
        {"NextPowerOfTwo 8", W6_NextPowerOfTwo(8), 8},
        {"NextPowerOfTwo 0x40000001", W6_NextPowerOfTwo(0x40000001u), 0x80000000u},
        {"NextPowerOfTwo 0x80000000", W6_NextPowerOfTwo(0x80000000u), 0x80000000u},
        {"NextPowerOfTwo 0x80000001", W6_NextPowerOfTwo(0x80000001u), 0},
        {"IsPowerOfTwo 0", W6_IsPowerOfTwo(0), 1},
        {"IsPowerOfTwo 1", W6_IsPowerOfTwo(1), 1},
        {"IsPowerOfTwo 6", W6_IsPowerOfTwo(6), 0},
        {"IsPowerOfTwo 0x80000000", W6_IsPowerOfTwo(0x80000000u), 1},
        {"ReverseBits 1", W6_ReverseBits(1), 0x80000000u},
        {"ReverseBits 0x80000000", W6_ReverseBits(0x80000000u), 1},
        {"ReverseBits 0", W6_ReverseBits(0), 0},
        {"ReverseBits 0x12345678", W6_ReverseBits(0x12345678u), 0x1E6A2C48u},
        {"ReverseBits ~0", W6_ReverseBits(0xFFFFFFFFu), 0xFFFFFFFFu},
        {"BitCount 0xFF", W6_BitCount(0xFF), 8},
        {"BitCount 0", W6_BitCount(0), 0},
        {"BitCount ~0", W6_BitCount(0xFFFFFFFFu), 32},
        {"MaxInt", W6_MaxInt(-3, 2), 2},
        {"MinInt", W6_MinInt(-3, 2), -3},
        {"ClampSymmetricInt above", W6_ClampSymmetricInt(5, 3), 3},
        {"ClampSymmetricInt below", W6_ClampSymmetricInt(-5, 3), -3},
        {"ClampSymmetricInt inside", W6_ClampSymmetricInt(-2, 3), -2},
        {"AverageInt", W6_AverageInt(4, four), 2},   // 10 / 4, integer division
        {"AverageInt unsigned sum", W6_AverageInt(2, negative), 0x7FFFFFFE},
        {"AverageInt count 0", W6_AverageInt(0, four), 0},
        {"RmsInt", W6_RmsInt(2, pythagoras), 3},             // sqrt(25 / 2 = 12), truncated
        {"RmsInt square wraps", W6_RmsInt(2, big), 24597},   // 70000^2 mod 2^32 = 605032704
        {"RmsInt sum wraps", W6_RmsInt(2, large), 18775},    // 2 * 50000^2 mod 2^32 = 1410065408
        {"RmsInt count 0", W6_RmsInt(0, four), 0},
        {"RmsInt null", W6_RmsInt(3, nullptr), 0},
    };
    // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Both values are doubles because widening a float is exact: a float result can be compared with a
// long decimal literal down to its last bit.
struct FloatCase {
    const char* what;
    double got;
    double want;
    // Exact rows need a wanted value that a float can hold, such as 0.6875 or 1e-18f. A double 0.3
    // differs from 0.3f by about 1e-8, so such rows carry a small tolerance.
    double tolerance;   // 0: exact
};

// All rows fail at the same few source lines in this loop, so the label is what identifies the
// row.
void check(const FloatCase* begin, const FloatCase* end) {
    for (const FloatCase* c = begin; c != end; ++c) {
        // NaN has to be handled first, because it equals nothing, itself included, and both other
        // branches would fail on it. A NaN result where a number is wanted does fail in those
        // branches, as it should. The exact branch treats -0 and +0 as equal, so a row that cares
        // about the sign of zero must test signbit itself.
        if (std::isnan(c->want))
            EXPECT_TRUE(std::isnan(c->got)) << c->what << " gave " << c->got;
        else if (c->tolerance == 0)
            EXPECT_EQ(c->got, c->want) << c->what;
        else
            EXPECT_NEAR(c->got, c->want, c->tolerance) << c->what;
    }
}

// Takes the row count from the array type, so adding a row needs no other edit. It accepts a real
// array only, not a pointer.
template <size_t N>
void check(const FloatCase (&cases)[N]) {
    check(cases, cases + N);
}

TEST(MathApprox, TrigonometricAndHyperbolic) {
    // Rows against std:: functions bound the error, while rows with plain numbers pin the
    // approximation's own offset: AcosApprox(1) is 0.11 although acos(1) is 0, and CoshApprox(0)
    // is 1.025 although cosh(0) is 1. ParabolicSin2 is measured against ParabolicSin with a
    // tighter tolerance than either has against the sine, so the two must be changed together.
    const FloatCase cases[] = {
        {"FastCos 0", W6_FastCos(0), 1, 0},
        {"FastCos 1", W6_FastCos(1), std::cos(1.0), 0.001},
        {"FastCos 1 + 2pi (wraps)", W6_FastCos(1 + 2 * M_PI), std::cos(1.0), 0.001},
        {"FastCos -1", W6_FastCos(-1), std::cos(1.0), 0.001},
        {"FastCos pi", W6_FastCos(M_PI), -1, 0.001},
        {"FastSin pi/2", W6_FastSin(M_PI / 2), 1, 0.001},
        {"FastSin 0", W6_FastSin(0), 0, 0.001},
        {"ParabolicSin 0.5", W6_ParabolicSin(0.5f), std::sin(0.5), 0.001},
        {"ParabolicSin -2", W6_ParabolicSin(-2), std::sin(-2.0), 0.002},
        {"ParabolicSin2 0.5", W6_ParabolicSin2(0.5f), W6_ParabolicSin(0.5f), 1e-6},
        {"ParabolicSin2 3", W6_ParabolicSin2(3), W6_ParabolicSin(3), 1e-6},
        {"CosPade 0", W6_CosPade(0), 1, 0},
        {"CosPade 1", W6_CosPade(1), std::cos(1.0), 1e-5},
        {"TanPade 0.5", W6_TanPade(0.5f), std::tan(0.5), 1e-5},
        {"AtanPade 1", W6_AtanPade(1), M_PI / 4, 2e-3},
        {"TanhRational 0.5", W6_TanhRational(0.5f), std::tanh(0.5), 5e-3},
        {"TanhRational 3", W6_TanhRational(3), 1, 0},   // 3*36/108
        {"AcosApprox 0", W6_AcosApprox(0), 1.571, 1e-6},
        {"AcosApprox 1", W6_AcosApprox(1), 0.11, 1e-6},
        {"AcosApprox -1", W6_AcosApprox(-1), 3.032, 1e-6},
        {"AsinApprox 0", W6_AsinApprox(0), 0, 0.002},
        {"AsinApprox 0.5", W6_AsinApprox(0.5f), std::asin(0.5), 0.01},
        {"AsinApprox 1", W6_AsinApprox(1), M_PI / 2, 0.002},
        {"Cosh 1", W6_Cosh(1), std::cosh(1.0), 1e-6},
        {"Cosh -2", W6_Cosh(-2), std::cosh(2.0), 1e-5},
        {"CoshApprox 0", W6_CoshApprox(0), 1.025, 1e-7},
        {"CoshApprox 1", W6_CoshApprox(1), 1.518, 1e-6},
        {"SinhApprox 0", W6_SinhApprox(0), 0, 0},
        {"SinhApprox 1", W6_SinhApprox(1), 1.172, 1e-6},
        {"SinhApprox -1", W6_SinhApprox(-1), -1.172, 1e-6},
    };
    check(cases);
}

TEST(MathApprox, ExponentialsLogarithmsAndRoots) {
    // FastExp(0) is 0.971 and FastPow(2, 3) is 8.93, not 1 and 8, and the zero tolerance holds
    // them to the bit. The two inverse square roots of 4 differ only from the sixth decimal on,
    // yet each has its own exact row, so one cannot stand in for the other. For -4 they even
    // differ in sign; those rows store a comparison as 1 or 0, with a cast because braces reject
    // narrowing a bool to double.
    const FloatCase cases[] = {
        // the exact bit patterns of the high-word trick
        {"FastExp 0", W6_FastExp(0), 0.9710078239440918, 0},
        {"FastExp 1", W6_FastExp(1), 2.769420623779297, 0},
        {"FastExp -1", W6_FastExp(-1), 0.3748302459716797, 0},
        {"FastPow 2^3", W6_FastPow(2, 3), 8.927749633789062, 0},
        {"FastPow 2^0", W6_FastPow(2, 0), 0.9710078239440918, 0},
        {"PowInt 2^10", W6_PowInt(2, 10), 1024, 0},
        {"PowInt 3^0", W6_PowInt(3, 0), 1, 0},
        {"PowInt -2^3", W6_PowInt(-2, 3), -8, 0},
        {"PowInt 1.5^5", W6_PowInt(1.5f, 5), 7.59375, 0},
        {"FastLog2 1", W6_FastLog2(1), 0.05, 1e-7},
        {"FastLog2 8", W6_FastLog2(8), 3.05, 1e-6},
        {"FastLog2 0.5", W6_FastLog2(0.5f), -0.95, 1e-6},
        {"FastLog2 3", W6_FastLog2(3), 1.55, 1e-6},   // exponent 1 - 1, mantissa 1.5, 0.05
        {"FastLog2 -1", W6_FastLog2(-1), 0, 0},
        {"FastLog2 0", W6_FastLog2(0), 0, 0},
        {"FastLog2 NaN", W6_FastLog2(NAN), 0, 0},
        {"Ln e", W6_Ln(float(M_E)), 1, 1e-6},
        {"Ln 1", W6_Ln(1), 0, 0},
        {"Log10Series 1", W6_Log10Series(1), 0, 0},
        {"Log10Series 1.1", W6_Log10Series(1.1f), std::log10(1.1), 1e-6},
        {"FastSqrt 4", W6_FastSqrt(4), 2.0, 0.01},
        {"FastSqrt 0", W6_FastSqrt(0), 0.001, 1e-9},   // the added 0.001
        {"FastInvSqrt 4", W6_FastInvSqrt(4), 0.499, 0.001},
        {"FastInvSqrtEstimate 4", W6_FastInvSqrtEstimate(4), 0.48311251401901245, 0},
        {"FastInvSqrtGuess 4", W6_FastInvSqrtGuess(4), 0.4831075370311737, 0},
        // sign-preserving shift in Guess, zero-filling in Estimate
        {"FastInvSqrtGuess -4 > 0", double(W6_FastInvSqrtGuess(-4) > 1e38f), 1, 0},
        {"FastInvSqrtEstimate -4 < 0", double(W6_FastInvSqrtEstimate(-4) < -1e38f), 1, 0},
        {"FastReciprocal 2", W6_FastReciprocal(2), 0.46666663885116577, 0},
        {"FastReciprocalPow2 4", W6_FastReciprocalPow2(4), 0.25, 0},
        {"FastReciprocalPow2 0.125", W6_FastReciprocalPow2(0.125f), 8, 0},
    };
    check(cases);
}

TEST(MathUtility, ClampsIntegerPartsAndConversions) {
    // Receives the second result of SplitFloat. The call stands before the table so that both
    // results can be used as rows.
    float integerPart = 0;
    // A negative input with a fraction tells truncation from floor: truncation gives -2 and -0.75,
    // floor would give -3 and 0.25.
    const float fraction = W6_SplitFloat(-2.75f, &integerPart);
    // Boundary rows say which side a limit belongs to. Wrap(360, 0, 360) is 0, so the upper end is
    // excluded; reversed limits work like ordered ones, and an empty range returns its limit.
    // Modulo takes the sign of the divisor: -1 by 3 gives 2, 5 by -3 gives -1. DbToGain is exactly
    // 0 at -144 but still positive at -143.9. Clamp with lo above hi gives hi, as when the upper
    // limit is applied last. Max and Min depend on argument order once a NaN is involved.
    const FloatCase cases[] = {
        {"Clamp above", W6_Clamp(5, 0, 1), 1, 0},
        {"Clamp below", W6_Clamp(-5, 0, 1), 0, 0},
        {"Clamp inside", W6_Clamp(0.5f, 0, 1), 0.5, 0},
        {"Clamp lo > hi", W6_Clamp(0.5f, 2, 1), 1, 0},
        {"ClampSymmetric above", W6_ClampSymmetric(5, 1), 1, 0},
        {"ClampSymmetric below", W6_ClampSymmetric(-5, 1), -1, 0},
        {"ClampBranchless inside", W6_ClampBranchless(0.3f, 0.2f, 0.9f), 0.3, 1e-7},
        {"ClampBranchless above", W6_ClampBranchless(5, 0, 1), 1, 0},
        {"ClampBranchless below", W6_ClampBranchless(-5, 0, 1), 0, 0},
        {"Max", W6_Max(1, 2), 2, 0},
        {"Min", W6_Min(1, 2), 1, 0},
        {"Max NaN first", W6_Max(NAN, 1), 1, 0},
        {"Min NaN second", W6_Min(1, NAN), NAN, 0},   // "a if b > a, else b"
        {"Sign -3", W6_Sign(-3), -1, 0},
        {"Sign 3", W6_Sign(3), 1, 0},
        {"Sign 0", W6_Sign(0), 0, 0},
        {"Sign NaN", W6_Sign(NAN), 0, 0},
        {"Square", W6_Square(-3), 9, 0},
        {"Trunc -2.7", W6_Trunc(-2.7f), -2, 0},
        {"Trunc 2.7", W6_Trunc(2.7f), 2, 0},
        {"Round 2.5", W6_Round(2.5f), 3, 0},
        {"Round -2.5", W6_Round(-2.5f), -3, 0},
        {"Round 2.4", W6_Round(2.4f), 2, 0},
        {"Round -2.4", W6_Round(-2.4f), -2, 0},
        {"Fraction -2.75", W6_Fraction(-2.75f), -0.75, 0},
        {"SplitFloat fraction", fraction, -0.75, 0},
        {"SplitFloat integer", integerPart, -2, 0},
        {"SplitFloat null pointer", W6_SplitFloat(1.5f, nullptr), 0.5, 0},
        {"Modulo -1 3", W6_Modulo(-1, 3), 2, 0},
        {"Modulo 5 -3", W6_Modulo(5, -3), -1, 0},
        {"Modulo 7 3", W6_Modulo(7, 3), 1, 0},
        {"Wrap 370 in 0..360", W6_Wrap(370, 0, 360), 10, 0},
        {"Wrap -10 in 360..0", W6_Wrap(-10, 360, 0), 350, 0},
        {"Wrap 7 in 5..5", W6_Wrap(7, 5, 5), 5, 0},
        {"Wrap 360 in 0..360", W6_Wrap(360, 0, 360), 0, 0},
        {"Wrap 3 in 2..4", W6_Wrap(3, 2, 4), 3, 0},
        {"KillDenormal 0", W6_KillDenormal(0), 1e-18f, 0},
        {"FlushDenormal 1e-40", W6_FlushDenormal(1e-40f), 0, 0},
        {"FlushDenormal 1e-30", W6_FlushDenormal(1e-30f), 1e-30f, 0},
        {"FlushDenormal -1", W6_FlushDenormal(-1), -1, 0},
        {"FlushDenormal -0 gives +0", double(std::signbit(W6_FlushDenormal(-0.0f))), 0, 0},
        {"SoftClip 0.5", W6_SoftClip(0.5f), 0.6875, 0},
        {"SoftClip -0.5", W6_SoftClip(-0.5f), -0.6875, 0},
        {"SoftClip 2", W6_SoftClip(2), 1, 0},
        {"SoftClip 1", W6_SoftClip(1), 1, 0},
        {"SoftClip -3", W6_SoftClip(-3), -1, 0},
        {"Curve shape 0.5", W6_Curve(0.3f, 0.5f), 0.3, 1e-6},
        {"Curve x 0", W6_Curve(0, 0.2f), 0, 0},
        {"Curve x 1", W6_Curve(1, 0.2f), 1, 0},
        {"Curve x 1 shape 0", W6_Curve(1, 0), 1, 0},
        {"Curve bends towards k", W6_Curve(0.5f, 0.2f), 0.2, 0.002},
        {"DbToGain 0", W6_DbToGain(0), 1, 0},
        {"DbToGain -6", W6_DbToGain(-6), 0.501, 0.001},
        {"DbToGain 20", W6_DbToGain(20), 10, 1e-5},
        {"DbToGain -144", W6_DbToGain(-144), 0, 0},
        {"DbToGain -143.9", double(W6_DbToGain(-143.9f) > 0), 1, 0},
        {"DbToGain NaN", W6_DbToGain(NAN), 0, 0},
        {"NoteToHz 69", W6_NoteToHz(69), 440, 0},
        {"NoteToHz 81", W6_NoteToHz(81), 880, 0},
        {"NoteToHz 57", W6_NoteToHz(57), 220, 1e-4},
        {"NoteToHz 60", W6_NoteToHz(60), 261.6256, 1e-3},
        {"Sinc 0", W6_Sinc(0), 1, 0},
        {"Sinc 1", W6_Sinc(1), 0, 1e-6},
        {"Sinc 0.5", W6_Sinc(0.5f), 2 / M_PI, 1e-6},
    };
    check(cases);
}

// With a count of 0 the float statistics give NaN, where the integer versions give 0, so a caller
// that may pass an empty block has to expect it.
TEST(MathBlocks, StatisticsAndWindows) {
    const float three[] = {1, 2, 3};
    // The float mean of the squares keeps its half: 25 / 2 is 12.5 here, while RmsInt divides the
    // same 25 down to 12.
    const float pythagoras[] = {3, 4};
    // Window positions run from -1 to 1 with the peak of 1 at 0. Beyond the edge the triangle
    // stays at 0: 1 - |2| would be -1, so the row for 2 catches a lost limit. Hamming ends at 0.54
    // - 0.46 = 0.08 instead of 0, and Blackman at 0.5 is 0.42 + 0 - 0.08 = 0.34, which shows a
    // swapped coefficient that the rows at 0 and 1 could miss.
    const FloatCase cases[] = {
        {"Average", W6_Average(3, three), 2, 0},
        {"Average count 0", W6_Average(0, three), NAN, 0},
        {"Rms", W6_Rms(2, pythagoras), std::sqrt(12.5), 1e-6},
        {"Rms count 0", W6_Rms(0, pythagoras), NAN, 0},
        {"WindowRect", W6_WindowRect(0.7f), 1, 0},
        {"WindowTriangle 0", W6_WindowTriangle(0), 1, 0},
        {"WindowTriangle 0.5", W6_WindowTriangle(0.5f), 0.5, 0},
        {"WindowTriangle -0.25", W6_WindowTriangle(-0.25f), 0.75, 0},
        {"WindowTriangle 1", W6_WindowTriangle(1), 0, 0},
        {"WindowTriangle -1", W6_WindowTriangle(-1), 0, 0},
        {"WindowTriangle 2", W6_WindowTriangle(2), 0, 0},
        {"WindowTriangle NaN", W6_WindowTriangle(NAN), 0, 0},
        {"WindowWelch 0.5", W6_WindowWelch(0.5f), 0.75, 0},
        {"WindowHann 0", W6_WindowHann(0), 1, 0},
        {"WindowHann 0.5", W6_WindowHann(0.5f), 0.5, 1e-6},
        {"WindowHann 1", W6_WindowHann(1), 0, 1e-6},
        {"WindowHamming 0", W6_WindowHamming(0), 1, 0},
        {"WindowHamming 1", W6_WindowHamming(1), 0.08, 1e-6},
        {"WindowBlackman 0", W6_WindowBlackman(0), 1, 1e-7},
        {"WindowBlackman 1", W6_WindowBlackman(1), 0, 1e-6},
        {"WindowBlackman 0.5", W6_WindowBlackman(0.5f), 0.34, 1e-6},
        {"WindowGauss 0", W6_WindowGauss(0), 1, 0},
        {"WindowGauss 0.5", W6_WindowGauss(0.5f), std::exp(-2.0), 1e-7},
    };
    check(cases);
}

}   // namespace
