// Integer tricks, fast approximations, clamps, unit conversions, block statistics and window
// shapes for plug-in code. All [any] and safe on the audio path: no state, no lock, no
// allocation. Arguments and results are floats unless stated; the constants are deliberate
// (changing one changes every caller's sound), so keep them as they are.
// Kept on purpose for plug-ins built on the framework; the wrapper itself uses none of it.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

constexpr float W6_PI = 3.1415927f;
constexpr float W6_TWO_PI = 6.2831855f;
constexpr float W6_HALF_PI = 1.5707964f;
constexpr float W6_INV_TWO_PI = 0.15915494f;
// Levels at or below this many decibels are silence.
constexpr float W6_DB_FLOOR = -144.0f;
constexpr double W6_DB_TO_LN = 0.115129254;   // ln 10 / 20
constexpr float W6_SEMITONE = 0.083333336f;   // 1 / 12
constexpr float W6_LN2 = 0.6931472f;
constexpr float W6_LOG10_E = 0.43429452f;

namespace w6_math_detail {
inline uint32_t bits(float x) {
    return std::bit_cast<uint32_t>(x);
}
inline float fromBits(uint32_t b) {
    return std::bit_cast<float>(b);
}
inline double fromHigh(uint32_t high) {
    return std::bit_cast<double>(uint64_t(high) << 32);
}
}   // namespace w6_math_detail

// ---- integers ----

// A count of 0 gives 0 rather than a division by zero.
inline int32_t W6_AverageInt(uint32_t n, const int32_t* values) {
    if (n == 0 || values == nullptr) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += uint32_t(values[i]);
    return int32_t(sum / n);
}

// Squares and their sum wrap modulo 2^32, as the integer paths this serves expect.
inline int32_t W6_RmsInt(uint32_t n, const int32_t* values) {
    if (n == 0 || values == nullptr) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += uint32_t(values[i]) * uint32_t(values[i]);
    return int32_t(std::sqrt(double(sum / n)));
}

inline uint32_t W6_ReverseBits(uint32_t v) {
    uint32_t r = v;
    int s = 31;
    for (v >>= 1; v != 0; v >>= 1) {
        r <<= 1;
        r |= v & 1u;
        --s;
    }
    return r << s;
}

inline int32_t W6_MaxInt(int32_t a, int32_t b) {
    return a >= b ? a : b;
}
inline int32_t W6_MinInt(int32_t a, int32_t b) {
    return a <= b ? a : b;
}
inline int32_t W6_ClampSymmetricInt(int32_t x, int32_t limit) {
    // Negating in unsigned keeps INT32_MIN from overflowing.
    return W6_MinInt(limit, W6_MaxInt(x, int32_t(0u - uint32_t(limit))));
}
inline bool W6_IsPowerOfTwo(uint32_t v) {
    return (v & (v - 1u)) == 0;
}
inline uint32_t W6_NextPowerOfTwo(uint32_t v) {
    uint32_t w = v - 1u;
    w |= w >> 1;
    w |= w >> 2;
    w |= w >> 4;
    w |= w >> 8;
    w |= w >> 16;
    return w + 1u;
}
inline uint32_t W6_BitCount(uint32_t v) {
    uint32_t count = 0;
    for (; v != 0; v &= v - 1u) ++count;
    return count;
}

// ---- trigonometric and hyperbolic ----

// Parabolic cosine with phase wrapping, for any x.
inline float W6_FastCos(float x) {
    const float t = x * W6_INV_TWO_PI;
    const float u = t - (std::floor(t + 0.25f) + 0.25f);
    const float v = 16.0f * u * (std::fabs(u) - 0.5f);
    return v + 0.225f * v * (std::fabs(v) - 1.0f);
}
inline float W6_FastSin(float x) {
    return W6_FastCos(x - W6_HALF_PI);
}

// Meant for x in [-pi, pi].
inline float W6_ParabolicSin(float x) {
    const float y = x * (1.2732395f - 0.40528473f * std::fabs(x));
    return y + 0.225f * (y * std::fabs(y) - y);
}
// The same curve with the quadratic term split off; differs only in the last constant digit.
inline float W6_ParabolicSin2(float x) {
    const float y = 1.2732395f * x + (-0.4052847f * x) * std::fabs(x);
    return y + 0.225f * (y * std::fabs(y) - y);
}

inline float W6_CosPade(float x) {
    const float b = x * x;
    return (b * (313.0f * b - 6900.0f) + 15120.0f) / (b * (13.0f * b + 660.0f) + 15120.0f);
}
inline float W6_TanPade(float x) {
    const float b = x * x;
    return x * (105.0f - 10.0f * b) / (105.0f - b * (45.0f - b));
}
inline float W6_AtanPade(float x) {
    const float b = x * x;
    return x * (55.0f * b + 105.0f) / (b * (9.0f * b + 90.0f) + 105.0f);
}
inline float W6_TanhRational(float x) {
    const float b = x * x;
    return x * (b + 27.0f) / (9.0f * b + 27.0f);
}
// Within about 0.11 of the arccosine on [-1, 1].
inline float W6_AcosApprox(float x) {
    const double b = double(x) * x;
    return float(1.571 + x * (b * (b * -0.55 + 0.097) - 1.008));
}

// 1/sqrt by bit pattern and one Newton step, times x, plus 0.001.
inline float W6_FastSqrt(float x) {
    const float y = w6_math_detail::fromBits((0xBE6EC85Fu - w6_math_detail::bits(x)) >> 1);
    return x * y * (1.5f - 0.5f * x * y * y) + 0.001f;
}
// Close to the arcsine for x in [0, 1].
inline float W6_AsinApprox(float x) {
    const double q = W6_FastSqrt(1.0f - x);
    const double xd = x;
    return float(1.5707964 - q * (1.5707288 - xd * (0.2121144 + xd * (0.074261 - xd * (0.0187293 + 0.395 * xd)))));
}
inline float W6_Cosh(float x) {
    const float e = std::exp(std::fabs(x));
    return (e + 1.0f / e) * 0.5f;
}
inline float W6_CoshApprox(float x) {
    const double b = double(x) * x;
    return float(1.025 + b * (0.428 + 0.065 * b));
}
inline float W6_SinhApprox(float x) {
    const double b = double(x) * x;
    return float(x * (1.004 + b * (0.156 + 0.012 * b)));
}

// ---- exponentials, logarithms, roots ----

// Writes the exponent straight into the high word of a double. Meant for |x| within about 700.
inline float W6_FastExp(float x) {
    const int32_t i = int32_t(1512775.0 * x);
    return float(w6_math_detail::fromHigh(uint32_t(i) + 1072632447u));
}
// The same trick for a^b; meant for a > 0.
inline double W6_FastPow(double a, double b) {
    const int32_t h = int32_t(std::bit_cast<uint64_t>(a) >> 32);
    const int32_t r = int32_t((double(h) - 1072632447.0) * b + 1072632447.0);
    return w6_math_detail::fromHigh(uint32_t(r));
}
inline float W6_PowInt(float x, uint32_t n) {
    float r = 1.0f;
    float p = x;
    while (n != 0) {
        if (n & 1u) r *= p;
        n >>= 1;
        p *= p;
    }
    return r;
}
// Exponent plus mantissa in [1, 2) plus 0.05; 0 for x <= 0 and NaN.
inline float W6_FastLog2(float x) {
    if (!(x > 0.0f)) return 0.0f;
    const uint32_t b = w6_math_detail::bits(x);
    const int32_t e = int32_t((b >> 23) & 0xFFu);
    const float m = w6_math_detail::fromBits((b & 0x007FFFFFu) | 0x3F800000u);
    return float(e - 128) + m + 0.05f;
}
inline float W6_Ln(const float& x) {
    return float(std::log2(double(x)) * double(W6_LN2));
}
// Accurate near 1.
inline float W6_Log10Series(float x) {
    const float a = (x - 1.0f) / (x + 1.0f);
    const float a2 = a * a;
    return 2.0f * a * (1.0f + a2 * 0.33333334f + a2 * a2 * 0.2f) * W6_LOG10_E;
}
inline float W6_FastInvSqrtEstimate(float x) {
    return w6_math_detail::fromBits(0x5F375A86u - (w6_math_detail::bits(x) >> 1));
}
inline float W6_FastInvSqrt(float x) {
    const float y = W6_FastInvSqrtEstimate(x);
    return y * (1.5f - 0.5f * x * y * y);
}
// The classic constant with a sign-preserving shift.
inline float W6_FastInvSqrtGuess(float x) {
    const int32_t half = std::bit_cast<int32_t>(x) >> 1;
    return w6_math_detail::fromBits(0x5F3759DFu - uint32_t(half));
}
inline float W6_FastReciprocal(float x) {
    return w6_math_detail::fromBits(0x7EEEEEEEu - w6_math_detail::bits(x));
}
// Exact for powers of two.
inline float W6_FastReciprocalPow2(float x) {
    return w6_math_detail::fromBits(0x7F000000u - w6_math_detail::bits(x));
}

// ---- clamps, integer parts, utilities ----

// With lo > hi the result is hi.
inline float W6_Clamp(float x, float lo, float hi) {
    const float m = x > lo ? x : lo;
    return hi > m ? m : hi;
}
inline float W6_ClampSymmetric(float x, float limit) {
    const float m = x > -limit ? x : -limit;
    return limit > m ? m : limit;
}
inline float W6_ClampBranchless(float x, float lo, float hi) {
    return (std::fabs(x - lo) + lo + hi - std::fabs(x - hi)) * 0.5f;
}
inline float W6_Max(float a, float b) {
    return a > b ? a : b;
}
inline float W6_Min(float a, float b) {
    return b > a ? a : b;
}
// 0 for zeros and NaN.
inline float W6_Sign(float x) {
    return x < 0.0f ? -1.0f : (x > 0.0f ? 1.0f : 0.0f);
}
inline float W6_Square(float x) {
    return x * x;
}
// The integer parts below are meant for values within the 32-bit range.
inline float W6_Trunc(float x) {
    return float(int32_t(x));
}
// Halves away from zero.
inline float W6_Round(float x) {
    return float(int32_t(x < 0.0f ? x - 0.5f : x + 0.5f));
}
inline float W6_Fraction(float x) {
    return x - float(int32_t(x));
}
// Integer part through the pointer (skipped when it is null), fraction returned.
inline float W6_SplitFloat(float x, float* integerPart) {
    const float i = float(int32_t(x));
    if (integerPart != nullptr) *integerPart = i;
    return x - i;
}
// Remainder with the sign of b.
inline float W6_Modulo(float a, float b) {
    return a - b * std::floor(a / b);
}
// x into [min(a, b), max(a, b)); an empty range gives its one value.
inline float W6_Wrap(float x, float a, float b) {
    const bool swap = b < a;
    const float lo = swap ? b : a;
    const float hi = swap ? a : b;
    const float r = hi - lo;
    if (r == 0.0f) return hi;
    const float d = x - lo;
    return d - std::floor(d / r) * r + lo;
}
inline float W6_KillDenormal(float x) {
    return x + 1e-18f;
}
// Zeros of either sign and denormals become +0.
inline float W6_FlushDenormal(float x) {
    return (w6_math_detail::bits(x) & 0x7F800000u) == 0 ? 0.0f : x;
}
inline float W6_SoftClip(float x) {
    if (x >= 1.0f) return 1.0f;
    if (x <= -1.0f) return -1.0f;
    return x * (1.5f - 0.5f * x * x);
}
// x and shape k in [0, 1]; k = 0.5 is the identity, smaller k bend down, larger bend up.
inline float W6_Curve(float x, float k) {
    const float c = float(0.998 * k + 0.001);
    return x / (x + (x - 1.0f) * (1.0f - 1.0f / c));
}
inline float W6_DbToGain(float level) {
    if (!(level > W6_DB_FLOOR)) return 0.0f;
    return float(std::exp(level * W6_DB_TO_LN));
}
inline float W6_NoteToHz(float note) {
    return float(440.0 * std::pow(2.0, double((note - 69.0f) * W6_SEMITONE)));
}
inline float W6_Sinc(float x) {
    if (x == 0.0f) return 1.0f;
    const double px = double(W6_PI) * x;
    return float(std::sin(px) / px);
}

// ---- block statistics ----

// A count of 0 gives NaN.
inline float W6_Average(uint32_t n, const float* values) {
    if (n == 0 || values == nullptr) return std::numeric_limits<float>::quiet_NaN();
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) sum += values[i];
    return sum / float(n);
}
inline float W6_Rms(uint32_t n, const float* values) {
    if (n == 0 || values == nullptr) return std::numeric_limits<float>::quiet_NaN();
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) sum += values[i] * values[i];
    return std::sqrt(sum / float(n));
}

// ---- windows: x from -1 to 1 around the centre, 1 at the centre ----

inline float W6_WindowRect(float) {
    return 1.0f;
}
inline float W6_WindowTriangle(float x) {
    if (x == 0.0f) return 1.0f;
    if (x > -1.0f && x < 0.0f) return x + 1.0f;
    if (x > 0.0f && x < 1.0f) return 1.0f - x;
    return 0.0f;
}
inline float W6_WindowWelch(float x) {
    return 1.0f - x * x;
}
inline float W6_WindowHann(float x) {
    const float c = float(std::cos(double(W6_PI * x) * 0.5));
    return c * c;
}
inline float W6_WindowHamming(float x) {
    return float(0.54 + 0.46 * std::cos(double(W6_PI * x)));
}
inline float W6_WindowBlackman(float x) {
    return float(0.42 + 0.5 * std::cos(double(W6_PI * x)) + 0.08 * std::cos(double(W6_TWO_PI * x)));
}
inline float W6_WindowGauss(float x) {
    const double s = 4.0 * x;
    return float(std::exp(-0.5 * s * s));
}
