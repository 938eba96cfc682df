// The example synth as a host drives it: notes at exact frames, releases that end in digital
// silence, block sizes from 1 to 8192, sample rates from 22050 to 192000, and host mistakes.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "synth_host.h"

using namespace w6test;

namespace {

// An all-zero signal returns its length, which cannot be mistaken for the index of a sample.
size_t firstNonZero(const std::vector<float>& x) {
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0f) return i;
    return x.size();
}

// Compares with exact zero, so even a denormal counts as sound. A start past the end is trivially
// silent, so callers must render far enough.
bool silentFrom(const Stereo& s, size_t from) {
    for (size_t i = from; i < s.size(); ++i)
        if (s.left[i] != 0.0f || s.right[i] != 0.0f) return false;
    return true;
}

// Upward zero crossings per second over [from, to): the pitch of a clean periodic wave.
double frequency(const std::vector<float>& x, size_t from, size_t to, unsigned long rate) {
    // Whole periods are measured between the first and last crossing, so partial cycles at the
    // edges don't count. Crossings at 100, 200 and 300 at 44100 Hz give 2 * 44100 / 200 = 441 Hz.
    // Fewer than two crossings give 0.
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            if (crossings++ == 0) first = i;
            last = i;
        }
    if (crossings < 2) return 0.0;
    return double(crossings - 1) * double(rate) / double(last - first);
}

// A pure tone: sine, no detune, no chorus, open filter, fast envelope.
void setPureTone(const SynthLibrary& lib, SynthInstance& in) {
    // frequency() counts zero crossings, so anything that adds partials or beating would spoil its
    // reading. Controls not set here keep their defaults.
    in.set(lib, "Waveform", 3);
    in.set(lib, "Detune", 0);
    in.set(lib, "Chorus", 0);
    in.set(lib, "Cutoff", 20000);
    in.set(lib, "Reso", 0);
    in.set(lib, "Env Amt", 0);
    in.set(lib, "Attack", 0.003f);
    in.set(lib, "Sustain", 1);
}

// A phrase that exercises every event kind the synth handles.
std::vector<snd_seq_event_t> phrase() {
    // Note 60 is released at 2500 while the pedal is down, so it should last until the pedal lifts
    // at 5000. Frames 8191 and 8192 lie on either side of a block boundary for blocks of 8192, and
    // the final controller 123 ends the notes still held.
    std::vector<snd_seq_event_t> ev = {
        noteOnEvent(0, 60, 100),       noteOnEvent(37, 64, 90),        controllerEvent(500, 1, 90),
        noteOnEvent(1001, 67, 80),     controllerEvent(2000, 64, 127), noteOffEvent(2500, 60),
        controllerEvent(3000, 74, 30), noteOnEvent(4095, 72, 127),     controllerEvent(5000, 64, 0),
        noteOffEvent(6000, 64),        noteOnEvent(8191, 48, 60),      noteOnEvent(8192, 55, 60),
        noteOffEvent(12000, 67),       controllerEvent(13000, 123, 0),
    };
    snd_seq_event_t bend{};
    bend.type = SND_SEQ_EVENT_PITCHBEND;
    bend.time.tick = 9000;
    bend.data.control.value = 3000;
    ev.push_back(bend);
    // Moves the appended bend from the end of the list to its place between frames 8192 and 12000.
    std::stable_sort(ev.begin(), ev.end(), [](const auto& a, const auto& b) { return a.time.tick < b.time.tick; });
    return ev;
}

}   // namespace

struct OnsetCase {
    uint32_t frame;
    size_t block;
};
// Covers the first, second, a middle and the last frame of a block, the first frame of the next
// block, a frame many small blocks in, and one deep inside a single long block.
const OnsetCase onsetCases[] = {{0, 256}, {1, 256}, {100, 256}, {255, 256}, {256, 256}, {1000, 64}, {4097, 8192}};

TEST(SynthRender, NoteStartsExactlyAtItsFrameAndIsAudibleStereo) {
    SynthLibrary lib;
    for (const auto& c : onsetCases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame << " block " << c.block);
        SynthInstance in(lib, 44100);
        ASSERT_NE(in.instance, nullptr);
        // Leaves 8820 frames, 0.2 s, after the onset for the level checks.
        const Stereo s = in.render(c.frame + 8820, c.block, {noteOnEvent(c.frame, 60, 100)});
        EXPECT_TRUE(allFinite(s));
        // Exact equality checks both sides: nothing may sound before the frame, and the sample at
        // the frame itself must already be non-zero.
        EXPECT_EQ(firstNonZero(s.left), c.frame);
        EXPECT_EQ(firstNonZero(s.right), c.frame);
        EXPECT_GT(peak(s.left), 0.05f);
        EXPECT_GT(peak(s.right), 0.05f);
        EXPECT_LE(std::max(peak(s.left), peak(s.right)), 1.0f);
        EXPECT_NE(s.left, s.right) << "chorus and panning should give a real stereo image";
    }
}

// Hosts that queue events as they arrive hand them over unsorted; each must still start at
// its own frame.
TEST(SynthRender, UnsortedEventsPlayAsIfSorted) {
    SynthLibrary lib;
    const std::vector<snd_seq_event_t> sorted = {noteOnEvent(10, 60, 100), noteOnEvent(200, 67, 100),
                                                 noteOffEvent(300, 60), noteOnEvent(400, 72, 100)};
    // The frames arrive as 400, 200, 300, 10. A synth that played them in list order could not
    // start at frame 10.
    const std::vector<snd_seq_event_t> shuffled = {sorted[3], sorted[1], sorted[2], sorted[0]};
    SynthInstance a(lib, 48000), b(lib, 48000);
    ASSERT_TRUE(a.instance && b.instance);
    // One block of 512 holds all four events, so a single run_synth call receives them out of
    // order and render() does no sorting for it.
    const Stereo x = a.render(512, 512, sorted), y = b.render(512, 512, shuffled);
    EXPECT_EQ(firstNonZero(y.left), 10u);
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.right, y.right);
}

// The engine works on a grid of absolute frames, so cutting the same performance into blocks of
// any length must give the same samples.
TEST(SynthRender, BlockLengthDoesNotChangeTheSamples) {
    SynthLibrary lib;
    constexpr size_t frames = 16384;
    SynthInstance reference(lib, 44100);
    ASSERT_NE(reference.instance, nullptr);
    const Stereo expected = reference.render(frames, 8192, phrase());
    EXPECT_TRUE(allFinite(expected));
    EXPECT_GT(peak(expected.left), 0.05f);
    // A block of 1 gives every frame its own call, 7 puts boundaries at odd places, and 16384
    // covers the whole performance in one call.
    for (size_t block : {1u, 7u, 64u, 1000u, 16384u}) {
        SynthInstance in(lib, 44100);
        const Stereo s = in.render(frames, block, phrase());
        size_t mismatch = 0;
        // Walks to the first difference so that the failure names a frame. A NaN never equals
        // itself, so it would also stop the walk.
        while (mismatch < frames && s.left[mismatch] == expected.left[mismatch] &&
               s.right[mismatch] == expected.right[mismatch])
            ++mismatch;
        EXPECT_EQ(mismatch, frames) << "block " << block << " differs first at frame " << mismatch;
    }
}

TEST(SynthRender, LoudestChordStaysBoundedInOneLongBlock) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    // Full volume and resonance, with a low cutoff and the notes two octaves down, push the level
    // up; the lower limit at the end proves that the bound is not met by near silence.
    in.set(lib, "Volume", 1);
    in.set(lib, "Reso", 1);
    in.set(lib, "Cutoff", 2000);
    in.set(lib, "Octave", -2);
    std::vector<snd_seq_event_t> chord;
    // 24 notes three semitones apart, from 24 to 93, one per frame. That is more than the 16
    // voices, so voices are also taken over during the attack.
    for (uint8_t n = 0; n < 24; ++n) chord.push_back(noteOnEvent(n, uint8_t(24 + 3 * n), 127));
    const Stereo s = in.render(8192 * 4, 8192, chord);
    EXPECT_TRUE(allFinite(s));
    EXPECT_LE(std::max(peak(s.left), peak(s.right)), 1.0f);
    EXPECT_GT(peak(s.left), 0.5f);
}

struct ReleaseCase {
    const char* how;
    std::vector<snd_seq_event_t> events;
    uint32_t silentAfter;   // the end of the held part: output must still sound just before it
};

// Each way of ending a note must end in digital silence: no denormal tail, no stuck voice.
TEST(SynthRender, EveryWayOfEndingANoteReachesSilence) {
    SynthLibrary lib;
    // The pedal cases check opposite things: a note off alone must not end a pedalled note, yet
    // controller 123 must end it although the pedal never lifts. In the repeated key case a single
    // note off has to release both strikes.
    const ReleaseCase cases[] = {
        {"note off", {noteOnEvent(0, 60, 100), noteOffEvent(8000, 60)}, 8000},
        {"note on with velocity 0", {noteOnEvent(0, 60, 100), noteOnEvent(8000, 60, 0)}, 8000},
        {"all notes off", {noteOnEvent(0, 60, 100), noteOnEvent(5, 64, 100), controllerEvent(8000, 123, 0)}, 8000},
        {"all sound off", {noteOnEvent(0, 60, 100), controllerEvent(8000, 120, 0)}, 8000},
        {"pedal held over the note off",
         {noteOnEvent(0, 60, 100), controllerEvent(100, 64, 127), noteOffEvent(4000, 60),
          controllerEvent(20000, 64, 0)},
         20000},
        {"all notes off while the pedal is down",
         {controllerEvent(0, 64, 127), noteOnEvent(10, 60, 100), noteOffEvent(2000, 60),
          controllerEvent(16000, 123, 0)},
         16000},
        {"repeated key, one note off",
         {noteOnEvent(0, 60, 100), noteOnEvent(3000, 60, 100), noteOffEvent(8000, 60)},
         8000},
    };
    // The latest ending is at 20000 and its silence check starts two seconds later, at 108200,
    // which leaves a full second of output to examine.
    constexpr size_t frames = 44100 * 3 + 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        SynthInstance in(lib, 44100);
        ASSERT_NE(in.instance, nullptr);
        const Stereo s = in.render(frames, 512, c.events);
        EXPECT_TRUE(allFinite(s));
        // Looks at the last 500 frames before the ending event, so a note that died early fails
        // even if it was loud at first.
        EXPECT_GT(peak(s.left, c.silentAfter - 500, c.silentAfter), 0.02f) << "stopped too early";
        EXPECT_TRUE(silentFrom(s, c.silentAfter + 2 * 44100)) << "still sounding two seconds after the end";
    }
}

TEST(SynthRender, ZeroSustainFreesTheVoiceWhileTheKeyIsHeld) {
    SynthLibrary lib;
    SynthInstance in(lib, 48000);
    ASSERT_NE(in.instance, nullptr);
    // No note off is ever sent, so only the envelope can end the note. Sound is required within
    // the first 0.1 s, and exact zero from 0.5 s on.
    in.set(lib, "Sustain", 0);
    in.set(lib, "Decay", 0.1f);
    const Stereo s = in.render(48000, 480, {noteOnEvent(0, 60, 100)});
    EXPECT_GT(peak(s.left, 0, 4800), 0.05f);
    EXPECT_TRUE(silentFrom(s, 24000));
}

struct PitchCase {
    unsigned long rate;
    uint8_t note;
    float octave;
    int bend;   // -8192..8191
    double hz;
};
// Octave shifts are matched by the key: 57 one octave up and 69 both give 440 Hz. Full bend is two
// semitones either way, so 440 becomes about 493.88 or 392. The 7040 Hz case stays below the 11025
// Hz limit of its 22050 Hz rate.
const PitchCase pitchCases[] = {
    {22050, 69, 0, 0, 440.0},     {44100, 69, 0, 0, 440.0},  {48000, 57, 1, 0, 440.0},      {88200, 81, -2, 0, 220.0},
    {96000, 69, 0, 8191, 493.88}, {192000, 69, 0, 0, 440.0}, {192000, 69, 0, -8192, 392.0}, {22050, 93, 2, 0, 7040.0},
};

// The same note must have the same pitch, envelope and release at every rate.
TEST(SynthRender, PitchAndReleaseHoldAtEveryRate) {
    SynthLibrary lib;
    for (const auto& c : pitchCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, note " << int(c.note) << " octave " << c.octave << " bend "
                                        << c.bend);
        SynthInstance in(lib, c.rate);
        ASSERT_NE(in.instance, nullptr);
        setPureTone(lib, in);
        in.set(lib, "Octave", c.octave);
        in.set(lib, "Release", 0.05f);
        // Zero-initialised, so the bend sits at tick 0. It is listed before the note on of the
        // same frame, so the note starts already bent.
        snd_seq_event_t bend{};
        bend.type = SND_SEQ_EVENT_PITCHBEND;
        bend.data.control.value = c.bend;
        // Times are given in seconds through the rate, so each case holds the key for one second
        // and then has another for the release.
        const size_t second = c.rate;
        const Stereo s =
            in.render(2 * second, 1024, {bend, noteOnEvent(0, c.note, 100), noteOffEvent(uint32_t(second), c.note)});
        EXPECT_TRUE(allFinite(s));
        EXPECT_LE(peak(s.left), 1.0f);
        EXPECT_GT(peak(s.left, second / 2, second), 0.1f);
        // Skips the first tenth of a second, where the attack is running. The tolerance is 0.5
        // percent, 2.2 Hz at 440, while a semitone is about 6 percent.
        EXPECT_NEAR(frequency(s.left, second / 10, second, c.rate), c.hz, c.hz * 0.005);
        // The release is set to 0.05 s, and exact zero is required half a second after the note
        // off.
        EXPECT_TRUE(silentFrom(s, second + second / 2)) << "release did not finish";
    }
}

// Beyond 16 held notes the oldest voice is taken over: the newest note must sound.
TEST(SynthRender, SeventeenthNoteStealsAVoice) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    setPureTone(lib, in);
    in.set(lib, "Release", 0.02f);
    std::vector<snd_seq_event_t> ev;
    // Sixteen starts 10 frames apart give the voices distinct ages and fill them all before the
    // next note arrives at frame 1000.
    for (uint8_t i = 0; i < 16; ++i) ev.push_back(noteOnEvent(i * 10, uint8_t(40 + i), 100));
    ev.push_back(noteOnEvent(1000, 81, 100));   // 880 Hz
    // Releases the first sixteen keys, including the one whose voice was taken. Its note off must
    // not end the new note, and once the others fade only note 81 is left to measure.
    for (uint8_t i = 0; i < 16; ++i) ev.push_back(noteOffEvent(2000, uint8_t(40 + i)));
    const Stereo s = in.render(44100, 256, ev);
    EXPECT_LE(peak(s.left), 1.0f);
    EXPECT_GT(peak(s.left, 22050, 44100), 0.05f) << "the seventeenth note was dropped";
    // Measured from half a second on, long after the 0.02 s releases.
    EXPECT_NEAR(frequency(s.left, 22050, 44100, 44100), 880.0, 5.0);
}

TEST(SynthRender, ModWheelAddsVibrato) {
    SynthLibrary lib;
    std::vector<double> spread;
    for (int wheel : {0, 127}) {
        SynthInstance in(lib, 44100);
        ASSERT_NE(in.instance, nullptr);
        setPureTone(lib, in);
        const Stereo s = in.render(44100, 512, {noteOnEvent(0, 69, 100), controllerEvent(0, 1, wheel)});
        double lo = 1e9, hi = 0;
        // Windows of 2205 frames last 50 ms, about 22 cycles of 440 Hz, short enough for the pitch
        // to differ between them under vibrato. Starting at 4410 skips the attack.
        for (size_t from = 4410; from + 2205 <= 44100; from += 2205) {
            const double f = frequency(s.left, from, from + 2205, 44100);
            lo = std::min(lo, f);
            hi = std::max(hi, f);
        }
        spread.push_back(hi - lo);
    }
    // Crossings are placed to whole samples, which shifts a steady 440 Hz reading by only about
    // 0.2 Hz per window, so a spread of 2 Hz leaves room. Index 0 is the wheel at rest, index 1
    // fully up.
    EXPECT_LT(spread[0], 2.0);
    EXPECT_GT(spread[1], 10.0);
}

// A controller the synth maps to a port moves it even when the host forwards the event instead
// of writing the port; a later change of the port by the host wins again.
TEST(SynthRender, MappedControllerEventActsUntilTheHostMovesThePort) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    // All three renders share one instance, and the note is never released, so it keeps sounding
    // through the later calls. Event frames start from 0 again in each call.
    const Stereo open = in.render(4410, 441, {noteOnEvent(0, 60, 100)});
    const Stereo closed = in.render(8820, 441, {controllerEvent(0, 7, 0)});   // CC 7: volume
    // Only the last 2205 frames are checked, which gives the volume 6615 frames to settle.
    EXPECT_LT(peak(closed.left, 6615), 0.001f);
    // The controller event did not touch the host's own value; this write is what the synth must
    // notice as a change of the port.
    in.set(lib, "Volume", 0.9f);
    const Stereo reopened = in.render(4410, 441);
    // The second half is compared with half of the first peak, because the note has moved on in
    // its envelope since then.
    EXPECT_GT(peak(reopened.left, 2205), 0.5f * peak(open.left));
}

TEST(SynthRender, UnconnectedControlsPlayTheirHintDefaults) {
    SynthLibrary lib;
    // Both instances store the same defaults, but the second never passes their addresses on, so
    // there the synth has to supply its own.
    SynthInstance connected(lib, 44100, true), unconnected(lib, 44100, false);
    ASSERT_TRUE(connected.instance && unconnected.instance);
    const Stereo a = connected.render(8192, 512, phrase());
    const Stereo b = unconnected.render(8192, 512, phrase());
    // Rules out a match between two silent renders.
    EXPECT_GT(peak(b.left), 0.05f);
    float worst = 0.0f;   // the test derives the defaults in double precision, the synth in float
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max({worst, std::fabs(a.left[i] - b.left[i]), std::fabs(a.right[i] - b.right[i])});
    EXPECT_LT(worst, 1e-4f);
}

// Things hosts get wrong must not crash the synth or break its output.
TEST(SynthRender, SurvivesHostMistakes) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100, false);
    ASSERT_NE(in.instance, nullptr);
    const DSSI_Descriptor* d = lib.dssi;
    // Mixes one ordinary note with frames far past the block, a key above 127, a negative
    // controller value and a controller number of 1000.
    snd_seq_event_t ev[] = {noteOnEvent(0, 60, 100),      noteOnEvent(0xFFFFFFF0u, 64, 100),
                            noteOnEvent(999999, 67, 100), noteOnEvent(3, 200, 100),
                            controllerEvent(4, 7, -50),   controllerEvent(5, 1000, 1 << 30)};
    // No outputs connected at all, then a null event list with a count, then zero frames.
    d->run_synth(in.instance, 512, ev, std::size(ev));
    // The count of 5 has no list behind it, so the synth must look at the pointer before it trusts
    // the count.
    d->run_synth(in.instance, 512, nullptr, 5);
    d->run_synth(in.instance, 0, ev, 1);
    in.ld->run(in.instance, 64);
    in.ld->connect_port(in.instance, 9999, nullptr);
    d->select_program(in.instance, 0, 0);   // control ports unconnected: nothing to write
    // Only the left output connected.
    std::vector<float> left(4096, NAN);
    // The buffer is filled with NaN first, so samples left unwritten because the right output is
    // missing would fail the finite check.
    in.ld->connect_port(in.instance, in.outputs[0], left.data());
    in.ld->connect_port(in.instance, in.outputs[1], nullptr);
    d->run_synth(in.instance, left.size(), ev, 1);
    EXPECT_TRUE(
        std::all_of(left.begin(), left.end(), [](float x) { return std::isfinite(x) && std::fabs(x) <= 1.0f; }));
    EXPECT_GT(peak(left), 0.01f);
}

// More events in one block than the synth sorts: the rest play in the host's order, none lost.
TEST(SynthRender, FloodOfEventsInOneBlock) {
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    std::vector<snd_seq_event_t> flood;
    uint32_t seed = 1;
    for (int i = 0; i < 3000; ++i) {
        // A fixed seed and wrapping unsigned arithmetic repeat the same flood on every run. Frame
        // and note come from the higher bits, because the low bits of such a generator repeat
        // quickly.
        seed = seed * 1103515245u + 12345u;
        const uint32_t frame = (seed >> 8) % 4096;
        const uint8_t note = uint8_t(36 + (seed >> 20) % 48);
        // Two note ons for each note off, so many keys are struck again or left held.
        flood.push_back(i % 3 == 2 ? noteOffEvent(frame, note) : noteOnEvent(frame, note, 100));
    }
    // These come last in the list as well as at the last frame, so they must still act after all
    // earlier events when the list is longer than what gets sorted.
    for (uint8_t n = 0; n < 128; ++n) flood.push_back(noteOffEvent(4095, n));   // ends every note
    std::vector<float> left(4096), right(4096);
    in.ld->connect_port(in.instance, in.outputs[0], left.data());
    in.ld->connect_port(in.instance, in.outputs[1], right.data());
    // Called directly, since the ticks already count from the start of this one block of 4096
    // frames.
    in.d->run_synth(in.instance, 4096, flood.data(), flood.size());
    EXPECT_TRUE(
        std::all_of(left.begin(), left.end(), [](float x) { return std::isfinite(x) && std::fabs(x) <= 1.0f; }));
    EXPECT_GT(peak(left), 0.05f);
    // render() connects its own buffers in place of the local ones and continues the same
    // instance, so a note that missed its note off would show up here.
    EXPECT_TRUE(silentFrom(in.render(3 * 44100, 4096), 2 * 44100)) << "a note of the flood got stuck";
}

TEST(SynthRender, GarbageControlValuesGiveFiniteBoundedOutput) {
    SynthLibrary lib;
    const float garbage[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 0.0f, -1.0f};
    const LADSPA_Descriptor* d = lib.ladspa();
    for (float g : garbage) {
        // A fresh instance for each value keeps state spoiled by one from affecting the next.
        SynthInstance in(lib, 44100);
        ASSERT_NE(in.instance, nullptr);
        // Written after activation, through the addresses the synth already holds, so the bad
        // values arrive as they would from a host moving a control while it runs.
        for (unsigned long p = 0; p < d->PortCount; ++p)
            if (LADSPA_IS_PORT_CONTROL(d->PortDescriptors[p])) in.controls[p] = g;
        const Stereo s = in.render(8192, 512, phrase());
        EXPECT_TRUE(allFinite(s)) << g;
        EXPECT_LE(std::max(peak(s.left), peak(s.right)), 1.0f) << g;
    }
}

TEST(SynthRender, LeavesTheHostsFloatingPointModeAlone) {
#if defined(__SSE__)
    SynthLibrary lib;
    SynthInstance in(lib, 44100);
    ASSERT_NE(in.instance, nullptr);
    // The register holds the rounding mode, the two denormal switches and the sticky exception
    // flags. Comparing it whole means that all of these must be as they were.
    const unsigned before = _mm_getcsr();
    in.render(1024, 256, {noteOnEvent(0, 60, 100)});
    EXPECT_EQ(_mm_getcsr(), before);
#else
    GTEST_SKIP() << "no SSE control register on this machine";
#endif
}

TEST(SynthLifecycle, RepeatedInstancesAreIndependentAndClean) {
    SynthLibrary lib;
    const LADSPA_Descriptor* d = lib.ladspa();
    ASSERT_NE(d, nullptr);
    // A rate of zero and one of 100 MHz must be refused with a null handle.
    EXPECT_EQ(d->instantiate(d, 0), nullptr);
    EXPECT_EQ(d->instantiate(d, 100000000), nullptr);
    for (int i = 0; i < 200; ++i) {
        LADSPA_Handle h = d->instantiate(d, i % 2 ? 22050 : 192000);
        ASSERT_NE(h, nullptr);
        // Every third instance is cleaned up without having been activated. The others go to
        // cleanup without deactivate.
        if (i % 3 != 0) d->activate(h);   // hosts also create instances only to read programs
        d->cleanup(h);
    }
    SynthInstance playing(lib, 44100), idle(lib, 44100);
    const Stereo p = playing.render(2048, 256, {noteOnEvent(0, 60, 100)});
    // Rendered after the other instance has played, so any state shared between the two could make
    // this one sound.
    const Stereo q = idle.render(2048, 256);
    EXPECT_GT(peak(p.left), 0.01f);
    EXPECT_TRUE(silentFrom(q, 0));
    // Activating again silences everything, as a host's stop/start does.
    playing.ld->activate(playing.instance);
    // The note from the first render was never released, so without the second activation it would
    // still be heard here.
    EXPECT_TRUE(silentFrom(playing.render(1024, 256), 0));
}

TEST(SynthLifecycle, LibraryReloadsInOneProcess) {
    for (int i = 0; i < 5; ++i) {
        // The instance is declared after the library and so is destroyed first: its cleanup runs
        // while the code is still loaded, and dlclose follows before the next round loads it
        // again.
        SynthLibrary lib;
        ASSERT_NE(lib.dssi, nullptr);
        SynthInstance in(lib, 48000);
        // The temporary Stereo lives until the end of the full expression, so passing its left
        // channel by reference is valid.
        EXPECT_GT(peak(in.render(2048, 2048, {noteOnEvent(0, 60, 100)}).left), 0.01f);
    }
}
