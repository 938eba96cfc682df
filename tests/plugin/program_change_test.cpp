// A program change reaches fluidsynth-dssi (run_multiple_synths only, played a block late
// through its group) in order with the notes around it, driven through the module as a host
// drives it: at the first frame of the first block after a resume (where hosts start
// playback and exports), in later blocks, and when the host chose the program with
// effSetProgram before playing, each sounds as the same change a few frames later.
#include "wrapper_test_support.h"

namespace {

using namespace w6test;

const char* const fluid = "/usr/lib/dssi/fluidsynth-dssi.so";
const char* const soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int32_t BLOCK = 256;
constexpr int32_t NOTE_FRAMES = 24000;
// Where the reference change and note come in their block: the engine starts notes at
// the first of its 64-frame steps after their frame, so the references' step is the same.
constexpr int32_t LATE = 64;
constexpr uint8_t FLUTE = 73;   // General MIDI program (the soundfont's first is a piano)

struct Played {
    std::vector<float> sound;   // from the note's own frame on
    int32_t program;            // the host's current program after it
};

// A fresh instance, resumed; optionally a program set with effSetProgram before any block;
// emptyBlocks blocks; then (optionally) the program change and a note at frame `at`.
Played play(int32_t emptyBlocks, int32_t at, bool change, int32_t setProgram = -1) {
    Wrapped w(config(fluid) + "configure load \"" + soundfont + "\"\n");
    w.start(48000, BLOCK);
    if (setProgram >= 0) w.host->setProgram(setProgram);
    std::vector<float> left, right;
    w.render(emptyBlocks * BLOCK, BLOCK, left, right);
    std::vector<vsthost::MidiEvent> events;
    if (change) events.push_back({at, 0xC0, FLUTE, 0});
    events.push_back({at, 0x90, 72, 100});
    w.host->sendMidi(events);
    left.clear();
    w.render(NOTE_FRAMES, BLOCK, left, right);
    left.erase(left.begin(), left.begin() + at);
    return {left, w.host->getProgram()};
}

TEST(ProgramChange, FluidsynthTakesItAtTheFirstFrameAfterAResumeAndInLaterBlocks) {
    if (!fs::exists(fluid) || !fs::exists(soundfont))
        GTEST_SKIP() << "fluidsynth-dssi or timgm6mb-soundfont missing: run scripts/bootstrap.sh";
    keepLoaded(fluid);
    // A change a few frames into the first block, and the same note without one.
    const Played flute = play(0, LATE, true);
    const Played piano = play(0, 0, false);
    ASSERT_GT(levels(flute.sound).peak, 0.01f);
    ASSERT_LT(std::fabs(correlation(flute.sound, piano.sound)), 0.5) << "the change made no other sound";
    ASSERT_NE(flute.program, piano.program);

    struct Case {
        const char* name;
        int32_t emptyBlocks, at;
        bool change;
        int32_t setProgram;
    };
    const Case cases[] = {
        {"change at the first frame after the resume", 0, 0, true, -1},
        {"change at the first frame of the second block", 1, 0, true, -1},
        {"change a few frames into a later block", 5, LATE, true, -1},
        {"effSetProgram after the resume, before any block", 0, 0, false, flute.program},
        {"effSetProgram, then blocks, then the note", 3, 0, false, flute.program},
    };
    for (const Case& c : cases) {
        const Played p = play(c.emptyBlocks, c.at, c.change, c.setProgram);
        const double asFlute = correlation(p.sound, flute.sound), asPiano = correlation(p.sound, piano.sound);
        EXPECT_GT(asFlute, 0.9) << c.name << " (as the piano: " << asPiano << ")";
        EXPECT_LT(std::fabs(asPiano), 0.5) << c.name;
        EXPECT_EQ(p.program, flute.program) << c.name;
    }
}

}   // namespace
