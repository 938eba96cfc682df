// The calling thread's floating-point mode, in the bits that change results: flush-to-zero,
// denormals-are-zero and the rounding direction (x86's MXCSR; AArch64's FPCR FZ and RMode). A
// synth played on a host's audio thread computes in the host's mode (many hosts flush
// denormals there); played on another thread, it is given the same. [any], one instruction
// each way: safe on the audio path. 0 and nothing done where the machine has neither.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
constexpr uint32_t W6_FLOAT_MODE_BITS = 0x8000u | 0x6000u | 0x0040u;   // FTZ, RC, DAZ
inline uint32_t W6_FloatMode() {
    return _mm_getcsr() & W6_FLOAT_MODE_BITS;
}
// Exceptions stay masked whatever the word holds: only the mode's bits are taken.
inline void W6_SetFloatMode(uint32_t mode) {
    _mm_setcsr((_mm_getcsr() & ~W6_FLOAT_MODE_BITS) | (mode & W6_FLOAT_MODE_BITS));
}
#elif defined(__aarch64__)
constexpr uint32_t W6_FLOAT_MODE_BITS = (1u << 24) | (3u << 22);   // FZ, RMode
inline uint32_t W6_FloatMode() {
    return static_cast<uint32_t>(__builtin_aarch64_get_fpcr()) & W6_FLOAT_MODE_BITS;
}
inline void W6_SetFloatMode(uint32_t mode) {
    __builtin_aarch64_set_fpcr((__builtin_aarch64_get_fpcr() & ~W6_FLOAT_MODE_BITS) | (mode & W6_FLOAT_MODE_BITS));
}
#else
inline uint32_t W6_FloatMode() {
    return 0;
}
inline void W6_SetFloatMode(uint32_t) {}
#endif
