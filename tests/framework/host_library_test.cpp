// Our VST host library: loading and refusing modules, routing the host callback, its
// configurable answers, and driving a third-party instrument.
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/VstHost.h"
#include "tests/framework/test_host.h"
#include "tests/test_packages.h"

namespace {

// A text shorter than prefix compares unequal, so an empty error message fails the check instead
// of throwing.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(HostLibrary, RefusesWhatIsNoModuleWithAClearMessage) {
    // mkstemp writes the chosen name into this array, so it has to be writable, and the table
    // below can use it as a path.
    char scratch[] = "/tmp/w6-host-test-XXXXXX";
    const int fd = mkstemp(scratch);
    ASSERT_GE(fd, 0);
    const char garbage[] = "this is not a shared object\n";
    ASSERT_EQ(write(fd, garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
    close(fd);
    // Each row is refused at a later point: no path, no such file, a file the loader rejects, and
    // a real shared library without an entry point. The last row needs that LADSPA library on the
    // machine; without it the message would be the loader's instead.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"", "no module path given"},
        {"/nonexistent/module.so", "cannot load /nonexistent/module.so: "},
        {scratch, std::string("cannot load ") + scratch + ": "},
        {"/usr/lib/ladspa/amp.so", "no VST entry point (VSTPluginMain or main) in /usr/lib/ladspa/amp.so"},
    };
    for (const auto& c : cases) {
        vsthost::Host host;
        EXPECT_FALSE(host.load(c.path)) << c.path;
        // Only the start is compared, because the loader's own reason follows the colon and its
        // wording varies.
        EXPECT_TRUE(startsWith(host.error(), c.error)) << host.error();
        // instantiate replaces the error text, so the load error has to be checked before this
        // call.
        EXPECT_EQ(host.instantiate(), nullptr);
        EXPECT_EQ(host.error(), "no module loaded");
        EXPECT_EQ(host.dispatch(effGetVstVersion), 0);   // nothing to drive, nothing crashes
        host.process(64);
    }
    std::remove(scratch);
}

TEST(HostLibrary, LegacyEntryAndBadMagic) {
    vsthost::Host legacy;
    // The fixture's entry point asks audioMasterVersion and returns null on 0, so an instance here
    // also shows that the host answers while no effect record exists yet.
    ASSERT_NE(legacy.create(W6_TEST_LEGACY_ENTRY_PATH), nullptr) << legacy.error();
    EXPECT_EQ(legacy.entryName(), "main");
    EXPECT_EQ(legacy.dispatch(effGetVstVersion), kVstVersion);
    EXPECT_EQ(legacy.outputCount(), 2);
    // A call without an effect record inside a dispatcher call reaches the calling host.
    legacy.config.answers[audioMasterCurrentId] = 77;
    // The fixture's dispatcher returns whatever its host answered, so the 77 travels from the
    // config through the callback and back out as the result of effOpen.
    EXPECT_EQ(legacy.dispatch(effOpen), 77);
    ASSERT_EQ(legacy.calls(audioMasterCurrentId).size(), 1u);
    EXPECT_TRUE(legacy.calls(audioMasterCurrentId)[0].nullEffect);
    EXPECT_FALSE(legacy.load(W6_TEST_LEGACY_ENTRY_PATH));
    EXPECT_EQ(legacy.error(), "a module is already loaded");
    EXPECT_EQ(legacy.instantiate(), nullptr);
    EXPECT_EQ(legacy.error(), "this host already has an instance");

    // This fixture's record is zeroed and keeps magic 0, everything else being filled in as in the
    // legacy one.
    vsthost::Host bad;
    EXPECT_EQ(bad.create(W6_TEST_BAD_MAGIC_PATH), nullptr);
    EXPECT_EQ(bad.error(), "the entry point returned a record without the VST magic");
}

TEST(HostLibrary, CallsReachTheHostOfTheirEffect) {
    w6test::TestHost first, second;
    first.host.config.product = "first";
    second.host.config.product = "Carla";
    ASSERT_NE(first.create(), nullptr);
    ASSERT_NE(second.create(), nullptr);
    // Opened in the reverse of the creation order, so routing calls to the host made last would
    // not pass.
    second.host.open();
    first.host.open();
    // With calls going to the wrong host the counts would be uneven, such as 28 and 0.
    EXPECT_EQ(first.host.countCalls(audioMasterCanDo), 14u);
    EXPECT_EQ(second.host.countCalls(audioMasterCanDo), 14u);
    // The two hosts differ only in product name, so the differing ids show that each plug-in read
    // its own host's answer.
    EXPECT_EQ(second.logOf("host").at(0), "host caps=0 id=7 vendor=1 vst=2400");
    EXPECT_EQ(first.logOf("host").at(0), "host caps=0 id=0 vendor=1 vst=2400");
    // A call with no effect outside any entry point reaches no host.
    EXPECT_EQ(vsthost::Host::callback(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f), kVstVersion);
    // The version is answered without a host, but a sample rate belongs to a host's configuration
    // and falls back to 0.
    EXPECT_EQ(vsthost::Host::callback(nullptr, audioMasterGetSampleRate, 0, 0, nullptr, 0.0f), 0);
}

TEST(HostLibrary, ConfiguredAnswers) {
    w6test::TestHost t;
    AEffect* effect = t.create();
    ASSERT_NE(effect, nullptr);
    // A reference into the live host: the changes below come after create and still take effect,
    // since answers are worked out at each call.
    vsthost::HostConfig& config = t.host.config;
    config.sampleRate = 48000.0f;
    config.blockSize = 128;
    config.canDo = {{"sizeWindow", 1}, {"offline", -1}};
    config.answers[audioMasterCurrentId] = 42;
    auto ask = [effect](int32_t opcode, void* ptr = nullptr, VstIntPtr value = 0) {
        return vsthost::Host::callback(effect, opcode, 0, value, ptr, 0.0f);
    };
    EXPECT_EQ(ask(audioMasterVersion), 2400);
    EXPECT_EQ(ask(audioMasterGetSampleRate), 48000);
    EXPECT_EQ(ask(audioMasterGetBlockSize), 128);
    EXPECT_EQ(ask(audioMasterCurrentId), 42);
    EXPECT_EQ(ask(audioMasterCanDo, const_cast<char*>("sizeWindow")), 1);
    EXPECT_EQ(ask(audioMasterCanDo, const_cast<char*>("offline")), -1);
    // A question missing from the table gives 0, which is distinct from the explicit -1 above.
    EXPECT_EQ(ask(audioMasterCanDo, const_cast<char*>("anything")), 0);
    EXPECT_EQ(ask(audioMasterIdle), 0);

    char text[kVstMaxProductStrLen + 1];
    // The non-zero fill makes the host prove it writes the terminator: 100 characters are cut to
    // 64, and text[64] must become 0.
    std::memset(text, 0x7F, sizeof(text));
    config.product = std::string(100, 'p');
    EXPECT_EQ(ask(audioMasterGetProductString, text), 1);
    EXPECT_EQ(std::string(text), std::string(64, 'p'));
    config.vendor.reset();
    std::memset(text, 0x7F, sizeof(text));
    EXPECT_EQ(ask(audioMasterGetVendorString, text), 0);
    // A host without a vendor must leave the buffer alone as well as answer 0.
    EXPECT_EQ(text[0], 0x7F);

    config.time.tempo = 99.0;
    const auto* time = reinterpret_cast<const VstTimeInfo*>(ask(audioMasterGetTime, nullptr, 0x200));
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->tempo, 99.0);
    config.provideTime = false;
    EXPECT_EQ(ask(audioMasterGetTime), 0);

    // The three canDo questions above, in the order asked, each with the answer given.
    std::vector<std::pair<std::string, VstIntPtr>> canDos;
    // The instance is never opened here, which keeps the plug-in's own canDo questions out of this
    // list.
    for (const vsthost::HostCall& call : t.hostCalls()) {
        if (call.opcode == audioMasterCanDo) canDos.emplace_back(call.text, call.answer);
    }
    const std::vector<std::pair<std::string, VstIntPtr>> asked = {{"sizeWindow", 1}, {"offline", -1}, {"anything", 0}};
    EXPECT_EQ(canDos, asked);
    // The refused request counts too: calls are recorded whatever the answer.
    EXPECT_EQ(t.host.countCalls(audioMasterGetTime), 2u);
}

TEST(HostLibrary, DrivesAThirdPartyInstrument) {
    const char* path = "/usr/lib/vst/amsynth_vst.so";
    W6_NEED_INSTALLED(path);   // amsynth's own VST build
    vsthost::Host host;
    host.config.blockSize = 256;
    // Kept loaded so that a leak inside the synth is reported under its own name.
    host.config.unloadModule = false;
    AEffect* effect = host.create(path);
    ASSERT_NE(effect, nullptr) << host.error();
    EXPECT_EQ(effect->magic, kEffectMagic);
    EXPECT_TRUE(effect->flags & effFlagsIsSynth);
    EXPECT_EQ(host.outputCount(), effect->numOutputs);
    ASSERT_GE(host.outputCount(), 1);
    EXPECT_FALSE(host.effectName().empty());
    EXPECT_GT(effect->numParams, 0);
    EXPECT_FALSE(host.parameterName(0).empty());

    // Rate and block size are set before open, and resume comes before startProcess; the end of
    // the test undoes these in reverse.
    host.setSampleRate(44100.0f);
    host.setBlockSize(256);
    host.open();
    host.resume();
    host.startProcess();
    double silentPeak = 0.0;
    for (int block = 0; block < 4; block++) {
        host.process(256);
        for (int32_t i = 0; i < 256; i++) silentPeak = std::max(silentPeak, std::fabs(double(host.output(0)[i])));
    }
    // A note-on for key 69 at velocity 110.
    host.sendMidi({{17, 0x90, 69, 110}});
    double peak = 0.0;
    bool finite = true;
    // 40 blocks of 256 frames are 10240 frames, about 0.23 s at 44.1 kHz, which leaves room for a
    // slow attack.
    for (int block = 0; block < 40; block++) {
        host.process(256);
        for (int32_t c = 0; c < host.outputCount(); c++) {
            for (int32_t i = 0; i < 256; i++) {
                const float sample = host.output(c)[i];
                // Tracked apart from the peak because std::max(peak, NaN) keeps peak, so a NaN
                // would otherwise go unnoticed.
                finite = finite && std::isfinite(sample);
                peak = std::max(peak, std::fabs(static_cast<double>(sample)));
            }
        }
    }
    // The matching note-off, followed by one more block so that the synth runs with it before
    // being stopped.
    host.sendMidi({{0, 0x80, 69, 0}});
    host.process(256);
    EXPECT_TRUE(finite);
    EXPECT_LT(silentPeak, 1e-3);
    EXPECT_GT(peak, 1e-3);
    host.stopProcess();
    host.suspend();
    EXPECT_EQ(host.close(), 0);
    EXPECT_EQ(host.effect(), nullptr);
}

}   // namespace
