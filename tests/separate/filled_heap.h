// hexter's voices sound of memory they never wrote: dx7_voice_new takes each voice record
// (784 bytes) from malloc and clears one byte of it. A note's first pitch
// (dx7_voice_recalculate_frequency, at note on) multiplies the LFO's pitch value with the
// record's two pitch-modulation depths before the first render writes them
// (dx7_voice_update_mod_depths), and keeps it until something moves the pitch: heard when a
// voice starts while another keeps the LFO running, or when the bytes there are large. A patch
// without oscillator key sync also starts its six operators at the phases the record held
// (only key sync clears them). What malloc leaves there is the process's own history: a fresh
// helper's zero pages, a host's freed blocks. Separate and shared thus differ there as two
// hosts' shared copies do.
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

// In the fresh image: body's failures told on stderr (what the test shows of it), and the exit
// status they make.
[[noreturn]] inline void runAndExit(const std::function<void()>& body) {
    body();
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int k = 0; k < result->total_part_count(); ++k) {
        const testing::TestPartResult& part = result->GetTestPartResult(k);
        if (part.failed()) fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
    }
    _exit(testing::Test::HasFailure() ? 1 : 0);
}

// Runs body there; its failures fail the test.
inline void inFilledHeap(const std::function<void()>& body) {
#if defined(__SANITIZE_THREAD__)
    (void)body;
    GTEST_SKIP() << "ThreadSanitizer's allocator fills nothing: a block used before comes back as it was";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("MALLOC_PERTURB_", kMallocPerturb, 1);
    setenv("GLIBC_TUNABLES", kNoMallocCache, 1);
    EXPECT_EXIT(runAndExit(body), testing::ExitedWithCode(0), "");
    unsetenv("MALLOC_PERTURB_");
    unsetenv("GLIBC_TUNABLES");
#endif
}

// b holds a's samples bit for bit, and a is heard.
inline void expectSameSound(const std::vector<float>& a, const std::vector<float>& b) {
    size_t first = 0;
    while (first < a.size() && first < b.size() && memcmp(&a[first], &b[first], sizeof(float)) == 0) ++first;
    float peak = 0;
    for (float x : a) peak = std::max(peak, std::fabs(x));
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(first, a.size()) << "the first sample that differs";
    EXPECT_GT(peak, 0.01f);
}

}   // namespace w6test
