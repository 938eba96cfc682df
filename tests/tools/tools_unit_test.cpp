// The tools' pieces on their own: note lists, event placement in blocks, parameter
// settings, output formats, file names from labels, .cfg texts read back by the module's
// own tokenizer, the manifest and the child-process runner.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "midi_bytes.h"
#include "plugin/W6_Tokenizer.h"
#include "tools/AudioFile.h"
#include "tools/ChildProcess.h"
#include "tools/ConfiguredCopy.h"
#include "tools/EventSchedule.h"
#include "tools/Levels.h"
#include "tools/Manifest.h"
#include "tools/MidiFile.h"
#include "tools/NoteList.h"
#include "tools/ParameterSetting.h"
#include "tools/Render.h"
#include "tools/WrapNames.h"

namespace fs = std::filesystem;
using namespace w6tools;
using namespace w6tooltest;

namespace {

struct KeyCase {
    const char* text;
    int key;
};
// A key of -1 here means the text must be refused. Names count from C-1 = 0, so C4 is 12 * (4 + 1)
// = 60, F#3 is 48 + 6 = 54 and Bb2 is 36 + 10 = 46. G9 is the top at 127; A9 would be 129. Letter
// case does not matter, but an octave is required.
const KeyCase keyCases[] = {{"60", 60}, {"0", 0},    {"127", 127}, {"128", -1}, {"C4", 60},  {"c4", 60},
                            {"A4", 69}, {"F#3", 54}, {"Bb2", 46},  {"C-1", 0},  {"G9", 127}, {"A9", -1},
                            {"H4", -1}, {"C", -1},   {"", -1},     {"-1", -1},  {"4C", -1},  {"C#", -1}};

TEST(NoteList, Keys) {
    for (const KeyCase& c : keyCases) EXPECT_EQ(parseKey(c.text), c.key) << c.text;
}

TEST(NoteList, NotesBecomeOnAndOffInTimeOrder) {
    std::vector<TimedEvent> events;
    std::string error;
    // The list is out of time order on purpose, with a blank after the comma. Note 64 runs from
    // 0.5 to 0.5 + 1 = 1.5 and note 60 from 0 to 1.5, so both end together.
    ASSERT_TRUE(parseNoteList("64:0.5:1, 60:0:1.5:80", events, error)) << error;
    ASSERT_EQ(events.size(), 4u);
    // Note 64 gave no velocity and gets 100. The two note-offs at 1.5 keep the order of the list,
    // 64 before 60, so the sort must not shuffle equal times.
    const TimedEvent expected[] = {{0.0, 0x90, 60, 80}, {0.5, 0x90, 64, 100}, {1.5, 0x80, 64, 0}, {1.5, 0x80, 60, 0}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_DOUBLE_EQ(events[i].seconds, expected[i].seconds) << i;
        EXPECT_EQ(events[i].status, expected[i].status) << i;
        EXPECT_EQ(events[i].data1, expected[i].data1) << i;
        EXPECT_EQ(events[i].data2, expected[i].data2) << i;
    }
}

TEST(NoteList, RepeatedKeyEndsBeforeItStartsAgain) {
    std::vector<TimedEvent> events;
    std::string error;
    ASSERT_TRUE(parseNoteList("60:0:1,60:1:1", events, error)) << error;
    ASSERT_EQ(events.size(), 4u);
    // Both events are at 1.0 s. With the note-on first, the old note's note-off would silence the
    // new note at once.
    EXPECT_EQ(events[1].status, 0x80);
    EXPECT_EQ(events[2].status, 0x90);
    EXPECT_DOUBLE_EQ(events[1].seconds, 1.0);
    EXPECT_DOUBLE_EQ(events[2].seconds, 1.0);
}

struct BadNotes {
    const char* list;
    const char* message;
};
// Each message is a fragment to find in the error, not the whole text. The rows show the limits:
// three or four fields, a start not below 0, a finite length above 0 and a velocity from 1 to 128
// exclusive. An empty entry between commas still counts, so the error names note 2.
const BadNotes badNotes[] = {
    {"", "expected NOTE:START:LENGTH"},
    {"60:0", "expected NOTE:START:LENGTH"},
    {"60:0:1:100:5", "expected NOTE:START:LENGTH"},
    {"X9:0:1", "MIDI key"},
    {"200:0:1", "MIDI key"},
    {"60:-1:1", "start"},
    {"60:abc:1", "start"},
    {"60:0:0", "length"},
    {"60:0:inf", "length"},
    {"60:0:1:0", "velocity"},
    {"60:0:1:128", "velocity"},
    {"60:0:1,,62:1:1", "note 2"},
};

TEST(NoteList, ErrorsNameTheNote) {
    for (const BadNotes& c : badNotes) {
        std::vector<TimedEvent> events;
        std::string error;
        EXPECT_FALSE(parseNoteList(c.list, events, error)) << c.list;
        // The error must contain the fragment anywhere; the wording around it is free to change.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.list << " -> " << error;
    }
}

TEST(EventSchedule, EventsLandAtTheirFrameInsideTheirBlock) {
    // 48 kHz: 0.001 s = frame 48; 0.0053125 s = frame 255 (last of block 0); 0.005333 s =
    // frame 256 (first of block 1); 1/3 s = 16000 exactly.
    const std::vector<TimedEvent> events = {{0.0, 0x90, 60, 100},
                                            {0.001, 0x90, 62, 100},
                                            {0.0053125, 0x80, 60, 0},
                                            {256.0 / 48000.0, 0x80, 62, 0},
                                            {1.0 / 3.0, 0x90, 64, 100}};
    EventSchedule schedule(events, 48000.0);
    // The last event is at 1/3 s, and 48000 / 3 = 16000.
    EXPECT_EQ(schedule.lastFrame(), 16000);
    struct Expected {
        int64_t start;
        std::vector<std::pair<int32_t, uint8_t>> deltas;   // deltaFrames, data1
    };
    // Block starts rise, as in a render. 15872 is 62 * 256, so frame 16000 falls at 16000 - 15872
    // = 128 inside it. The blocks left out between 512 and 15872 hold no event, so nothing arrives
    // late. The empty blocks show that events already delivered do not come again.
    const Expected blocks[] = {
        {0, {{0, 60}, {48, 62}, {255, 60}}}, {256, {{0, 62}}}, {512, {}}, {15872, {{128, 64}}}, {16128, {}}};
    for (const Expected& b : blocks) {
        const auto& due = schedule.block(b.start, 256);
        // The sizes must agree before the loop, because it indexes the expected list by the number
        // of events received.
        ASSERT_EQ(due.size(), b.deltas.size()) << "block at " << b.start;
        for (size_t i = 0; i < due.size(); i++) {
            EXPECT_EQ(due[i].deltaFrames, b.deltas[i].first) << "block at " << b.start << " event " << i;
            EXPECT_EQ(due[i].data1, b.deltas[i].second) << "block at " << b.start << " event " << i;
        }
    }
}

TEST(EventSchedule, SameFrameKeepsOrderAndSkippedBlocksDeliverAtZero) {
    // At 1000 Hz these are frames 500, 500 and 100. The earliest event stands last, so the
    // schedule has to sort, yet must leave the two at frame 500 in their given order.
    const std::vector<TimedEvent> events = {{0.5, 0x80, 60, 0}, {0.5, 0x90, 60, 100}, {0.1, 0xB0, 7, 90}};
    EventSchedule schedule(events, 1000.0);
    const auto& late = schedule.block(300, 100);   // the block holding frame 100 was skipped
    ASSERT_EQ(late.size(), 1u);
    // Frame 100 against a block starting at 300 would give -200; a late event is moved to the
    // block's first frame instead of being lost.
    EXPECT_EQ(late[0].deltaFrames, 0);
    EXPECT_EQ(late[0].status, 0xB0);
    const auto& due = schedule.block(500, 100);
    ASSERT_EQ(due.size(), 2u);
    // The note-off still comes before the note-on of the same key, so the repeated note sounds.
    EXPECT_EQ(due[0].status, 0x80);
    EXPECT_EQ(due[1].status, 0x90);
}

// The set-up at time 0 (bank select, program change) before the first note is taken out
// for the host to hand over ahead of the file; without a program change nothing is.
TEST(EventSchedule, OpeningProgramIsTakenBeforeTheFirstNote) {
    struct Case {
        const char* what;
        std::vector<TimedEvent> events;
        std::vector<uint8_t> taken;   // statuses
        std::vector<uint8_t> first;   // statuses left in the first block
    };
    // Taking stops at the first note, so the program change on the second channel, 0xC1, stays in
    // the block. A controller alone is not taken: without a program change the whole opening stays
    // put. In "later" the events are at 0.01 s, frame 10 at 1000 Hz, and so are not part of the
    // opening.
    const Case cases[] = {
        {"bank and program",
         {{0, 0xB0, 0, 1}, {0, 0xC0, 16, 0}, {0, 0x90, 60, 100}, {0, 0xC1, 3, 0}},
         {0xB0, 0xC0},
         {0x90, 0xC1}},
        {"after the note", {{0, 0x90, 60, 100}, {0, 0xC0, 16, 0}}, {}, {0x90, 0xC0}},
        {"no program change", {{0, 0xB0, 7, 90}, {0, 0x90, 60, 100}}, {}, {0xB0, 0x90}},
        {"later", {{0.01, 0xC0, 16, 0}, {0.01, 0x90, 60, 100}}, {}, {0xC0, 0x90}},
        {"program alone", {{0, 0xC0, 16, 0}}, {0xC0}, {}},
    };
    for (const Case& c : cases) {
        EventSchedule schedule(c.events, 1000.0);
        std::vector<uint8_t> taken;
        // This has to come before the first block call. The events it returns leave the schedule,
        // and the block below shows that they are not delivered twice.
        for (const vsthost::MidiEvent& e : schedule.takeOpeningProgram()) {
            EXPECT_EQ(e.deltaFrames, 0) << c.what;
            taken.push_back(e.status);
        }
        EXPECT_EQ(taken, c.taken) << c.what;
        std::vector<uint8_t> first;
        for (const vsthost::MidiEvent& e : schedule.block(0, 100)) first.push_back(e.status);
        EXPECT_EQ(first, c.first) << c.what;
    }
}

struct SettingCase {
    const char* text;
    bool ok;
    const char* parameter;
    double number;
    bool normalised;
};
// The last '=' separates name and value, so "a=b=1n" sets "a=b" to 1. Blanks around both parts are
// dropped. A closing n or N marks a normalised value, which must lie in 0..1, while plain values
// such as 440 or -12.5 pass here. Numbers must be finite and leave no text behind them.
const SettingCase settingCases[] = {
    {"0=0.5", true, "0", 0.5, false},
    {"12=440", true, "12", 440.0, false},
    {"Cutoff=-12.5", true, "Cutoff", -12.5, false},
    {"Osc 1 Level = 0.25n", true, "Osc 1 Level", 0.25, true},
    {"a=b=1n", true, "a=b", 1.0, true},
    {"3=0N", true, "3", 0.0, true},
    {"3=1.5n", false, "", 0, false},
    {"3=-0.1n", false, "", 0, false},
    {"3=", false, "", 0, false},
    {"=0.5", false, "", 0, false},
    {"3", false, "", 0, false},
    {"3=nan", false, "", 0, false},
    {"3=0.5x", false, "", 0, false},
    {"3=n", false, "", 0, false},
    {"3=inf", false, "", 0, false},
};

TEST(RenderSettings, ParameterEqualsValue) {
    for (const SettingCase& c : settingCases) {
        ParameterSetting setting;
        std::string error;
        EXPECT_EQ(parseParameterSetting(c.text, setting, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(setting.parameter, c.parameter) << c.text;
            EXPECT_DOUBLE_EQ(setting.number, c.number) << c.text;
            EXPECT_EQ(setting.normalised, c.normalised) << c.text;
        } else {
            // rfind with position 0 matches only at the start, so the error has to open with the
            // option and the text as the user typed it.
            EXPECT_EQ(error.rfind(std::string("--set ") + c.text + ": ", 0), 0u) << error;
        }
    }
}

TEST(AudioFile, FormatByExtension) {
    // Only the last extension counts, in either letter case: "a.wav.txt" is unknown. ".wav" is a
    // hidden file's name without an extension, and "wav" has no dot at all.
    const std::pair<const char*, AudioFormat> cases[] = {
        {"a.wav", AudioFormat::Wav},   {"/x/y/A.WAV", AudioFormat::Wav},   {"a.flac", AudioFormat::Flac},
        {"a.Flac", AudioFormat::Flac}, {"a.mp3", AudioFormat::Unknown},    {".wav", AudioFormat::Unknown},
        {"wav", AudioFormat::Unknown}, {"a.wav.txt", AudioFormat::Unknown}};
    for (const auto& [path, format] : cases) EXPECT_EQ(audioFormatFor(path), format) << path;
}

TEST(Levels, PeakRmsAndNonFiniteSamples) {
    LevelMeter meter(2);
    float left[4] = {0.5f, -1.0f, 0.5f, 0.0f};
    // The buffers are not const because the meter replaces NaN and infinite samples in place. It
    // must therefore see the samples before they are written out.
    float right[4] = {std::nanf(""), 0.25f, -INFINITY, 0.25f};
    meter.add(0, left, 4);
    meter.add(1, right, 4);
    meter.add(2, left, 4);   // no such channel: ignored
    EXPECT_DOUBLE_EQ(meter.channels()[0].peak, 1.0);
    // The squares are 0.25 + 1 + 0.25 + 0 = 1.5 over 4 samples, and the root of 0.375 is 0.6124,
    // or -4.3 dB.
    EXPECT_NEAR(meter.channels()[0].rms(), std::sqrt(1.5 / 4), 1e-9);
    EXPECT_EQ(meter.channels()[1].nonFinite, 2);
    EXPECT_EQ(right[0], 0.0f);   // written to the file as silence
    EXPECT_EQ(right[2], 0.0f);
    // The infinite sample does not count towards the peak; the largest finite one does.
    EXPECT_DOUBLE_EQ(meter.channels()[1].peak, 0.25);
    // Channels are numbered from 0 in the code and from 1 in the text shown to users.
    EXPECT_EQ(levelLine(0, meter.channels()[0]), "channel 1: peak 1.0000 (0.0 dBFS), RMS 0.6124 (-4.3 dBFS)");
    EXPECT_NE(levelLine(1, meter.channels()[1]).find("2 non-finite samples"), std::string::npos);
    // Silence has no finite level in decibels, so zero gets a text of its own.
    EXPECT_EQ(decibelText(0.0), "-inf");
}

struct StemCase {
    const char* label;
    const char* stem;
};
// A run of other characters becomes a single '_', so the two bytes of a UTF-8 letter give one.
// Dots, dashes and underscores made this way are dropped at the start, so no stem is hidden or
// looks like an option, and a closing dot goes too. Labels with nothing usable give an empty stem,
// which callers must expect. The last label has 70 digits and is cut to 64.
const StemCase stemCases[] = {
    {"hexter", "hexter"},
    {"Xsynth", "Xsynth"},
    {"3BandEQ", "3BandEQ"},
    {"my synth v1.2", "my_synth_v1.2"},
    {"../../evil name/x", "evil_name_x"},
    {"/etc/passwd", "etc_passwd"},
    {"..", ""},
    {".", ""},
    {"", ""},
    {"   ", ""},
    {"-rf", "rf"},
    {".hidden", "hidden"},
    {"a\tb\nc", "a_b_c"},
    {"J\xC3\xBCrgen", "J_rgen"},
    {"trailing.", "trailing"},
    {"a\"b'c;d", "a_b_c_d"},
    {"0123456789012345678901234567890123456789012345678901234567890123456789",
     "0123456789012345678901234567890123456789012345678901234567890123"},
};

TEST(WrapNames, SafeStems) {
    for (const StemCase& c : stemCases) {
        const std::string stem = safeStem(c.label);
        EXPECT_EQ(stem, c.stem) << c.label;
        // Checked apart from the expected text: a stem is joined to a folder, and a '/' in it
        // would lead to another one.
        EXPECT_EQ(stem.find('/'), std::string::npos) << c.label;
        EXPECT_LE(stem.size(), kMaxStemLength) << c.label;
    }
    // The folder and the .so ending go first, then the rest follows the same rules as a label.
    EXPECT_EQ(libraryStem("/usr/lib/dssi/amsynth_dssi.so"), "amsynth_dssi");
    EXPECT_EQ(libraryStem("/x/odd name.so"), "odd_name");
}

// What w6wrap writes must be read back by the module's own tokenizer as the same path and
// index; paths it cannot carry are refused before anything is written.
TEST(WrapNames, ConfigTextReadsBackThroughTheModulesTokenizer) {
    struct Case {
        const char* path;
        int index;
        bool carried;
    };
    // Blanks and valid UTF-8 can be carried. A double quote cannot, since quotes enclose the path
    // in the .cfg, and neither can a tab. The byte rows cover a lone Latin-1 byte and two
    // sequences that look like UTF-8 but are not valid.
    const Case cases[] = {
        {"/usr/lib/dssi/hexter.so", 0, true},
        {"/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so", 1, true},
        {"/home/me/my synths/a b.so", 3, true},
        {"/home/j\xC3\xBCrgen/s.so", 0, true},
        {"/home/J\xC3\xBCrgen M\xC3\xBCller/\xE9\x9F\xB3.so", 2, true},
        {"/home/j\xFCrgen/latin1.so", 0, false},   // not UTF-8: the record could not keep it
        {"/x/\xC0\xAF.so", 0, false},              // an overlong '/'
        {"/x/\xED\xA0\x80.so", 0, false},          // a surrogate
        {"/x/with\"quote.so", 0, false},
        {"/x/tab\there.so", 0, false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(configurablePath(c.path, why), c.carried) << c.path;
        if (!c.carried) {
            EXPECT_FALSE(why.empty()) << c.path;
            // A refused path has no .cfg text to read back; only its reason is checked.
            continue;
        }
        const std::string text = configText(c.path, c.index);
        // The module reads no more than this many bytes, so a longer text would lose its end.
        EXPECT_LE(text.size(), kConfigTextLimit) << c.path;
        W6_Tokenizer tokens;
        tokens.tokenize(text.c_str());
        // Start values that no case expects: if the scan does not find a key, the comparison below
        // fails instead of passing by luck.
        const char* path = "";
        int32_t index = -1;
        W6_ScanConfigTokens(tokens, &path, &index);
        EXPECT_STREQ(path, c.path);
        EXPECT_EQ(index, c.index) << c.path;
    }
    // The exact text is fixed once here, with quotes round a path that holds a blank.
    EXPECT_EQ(configText("/a b/c.so", 2), "filename \"/a b/c.so\"\nindex 2\n");
    std::string why;
    // Length alone is no reason to refuse: this path has 304 characters. The next one fills the
    // whole limit by itself and leaves no room for the keywords.
    EXPECT_TRUE(configurablePath("/" + std::string(300, 'a') + ".so", why)) << why;
    EXPECT_FALSE(configurablePath("/" + std::string(kConfigTextLimit, 'a') + ".so", why));
}

// What the module ignores or reads otherwise in a .cfg, by line, with the reason.
TEST(ConfigNotes, EachIgnoredOrCorrectedEntry) {
    struct Case {
        std::string text;
        // Tells explainConfigText that the file went on after the text it was given.
        bool longer;
        std::vector<std::pair<int, std::string>> notes;
    };
    const std::string unknownTail = ": ignored, with the words after it up to the next key";
    const std::string noKey = " is no key (filename, index, channel or configure): ignored";
    // The first line takes 15 bytes, so the '#' characters fill the text to exactly the limit.
    const std::string longText = "filename /x.so\n" + std::string(kConfigTextLimit - 15, '#');
    // Rows with an empty list must cause no note. A repeated key is noted on the earlier line, the
    // one that loses. The hint that every channel plays is given only when no valid channel came
    // before: after "channel 2", a bad "channel 0" leaves 2 in force. A configure short of its
    // value takes the next word even if that is a key, so "filename" is swallowed and its path is
    // then left over as an unknown key. The NUL row gives its length of 24, because the string
    // would otherwise end at that byte.
    const Case cases[] = {
        {"filename /x.so\nindex 1\nchannel 16\nconfigure load /a.sf2\n", false, {}},
        {"filename /home/j\xC3\xBCrgen/s.so\n", false, {}},
        {"filname /x.so\n", false, {{1, "\"filname\" is no key (did you mean filename?)" + unknownTail}}},
        {"Index 2\n", false, {{1, "\"Index\" is no key (did you mean index?)" + unknownTail}}},
        {"# mine\nfilename /x.so\n",
         false,
         {{1, "\"#\" is no key (filename, index, channel or configure)" + unknownTail}}},
        {"filename /x.so\nindex O\n", false, {{2, "index \"O\" is not a number: read as 0"}}},
        {"index 12abc\n", false, {{1, "index \"12abc\" is not a number: read as 12"}}},
        {"channel 17\n", false, {{1, "channel \"17\" is not 1..16: ignored (every channel plays)"}}},
        {"channel 2\nchannel 0\n", false, {{2, "channel \"0\" is not 1..16: ignored"}}},
        {"filename /a.so\nfilename /b.so\n", false, {{1, "filename is given again on line 2, which wins"}}},
        {"process separate\nhelper /h\nprocess shared\nhelper /i\n",
         false,
         {{1, "process is given again on line 3, which wins"}, {2, "helper is given again on line 4, which wins"}}},
        {"filename /x.so\nconfigure load\n", false, {{2, "configure load has no value: ignored"}}},
        {"index 1\nconfigure\n", false, {{2, "configure has no KEY and VALUE: ignored"}}},
        {"index\n", false, {{1, "index has no value: ignored"}}},
        {"configure load\nfilename /x.so\n",
         false,
         {{1, "configure takes \"filename\" from line 2 as its value (a value left out?)"}, {2, "\"/x.so\"" + noKey}}},
        {"filename \"/a b.so\nindex 2\n",
         false,
         {{1, "a quote is not closed on its line: blanks join words up to the next quote"},
          {2, "\"index 2\"" + noKey}}},
        {std::string("filename /x.so\n\0index 3\n", 24), false, {{2, "a NUL byte: the module reads nothing after it"}}},
        {longText,
         true,
         {{2, "\"" + std::string(kConfigTextLimit - 15, '#') + "\"" + noKey},
          {2, "the file is longer than the 4095 bytes the module reads: the rest is ignored"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> notes;
        // As pairs, the notes are compared by line, text and order in one step, so an extra or
        // missing note fails too.
        for (const ConfigNote& note : explainConfigText(c.text, c.longer)) notes.push_back({note.line, note.text});
        // Only the first 60 characters are printed, since one case is as long as the limit.
        EXPECT_EQ(notes, c.notes) << c.text.substr(0, 60);
    }
}

// Configure values are read back by the module's tokenizer as one key and one value token.
TEST(WrapNames, ConfigurePairsReadBackAsTokens) {
    struct Case {
        const char* text;
        bool ok;
        const char* key;
        const char* value;
    };
    // Here the first '=' separates, so "x=a=b" gives the value "a=b", whereas --set splits at the
    // last one. A value may hold blanks but not consist of them; a key may not hold any. Quotes
    // and tabs are refused, as in paths.
    const Case cases[] = {
        {"load=/usr/share/sounds/sf2/TimGM6mb.sf2", true, "load", "/usr/share/sounds/sf2/TimGM6mb.sf2"},
        {"load=/my samples/a b.wav", true, "load", "/my samples/a b.wav"},
        {"DSSI:PROJECT_DIRECTORY=/tmp/p", true, "DSSI:PROJECT_DIRECTORY", "/tmp/p"},
        {"x=a=b", true, "x", "a=b"},
        {"load", false, "", ""},
        {"=v", false, "", ""},
        {"k=", false, "", ""},
        {"k=   ", false, "", ""},
        {"k y=v", false, "", ""},
        {"k=a\"b", false, "", ""},
        {"load=/home/j\xC3\xBCrgen/a.sf2", true, "load", "/home/j\xC3\xBCrgen/a.sf2"},
        {"k=a\tb", false, "", ""},
    };
    for (const Case& c : cases) {
        ConfigurePair pair;
        std::string error;
        // On a mismatch the test stops, because pair would not hold anything worth reading back.
        ASSERT_EQ(parseConfigurePair(c.text, pair, error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(error.rfind(std::string("--configure ") + c.text + ": ", 0), 0u) << error;
            continue;
        }
        // The same pair goes in twice to show that configure lines add up, where a repeated
        // filename would replace the first.
        const std::string text = configText("/usr/lib/dssi/fluidsynth-dssi.so", 0, {pair, pair});
        W6_Tokenizer tokens;
        tokens.tokenize(text.c_str());
        // filename, its path, index and its number are tokens 0 to 3. Each configure adds three,
        // so the two begin at 4 and 7 and the total is 4 + 2 * 3 = 10. A value with a blank that
        // was not quoted would raise the count.
        ASSERT_EQ(tokens.getCount(), 10u) << text;
        for (uint32_t k : {4u, 7u}) {
            EXPECT_STREQ(tokens.getToken(k), "configure") << text;
            EXPECT_STREQ(tokens.getToken(k + 1), c.key) << text;
            EXPECT_STREQ(tokens.getToken(k + 2), c.value) << text;
        }
    }
}

// ---------------------------------------------------------------------------------------
// MIDI files

std::string midiOf(const std::vector<std::vector<MidiAt>>& tracks, int format = 1, int division = 96) {
    return midiFileBytes(format, division, tracks);
}

// The size is passed along with the pointer, so zero bytes inside the data do not end it.
bool parsed(const std::string& bytes, MidiFileContent& content, std::string& error) {
    return parseMidi(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), content, error);
}

TEST(MidiFile, ReadsWhatWritersWrite) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<double> seconds;   // of the channel messages, in order
        std::vector<uint8_t> statuses;
    };
    // A header for format 0, one track and 96 ticks per quarter, for the cases that put their
    // chunks together by hand.
    const std::string header = "MThd" + midiBig(6, 4) + midiBig(0, 2) + midiBig(1, 2) + midiBig(96, 2);
    // Without a tempo event 120 bpm holds, so 96 ticks last 0.5 s. In the tempo map the first 96
    // ticks run at 60 bpm and take 1 s, the next 96 at 120 bpm end at 1.5 s, and the map on track
    // 1 governs track 2. The SMPTE case has 25 * 40 = 1000 ticks per second, so tick 500 is 0.5 s.
    // Under running status a note-on with velocity 0 keeps its status 0x90 and is not turned into
    // a note-off.
    const Case cases[] = {
        {"format 0, default tempo", midiOf({{{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}}}, 0), {0.0, 0.5}, {0x90, 0x80}},
        {"running status",
         midiOf({{{0, {0x90, 60, 100}}, {48, {62, 100}}, {96, {60, 0}}}}, 0),
         {0, 0.25, 0.5},
         {0x90, 0x90, 0x90}},
        {"tempo map on its own track",
         midiOf({{{0, midiTempo(60)}, {96, midiTempo(120)}}, {{96, {0xC0, 5}}, {192, {0xE0, 0, 64}}}}),
         {1.0, 1.5},
         {0xC0, 0xE0}},
        {"SMPTE 25 fps × 40 ticks: milliseconds", midiOf({{{500, {0x90, 60, 1}}}}, 0, 0xE728), {0.5}, {0x90}},
        {"sysex and other meta events passed over",
         midiOf({{{0, {0xF0, 0x02, 0x7E, 0xF7}}, {0, {0xFF, 0x03, 0x01, 'x'}}, {96, {0xB0, 7, 100}}}}, 0),
         {0.5},
         {0xB0}},
        {"a chunk of another kind passed over",
         header + "XFIH" + midiBig(3, 4) + "abc" + midiTrack({{0, {0x90, 1, 1}}}),
         {0.0},
         {0x90}},
        {"no End of Track", header + midiTrack({{0, {0x90, 1, 1}}}, false), {0.0}, {0x90}},
        {"same tick: track order, then file order",
         midiOf({{{10, {0x80, 60, 0}}}, {{10, {0x90, 60, 9}}, {10, {0x90, 61, 9}}}}),
         {10 / 192.0, 10 / 192.0, 10 / 192.0},
         {0x80, 0x90, 0x90}},
    };
    for (const Case& c : cases) {
        MidiFileContent content;
        std::string error;
        ASSERT_TRUE(parsed(c.bytes, content, error)) << c.what << ": " << error;
        // Tempo, sysex and other meta events must not appear in the list, so the count alone
        // already catches one that slipped through.
        ASSERT_EQ(content.events.size(), c.seconds.size()) << c.what;
        for (size_t i = 0; i < c.seconds.size(); i++) {
            EXPECT_NEAR(content.events[i].seconds, c.seconds[i], 1e-9) << c.what << " event " << i;
            EXPECT_EQ(content.events[i].status, c.statuses[i]) << c.what << " event " << i;
        }
    }
}

TEST(MidiFile, CorruptFilesAreRefusedWithTheirReason) {
    // The header chunk takes 14 bytes, and the offsets below cut inside it: 4 is after the tag, 8
    // after the length, 10 after the format. The track's body is 4 + 4 + 4 = 12 bytes with its End
    // of Track, so dropping three leaves the 9 that the error reports.
    const std::string good = midiOf({{{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}}}, 0);
    const std::string header = "MThd" + midiBig(6, 4) + midiBig(0, 2) + midiBig(1, 2) + midiBig(96, 2);
    // Unlike midiTrack this adds neither delta times nor an End of Track. The length it writes is
    // true, so the reader gets past the chunk header and meets the damage inside the events.
    auto track = [](const std::string& body) { return "MTrk" + midiBig(static_cast<uint32_t>(body.size()), 4) + body; };
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    // Bodies that begin with a zero delta time are built with their length, since a plain literal
    // would end at that byte. In the division cases midiBig(0, 4) fills format and track count
    // together; the division is what gets reported although there is no track either. A delta time
    // has at most four bytes, so a fifth is refused rather than read on.
    const Case cases[] = {
        {"empty", "", "no MThd header"},
        {"another format", "RIFF" + good.substr(4), "no MThd header"},
        {"header cut short", good.substr(0, 11), "its header is cut short"},
        {"header longer than the file", "MThd" + midiBig(600, 4) + good.substr(8), "its header is cut short"},
        {"format 3", "MThd" + midiBig(6, 4) + midiBig(3, 2) + good.substr(10), "format 3 is unknown"},
        {"division 0", "MThd" + midiBig(6, 4) + midiBig(0, 4) + midiBig(0, 2), "0 ticks per quarter"},
        {"SMPTE 17 fps", "MThd" + midiBig(6, 4) + midiBig(0, 4) + midiBig(0xEF28, 2), "SMPTE time division"},
        {"no track", header, "holds no track"},
        {"track longer than the file", good.substr(0, good.size() - 3), "chunk 1 claims 12 bytes, 9 are left"},
        {"chunk header cut short", header + "MTr", "ends inside a chunk header"},
        {"data byte first", header + track(std::string("\0\x3C\x40", 3)), "track 1: a data byte without a status"},
        {"five-byte delta", header + track("\x81\x81\x81\x81\x01\x90\x3C\x40"), "delta time is cut short or longer"},
        {"delta at the end", header + track("\x81"), "delta time is cut short"},
        {"note cut short", header + track(std::string("\0\x90\x3C", 3)), "channel message is cut short"},
        {"data byte with the top bit", header + track(std::string("\0\x90\x3C\x90", 4)),
         "channel message is cut short"},
        {"meta longer than its track", header + track(std::string("\0\xFF\x51\x09\x01", 5)), "meta event is cut short"},
        {"sysex longer than its track", header + track(std::string("\0\xF0\x7F", 3)),
         "system exclusive message is cut"},
        {"a status no file holds", header + track(std::string("\0\xF4", 2)), "status byte 0xF4 has no place"},
    };
    for (const Case& c : cases) {
        MidiFileContent content;
        std::string error;
        EXPECT_FALSE(parsed(c.bytes, content, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

// Mutated copies of the bundled piece: each is read or refused, never read past its bytes
// (this runs under AddressSanitizer too).
TEST(MidiFile, MutatedCopiesOfTheDemoPieceAreReadOrRefused) {
    std::ifstream in(W6_TOOLS_DEMO_MIDI, std::ios::binary);
    const std::string demo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as an empty string; stopping here avoids running the loop
    // on nothing.
    ASSERT_GT(demo.size(), 100u);
    MidiFileContent content;
    std::string error;
    // The untouched piece must parse first, so that later refusals come from the changes made to
    // it.
    ASSERT_TRUE(parsed(demo, content, error)) << error;
    // A fixed seed makes the same copies on every run, so a failure can be repeated.
    std::mt19937 random(20261218);
    int refused = 0;
    for (int copy = 0; copy < 1500; copy++) {
        // Each copy starts from the intact piece; up to 8 changes add up within one copy only.
        std::string bytes = demo;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < changes; k++) {
            const size_t at = random() % bytes.size();
            // The kinds of damage are a random byte, one flipped bit, 1 to 16 bytes taken out, and
            // the end cut off. Taking bytes out shifts the rest, so chunk lengths no longer fit.
            switch (random() % 4) {
            case 0:
                bytes[at] = static_cast<char>(random());
                break;
            case 1:
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
                break;
            case 2:
                // erase stops at the end of the string, so a count that reaches past it does no
                // harm.
                bytes.erase(at, 1 + random() % 16);
                break;
            default:
                bytes.resize(at);
                break;
            }
            // Cutting at 0 or erasing the last bytes can empty the copy, and the next random() %
            // bytes.size() would divide by zero.
            if (bytes.empty()) bytes = "M";
        }
        // An exact-size heap copy, so a read past the end is caught.
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());
        if (!parseMidi(exact.data(), exact.size(), content, error)) {
            refused++;
            EXPECT_FALSE(error.empty());
        }
    }
    // If no copy were refused, the changes would not be reaching anything the reader checks.
    EXPECT_GT(refused, 0);
}

// Gives each test a new folder of its own and removes it afterwards, so files from one test cannot
// affect another.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "w6tools-unit-XXXXXX").string();
        // A fatal failure in SetUp keeps the test body from running, so no test writes into an
        // unset folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the text is in the
        // file before the next call reads it.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    fs::path dir;
};

using ManifestTest = TempFolder;

TEST_F(ManifestTest, RoundTripAndOwnership) {
    write("a.so", "module bytes");
    write("a.cfg", "filename /x.so\nindex 0\n");
    Manifest manifest;
    std::string error;
    // A folder without a record is not an error: it loads as an empty manifest. The load also ties
    // the object to the folder, as save takes no path.
    ASSERT_TRUE(manifest.load(dir.string(), error)) << error;
    EXPECT_TRUE(manifest.entries.empty());
    // One hash is taken from the file and one from the text in memory. Both must come out alike
    // for the same bytes, or the check of a.cfg below would fail.
    ManifestEntry entry{"a.so",
                        "a.cfg",
                        "/x.so",
                        0,
                        "a",
                        "A synth",
                        "/m.so",
                        fileHash((dir / "a.so").string()),
                        textHash("filename /x.so\nindex 0\n")};
    manifest.put(entry);
    ASSERT_TRUE(manifest.save(error)) << error;

    // A second object reads the record from disk, so the checks cannot pass on what the first one
    // still holds in memory.
    Manifest again;
    ASSERT_TRUE(again.load(dir.string(), error)) << error;
    ASSERT_EQ(again.entries.size(), 1u);
    EXPECT_EQ(again.entries[0].library, "/x.so");
    // The finders return pointers into entries, so these are good only until the list changes.
    // Either file name finds the entry, while a descriptor needs both library and index to match.
    EXPECT_EQ(again.findFile("a.cfg"), &again.entries[0]);
    EXPECT_EQ(again.findDescriptor("/x.so", 0), &again.entries[0]);
    EXPECT_EQ(again.findDescriptor("/x.so", 1), nullptr);
    EXPECT_TRUE(stillOurs(dir.string(), again.entries[0], "a.so"));
    EXPECT_TRUE(stillOurs(dir.string(), again.entries[0], "a.cfg"));

    write("a.cfg", "filename /elsewhere.so\n");   // edited by hand: no longer ours
    EXPECT_FALSE(stillOurs(dir.string(), again.entries[0], "a.cfg"));
    // The name must be free first, because create_symlink fails when something is already there.
    fs::remove(dir / "a.so");
    fs::create_symlink("/etc/hostname", dir / "a.so");   // a link is never ours
    EXPECT_FALSE(stillOurs(dir.string(), again.entries[0], "a.so"));

    // This was the only entry, so the save that follows deletes the record file instead of writing
    // an empty list.
    again.removeModule("a.so");
    ASSERT_TRUE(again.save(error));
    EXPECT_FALSE(fs::exists(dir / kManifestName));   // an empty record is no record
}

TEST_F(ManifestTest, RefusesWhatItCannotReadAndSkipsForeignNames) {
    write(kManifestName, "not json");
    Manifest manifest;
    std::string error;
    // A damaged record must stop the caller; read as empty, it would make the existing wrappers
    // look like someone else's files.
    EXPECT_FALSE(manifest.load(dir.string(), error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos);

    // The entries hold a module path that climbs out of the folder, an absolute config path and a
    // hidden module name. One bad name drops the whole entry, even if the other is fine, but not
    // its neighbours. The last entry has only its two names and still loads, so the other fields
    // may be absent.
    write(kManifestName, R"({"version":1,"entries":[{"module":"../../etc/x.so","config":"x.cfg"},
        {"module":"ok.so","config":"/abs/ok.cfg"},{"module":".hidden.so","config":"h.cfg"},
        {"module":"fine.so","config":"fine.cfg"}]})");
    ASSERT_TRUE(manifest.load(dir.string(), error)) << error;
    ASSERT_EQ(manifest.entries.size(), 1u);
    EXPECT_EQ(manifest.entries[0].module, "fine.so");
}

TEST(ChildProcess, EndingsAreToldApart) {
    // The function runs in the child and gets the writing end of the pipe. Its return value
    // becomes the exit code, and the last argument is the time limit in seconds.
    ChildResult ok = runInChild(
        [](int fd) {
            writeAll(fd, "hello");
            return 0;
        },
        30);
    EXPECT_TRUE(ok.succeeded());
    EXPECT_EQ(ok.output, "hello");

    ChildResult code = runInChild([](int) { return 7; }, 30);
    // A code other than 0 is still a normal exit, told apart from a crash by the ending and not by
    // the number.
    EXPECT_EQ(code.ending, ChildResult::Ending::Exited);
    EXPECT_EQ(code.code, 7);

    ChildResult crash = runInChild(
        [](int fd) {
            writeAll(fd, "step before\n");
            // The child inherits the parent's signal handlers. The default action makes abort end
            // it by the signal itself, which is what the parent must see.
            std::signal(SIGABRT, SIG_DFL);
            std::abort();
            return 0;
        },
        30);
    EXPECT_EQ(crash.ending, ChildResult::Ending::Signalled);
    EXPECT_EQ(crash.describe(), "crashed (SIGABRT)");
    // What the child wrote before it crashed is kept, so a report can show how far it got.
    EXPECT_EQ(crash.output, "step before\n");

    // A child that closes its pipe and then hangs still meets the deadline.
    ChildResult hang = runInChild(
        [](int fd) {
            close(fd);
            // pause returns whenever a handled signal arrives, so the loop keeps the child hanging
            // until it is killed.
            for (;;) pause();
            return 0;
        },
        0.3);
    EXPECT_EQ(hang.ending, ChildResult::Ending::TimedOut);
}

}   // namespace
