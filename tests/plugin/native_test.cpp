// amsynth ships a native VST 2 build beside its DSSI one: the same notes through both, via
// our host, start and stop on the same frames. Levels may differ (the wrapped one starts
// from the LADSPA port defaults, the native one from its own default patch).
#include "wrapper_test_support.h"

namespace {

using namespace w6test;

constexpr int32_t kBlock = 512;
constexpr int32_t kBlocks = 120;

struct Note {
    int32_t block;
    int32_t offset;
    uint8_t status;
    uint8_t note;
};
// Starts inside blocks, at offsets that are not multiples of any internal block size.
const Note notes[] = {{2, 100, 0x90, 60},  {30, 300, 0x80, 60}, {60, 7, 0x90, 67},
                      {61, 511, 0x90, 71}, {90, 200, 0x80, 67}, {90, 201, 0x80, 71}};

std::vector<float> render(vsthost::Host& host) {
    std::vector<float> out;
    host.setSampleRate(44100);
    host.setBlockSize(kBlock);
    host.open();
    host.resume();
    host.startProcess();
    for (int32_t b = 0; b < kBlocks; ++b) {
        std::vector<vsthost::MidiEvent> events;
        for (const Note& n : notes)
            if (n.block == b)
                events.push_back({n.offset, n.status, n.note, n.status == 0x90 ? uint8_t{100} : uint8_t{0}});
        if (!events.empty()) host.sendMidi(events);
        host.process(kBlock);
        out.insert(out.end(), host.output(0), host.output(0) + kBlock);
    }
    host.stopProcess();
    host.suspend();
    return out;
}

// Frames at which the signal rises above threshold after a stretch of silence.
std::vector<int64_t> onsets(const std::vector<float>& samples, float threshold) {
    std::vector<int64_t> found;
    int64_t quietSince = INT64_MIN / 2;   // silence before the first frame
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) <= threshold) continue;
        if (static_cast<int64_t>(i) - quietSince > 2048) found.push_back(static_cast<int64_t>(i));
        quietSince = static_cast<int64_t>(i);
    }
    return found;
}

TEST(NativeAmsynth, WrappedFollowsTheNativeBuild) {
    const char* native = "/usr/lib/vst/amsynth_vst.so";
    const char* dssi = "/usr/lib/dssi/amsynth_dssi.so";
    W6_NEED_INSTALLED(native, dssi);
    keepLoaded(native);
    keepLoaded(dssi);
    vsthost::Host nativeHost;
    ASSERT_NE(nativeHost.create(native), nullptr) << nativeHost.error();
    std::vector<float> reference = render(nativeHost);
    nativeHost.close();

    Wrapped w(config(dssi));
    ASSERT_NE(w.effect, nullptr) << w.host->error();
    std::vector<float> wrapped = render(*w.host);

    ASSERT_TRUE(levels(reference).finite && levels(wrapped).finite);
    const float threshold = 1e-4f;
    std::vector<int64_t> a = onsets(reference, threshold), b = onsets(wrapped, threshold);
    ASSERT_EQ(a.size(), 2u) << "the native build played no two phrases: " << testing::PrintToString(a);
    ASSERT_EQ(b.size(), a.size());
    const int64_t starts[] = {2 * kBlock + 100, 60 * kBlock + 7};
    for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_GE(b[k], starts[k]) << k;
        EXPECT_LE(b[k], starts[k] + 64) << k;
        EXPECT_LE(std::llabs(a[k] - b[k]), 4) << "onset " << k << ": native " << a[k] << ", wrapped " << b[k];
    }
    // Between the phrases (after the release) both are silent.
    auto quiet = [](const std::vector<float>& v) {
        float peak = 0;
        for (int64_t i = 50 * kBlock; i < 60 * kBlock; ++i) peak = std::max(peak, std::fabs(v[i]));
        return peak;
    };
    EXPECT_LT(quiet(reference), threshold);
    EXPECT_LT(quiet(wrapped), threshold);
    EXPECT_GT(levels(wrapped).peak, 1e-2f);
}

}   // namespace
