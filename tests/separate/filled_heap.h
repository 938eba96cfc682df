// hexter's voices sound of memory they never wrote: dx7_voice_new takes each voice record
// (784 bytes) from malloc and clears one byte of it. A note that starts while another keeps
// the LFO running reads the record's pitch-modulation depth (dx7_voice_recalculate_frequency)
// before the first update writes it, and a patch without oscillator key sync starts its six
// operators at the phases the record held (only key sync clears them). What malloc leaves there is the process's own history: a fresh helper's zero pages, a
// host's freed blocks. Separate and shared thus differ there as two hosts' shared copies do.
//
// To hold the wrapper's own path to bit for bit anyway, a comparison runs in a fresh image of
// this test program whose glibc malloc, as every helper's it starts (they take its
// environment), fills each block it hands out with the same byte (AddressSanitizer's allocator
// fills its own).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace w6test {

// The fill byte is this value's complement, 0x3F: the depth a small double (4.8e-4), heard.
// No per-thread cache hands back a block unfilled.
constexpr const char* kMallocPerturb = "192";
constexpr const char* kNoMallocCache = "glibc.malloc.tcache_count=0";

// body answers whether it held, and says on stderr what did not (shown when it fails).
inline void inFilledHeap(const std::function<bool()>& body) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's allocator fills nothing: a block used before comes back as it was";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("MALLOC_PERTURB_", kMallocPerturb, 1);
    setenv("GLIBC_TUNABLES", kNoMallocCache, 1);
    EXPECT_EXIT(_exit(body() ? 0 : 1), testing::ExitedWithCode(0), "");
    unsetenv("MALLOC_PERTURB_");
    unsetenv("GLIBC_TUNABLES");
#endif
}

// Whether b holds a's samples bit for bit and a is heard; where they part, on stderr.
inline bool sameSound(const std::vector<float>& a, const std::vector<float>& b) {
    size_t first = 0;
    while (first < a.size() && first < b.size() && memcmp(&a[first], &b[first], sizeof(float)) == 0) ++first;
    float peak = 0;
    for (float x : a) peak = std::max(peak, std::fabs(x));
    fprintf(stderr, "%zu and %zu samples, the same up to %zu, peak %g\n", a.size(), b.size(), first, peak);
    return first == a.size() && a.size() == b.size() && peak > 0.01f;
}

}   // namespace w6test
