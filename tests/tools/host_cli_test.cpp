// w6host run as a user runs it: info, render and check on our module wrapping hexter, the
// example synth and a gate fixture, on amsynth's own VST build, and on broken modules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <pty.h>
#include <sys/ioctl.h>

#include <set>

#include "tool_test_support.h"
#include "tools/Check.h"
#include "w6_version.h"

using namespace w6tooltest;
using nlohmann::json;

namespace {

// A folder with wrapper copies of the module: hexter, the example synth, the gate fixture.
class Wrapped : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so the three wrappers and their .cfg files
    // are made afresh every time. A test may therefore run against them, or compare hexter.cfg
    // before and after a run, without depending on test order.
    void SetUp() override {
        hexter = wrapper(dir.path, "hexter", kHexter).string();
        synth = wrapper(dir.path, "w6synth", exampleSynth()).string();
        gate = wrapper(dir.path, "gate", W6_TFX_DSSI).string();
    }
    TempDir dir;
    std::string hexter;
    std::string synth;
    std::string gate;
};

using HostInfo = Wrapped;

// Every row starts w6host as a separate process and judges only its exit code and its JSON. The
// category, the two outputs and the id formats are demanded of all four modules, while the counts
// are compared where the row gives one.
TEST_F(HostInfo, JsonDescribesEachModule) {
    struct Case {
        std::string module;
        std::string name;
        int parameters;   // -1: any
        int programs;
        int outputs;
    };
    const Case cases[] = {{hexter, "hexter DX7 emulation (v1.1.1)", 2, 128, 2},
                          {synth, "w6 Subtractive Polysynth", -1, -1, 2},
                          {gate, "w6tools gate synth", 1, 0, 2},
                          {kAmsynthVst, "amsynth", 41, -1, 2}};
    for (const Case& c : cases) {
        const ToolRun run = host({"info", c.module, "--json"});
        ASSERT_EQ(run.code, 0) << c.module << "\n" << run.err;
        // With the callback null and exceptions off, text that is not JSON gives a discarded value
        // instead of a throw. The ASSERT on is_object() has to stay ahead of the lookups by key,
        // because those need an object to look in.
        const json info = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(info.is_object()) << c.module << ": not one JSON document:\n" << run.out;
        EXPECT_EQ(info["name"], c.name) << c.module;
        EXPECT_EQ(info["outputs"], c.outputs) << c.module;
        EXPECT_EQ(info["categoryName"], "synth") << c.module;
        // A row with -1 leaves the count open, so w6synth is not tied to a number of parameters or
        // programs. Zero is a real expectation: the gate row demands an empty program list.
        if (c.parameters >= 0) {
            EXPECT_EQ(info["parameters"].size(), static_cast<size_t>(c.parameters)) << c.module;
        }
        if (c.programs >= 0) {
            EXPECT_EQ(info["programs"].size(), static_cast<size_t>(c.programs)) << c.module;
        }
        // Ten characters are what 0x and eight hex digits take; four are one character for each
        // byte of the 32-bit id.
        EXPECT_EQ(info["uniqueIdHex"].get<std::string>().size(), 10u) << c.module;
        EXPECT_EQ(info["uniqueIdText"].get<std::string>().size(), 4u) << c.module;
    }
}

// The text form is compared to the space: labels are padded to 15 columns, so "name" is followed
// by 11 spaces and "flags" by 10. The two accepted flag lines differ in bit 0 alone, 0x330 without
// the editor and 0x331 with it. A change to the column width breaks these searches and those of
// the later tests that look for wraps, channel, refused or configure lines.
TEST_F(HostInfo, TextListsParametersAndPrograms) {
    const ToolRun run = host({"info", hexter});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("name           hexter DX7 emulation (v1.1.1)\n"), std::string::npos) << run.out;
    // hexter has its own GUI: the editor bit is there when the module is built with editors.
    EXPECT_TRUE(
        run.out.find("flags          0x00000330: replacing, program chunks, synth, no sound in stop\n") !=
            std::string::npos ||
        run.out.find("flags          0x00000331: editor, replacing, program chunks, synth, no sound in stop\n") !=
            std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("parameters (2)\n"), std::string::npos);
    EXPECT_NE(run.out.find("  Tuning "), std::string::npos);
    EXPECT_NE(run.out.find("programs (128)\n"), std::string::npos);
    // The number is right-aligned in six columns and the search stops after the first words of the
    // name, so whatever follows on that line is left open.
    EXPECT_NE(run.out.find("     0  Elec Piano"), std::string::npos) << run.out;
    // The wrapped id keeps the module's high half and is the same on every run.
    EXPECT_NE(run.out.find("unique id      0x5736"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Rendering

// A format 1 file: tempo map on its own track (120 BPM, 60 BPM from tick 960), notes on
// two others, 480 ticks per quarter.
void writeTimingFile(const fs::path& file) {
    // The ticks are absolute. At 120 BPM a quarter of 480 ticks lasts 0.5 s, so tick 960 is at 1.0
    // s; from there a quarter lasts 1 s, so tick 1176 is at 1.0 + 216/480 = 1.45 s. The last
    // track's notes fall between those of the second track, so a renderer that played the tracks
    // one after another, or kept the tempo map to its own track, would miss these times.
    writeText(file, midiFileBytes(1, 480,
                                  {{{0, midiTempo(120)}, {960, midiTempo(60)}},
                                   {{480, {0x90, 60, 100}},      // 0.5 s
                                    {720, {0x80, 60, 0}},        // 0.75 s
                                    {1200, {0x90, 62, 100}},     // 1.5 s
                                    {1440, {0x80, 62, 0}}},      // 2.0 s
                                   {{1080, {0x90, 72, 90}},      // 1.25 s
                                    {1176, {0x80, 72, 0}}}}));   // 1.45 s
}

using HostRender = Wrapped;

// The gate fixture puts out a constant level while a note is held, so the frames where its output
// changes are the frames at which the note events took effect. That makes timing testable to the
// exact frame instead of by ear or by a threshold.
TEST_F(HostRender, MidiFileEventsLandOnTheirFrames) {
    const fs::path midi = dir.path / "timing.mid";
    writeTimingFile(midi);
    struct Case {
        int rate;
        int block;
        std::vector<int64_t> frames;   // 0.5, 0.75, 1.25, 1.45, 1.5, 2.0 s
    };
    // A frame is the time multiplied by the rate: 1.45 s is 69600 at 48000 Hz and 63945 at 44100
    // Hz. The block sizes put events inside blocks: frame 24000 is 192 frames into its block of
    // 256, and frame 22050 is 50 into its block of 100. An event rounded to a block's start would
    // show as a wrong edge. With blocks of 1, every frame is its own block.
    const Case cases[] = {{48000, 256, {24000, 36000, 60000, 69600, 72000, 96000}},
                          {44100, 100, {22050, 33075, 55125, 63945, 66150, 88200}},
                          {96000, 1, {48000, 72000, 120000, 139200, 144000, 192000}}};
    for (const Case& c : cases) {
        const fs::path out = dir.path / ("timing-" + std::to_string(c.rate) + ".wav");
        // The tail is given explicitly so that the expected length does not lean on the default.
        const ToolRun run = host({"render", gate, "--midi", midi.string(), "-o", out.string(), "--rate",
                                  std::to_string(c.rate), "--block", std::to_string(c.block), "--tail", "0.5"});
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio audio = readAudio(out);
        ASSERT_EQ(audio.channels, 2);
        EXPECT_EQ(audio.rate, c.rate);
        // The file ends one tail after the last note-off: at 48000 Hz that is 96000 + 24000 =
        // 120000 frames. The three rates are even, so the integer division by two loses nothing.
        EXPECT_EQ(audio.frames(), c.frames.back() + c.rate / 2);
        EXPECT_EQ(edges(audio.samples[0]), c.frames) << c.rate << " Hz, block " << c.block;
        EXPECT_EQ(audio.samples[1], audio.samples[0]) << "a mono synth is heard on both channels";
        // The note-on frame itself already carries the full 0.25, so the note starts on its frame
        // and not on the one after it.
        EXPECT_FLOAT_EQ(audio.samples[0][static_cast<size_t>(c.frames[0])], 0.25f);
    }
}

// This test uses a low rate of 10000 Hz so that 0.1 s is exactly 1000 frames. It also covers the
// two ways to name a note, by number and as C5, and the optional velocity as a fourth field.
TEST_F(HostRender, NoteListTimesAndLevels) {
    const fs::path out = dir.path / "notes.wav";
    // Two overlapping notes: 0.25 per held note, scaled by the fixture's Level parameter.
    const ToolRun run = host({"render", gate, "--notes", "60:0.1:0.2,C5:0.2:0.2:50", "-o", out.string(), "--rate",
                              "10000", "--block", "64", "--tail", "0.1", "--set", "0=0.5"});
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio audio = readAudio(out);
    // The first note runs from 0.1 to 0.3 s and the second from 0.2 to 0.4 s, so the level steps
    // up at 1000 and 2000 and down at 3000 and 4000.
    EXPECT_EQ(edges(audio.samples[0]), (std::vector<int64_t>{1000, 2000, 3000, 4000}));
    // At frame 1500 one note is held, giving 0.25 × 0.5 = 0.125; at frame 2500 both are, giving
    // 0.25. The second note's velocity of 50 makes no difference to its step.
    EXPECT_FLOAT_EQ(audio.samples[0][1500], 0.125f);
    EXPECT_FLOAT_EQ(audio.samples[0][2500], 0.25f);
    // The last note ends at frame 4000 and the tail of 0.1 s adds 1000 frames, which makes the
    // 5000 frames and 0.50 s of the report.
    EXPECT_NE(run.out.find("wrote " + out.string() + ": 2 channels, 10000 Hz, 0.50 s (5000 frames)"), std::string::npos)
        << run.out;
    // The decibel figure is 20·log10(0.25) = -12.04, printed with one decimal.
    EXPECT_NE(run.out.find("channel 1: peak 0.2500 (-12.0 dBFS)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("channel 2: peak 0.2500 (-12.0 dBFS)"), std::string::npos) << run.out;
}

TEST_F(HostRender, RealSynthsToWavAndFlac) {
    struct Case {
        std::string module;
        std::string file;
        int format;
    };
    // The container and sample format follow from the extension of the output name: .wav gives
    // 32-bit float and .flac gives 24-bit integers.
    const Case cases[] = {{hexter, "hexter.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                          {synth, "w6synth.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                          {kAmsynthVst, "amsynth.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT}};
    for (const Case& c : cases) {
        const fs::path out = dir.path / c.file;
        const ToolRun run =
            host({"render", c.module, "--notes", "60:0:0.5,64:0.25:0.5", "-o", out.string(), "--tail", "0.5"});
        ASSERT_EQ(run.code, 0) << c.module << "\n" << run.err;
        const Audio audio = readAudio(out);
        EXPECT_EQ(audio.format, c.format) << c.file;
        EXPECT_EQ(audio.rate, 48000) << c.file;
        // The later note ends at 0.25 + 0.5 = 0.75 s, which is 36000 frames at the default rate of
        // 48000, and the tail adds 24000, so 60000 in all.
        EXPECT_EQ(audio.frames(), 48000 * 3 / 4 + 24000) << c.file;
        ASSERT_EQ(audio.channels, 2) << c.file;
        // Audible, and the printed peak is the file's.
        const float left = peak(audio.samples[0]);
        EXPECT_GT(left, 0.01f) << c.file;
        // The expected text is built from the peak of the file as read back, so report and file
        // must agree to four decimals. The search ends after those digits and leaves the decibel
        // figure open.
        char expected[64];
        std::snprintf(expected, sizeof expected, "channel 1: peak %.4f", static_cast<double>(left));
        EXPECT_NE(run.out.find(expected), std::string::npos) << c.file << "\n" << run.out;
    }
}

// The two renders differ in --program alone and have the same length, so unequal sample vectors
// can only come from the program. They are separate processes, so nothing carries over from the
// first to the second.
TEST_F(HostRender, ProgramChangesTheSound) {
    std::vector<std::vector<float>> renders;
    for (const char* program : {"0", "10"}) {
        const fs::path out = dir.path / (std::string("program-") + program + ".wav");
        const ToolRun run =
            host({"render", hexter, "--notes", "60:0:0.3", "-o", out.string(), "--tail", "0.2", "--program", program});
        ASSERT_EQ(run.code, 0) << run.err;
        renders.push_back(readAudio(out).samples[0]);
    }
    EXPECT_NE(renders[0], renders[1]);
}

TEST_F(HostRender, BundledDemoPieceIsSmallAndPlays) {
    // This keeps the demo piece below 10 KiB, whatever it sounds like.
    EXPECT_LT(fs::file_size(W6_TOOL_DEMO_MIDI), 10u * 1024u);
    const fs::path out = dir.path / "demo.wav";
    const ToolRun run = host({"render", synth, "--midi", W6_TOOL_DEMO_MIDI, "-o", out.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    // Three bars of four quarters at 0.6 s are 7.2 s, and one bar of four at 2/3 s is 8/3 s. With
    // the default tail of 2 s that makes about 11.87 s. The margin of 0.3 s leaves room for the
    // piece's last note to end a little off the bar line.
    const Audio audio = readAudio(out);
    // Four bars, three at 100 BPM and one at 90, then the tail.
    EXPECT_NEAR(static_cast<double>(audio.frames()) / 48000.0, 7.2 + 8.0 / 3.0 + 2.0, 0.3);
    EXPECT_GT(peak(audio.samples[0]), 0.05f);
}

// fluidsynth-dssi names its programs only once it runs: info lists them, --program takes
// one, and a program change at time 0 is heard as one at 0.1 s is.
TEST(HostPrograms, ASynthThatListsThemOnceItRuns) {
    // This may leave the test at once, as a skip or a failure, so it stands before any folder or
    // wrapper is made.
    W6_NEED_INSTALLED("/usr/lib/dssi/fluidsynth-dssi.so", "/usr/share/sounds/sf2/TimGM6mb.sf2");
    TempDir dir;
    const fs::path module = wrapper(dir.path, "fluid", "/usr/lib/dssi/fluidsynth-dssi.so");
    // The load line is appended to the .cfg that wrapper() wrote, so the filename line stays in
    // front of it. Without a soundfont the synth would have neither programs to list nor sounds to
    // compare.
    writeText(dir.path / "fluid.cfg",
              readText(dir.path / "fluid.cfg") + "configure load /usr/share/sounds/sf2/TimGM6mb.sf2\n");
    const ToolRun info = host({"info", module.string(), "--json"});
    ASSERT_EQ(info.code, 0) << info.err;
    const json described = json::parse(info.out, nullptr, false);
    EXPECT_EQ(described["programs"].size(), 136u) << info.out;

    // Writes the events as a single-track file, renders it and returns the first channel. The
    // lambda returns a value, so it must use EXPECT: ASSERT expands to a plain return. If the
    // render failed and no channel came back, at(0) throws and gtest reports that as a failure.
    // Every call needs its own name, since that names both the .mid and the .wav.
    auto render = [&](const std::string& name, const std::vector<MidiAt>& events, std::vector<std::string> extra = {}) {
        const fs::path midi = dir.path / (name + ".mid");
        writeText(midi, midiFileBytes(0, 480, {events}));
        const fs::path out = dir.path / (name + ".wav");
        std::vector<std::string> args = {"render", module.string(), "--midi", midi.string(),
                                         "-o",     out.string(),    "--tail", "0.2"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun run = host(args);
        EXPECT_EQ(run.code, 0) << name << "\n" << run.err;
        return readAudio(out).samples.at(0);
    };
    // The files carry no tempo event, so the MIDI default of 120 BPM holds and 480 ticks last 0.5
    // s.
    const MidiAt on{0, {0x90, 60, 100}};
    const MidiAt off{480, {0x80, 60, 0}};
    const std::vector<float> plain = render("plain", {on, off});
    // The program change and the note-on share tick 0, so their order in the list decides: the
    // change has to come first for the note to sound with program 16.
    const std::vector<float> atZero = render("zero", {{0, {0xC0, 16}}, on, off});
    const std::vector<float> chosen = render("chosen", {on, off}, {"--program", "16"});
    EXPECT_NE(atZero, plain) << "a program change at time 0 is heard";
    // The comparison is sample for sample, so a change at time 0 must take effect before the first
    // frame exactly as --program does, and the synth must render the same twice.
    EXPECT_EQ(atZero, chosen) << "as --program 16 is";
    EXPECT_NE(render("forty", {on, off}, {"--program", "40"}), plain);
    // Later in the piece it sounds as it did before: only the start changed.
    const std::vector<float> later = render("later", {{48, {0xC0, 16}}, {48, {0x90, 60, 100}}, {528, {0x80, 60, 0}}});
    EXPECT_GT(peak(later), 0.01f);
}

// On a terminal the progress bar redraws one line that fits its width.
TEST_F(HostRender, ProgressFitsTheTerminal) {
    // The widths run from a normal terminal down to one that barely holds the percentage, so the
    // bar has to shrink and finally give way.
    for (unsigned short columns : {80, 40, 20, 12}) {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = 24;
        int terminal = -1;
        const std::string out = (dir.path / "progress.wav").string();
        // forkpty gives the child a terminal of the requested size as its standard streams, and
        // the parent the other end of it. A pipe would not do, as it has no width for the tool to
        // ask for.
        const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's stdout is sent away, so only what goes to stderr reaches the terminal.
            // Otherwise the closing report on stdout would mix with the bar and bring the newline
            // that is ruled out below.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            // Twenty seconds at 8000 Hz in blocks of one frame are 160000 blocks, which gives the
            // bar many occasions to redraw. The argument list of execl must end in a null pointer
            // of type char*, hence the cast.
            execl(hostTool(), hostTool(), "render", gate.c_str(), "--notes", "60:0:20", "--rate", "8000", "--block",
                  "1", "-o", out.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and stream buffers
            // copied from the test process, which exit would run a second time in the child.
            _exit(127);
        }
        std::string shown;
        char buffer[4096];
        // The terminal must be read until the child is gone and before waitpid: a child whose
        // output nobody takes would block on a full buffer and never exit. On Linux the read fails
        // with an error, instead of returning 0, once the child's end is closed, and the condition
        // covers both.
        for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid, &status, 0);
        close(terminal);
        EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
        EXPECT_NE(shown.find("100%"), std::string::npos) << columns << ": " << shown;
        EXPECT_EQ(shown.find('\n'), std::string::npos) << columns << ": one line, redrawn";
        size_t start = 0;
        // Splits the output at carriage returns; each piece is one drawing of the bar. The last
        // piece may have no return after it and then runs to the end of the text.
        while (start < shown.size()) {
            size_t end = shown.find('\r', start);
            if (end == std::string::npos) end = shown.size();
            // Strictly less than the width: a line that fills the last column can make a terminal
            // wrap, and the next carriage return would then redraw on a new row. At 12 columns a
            // drawing may have 11 characters at most.
            EXPECT_LT(end - start, columns) << columns << ": \"" << shown.substr(start, end - start) << "\"";
            start = end + 1;
        }
    }
}

// A render that does not finish leaves no file: not half a WAV, not a temporary one, and
// the file that was there before stays as it was.
TEST(HostRenderOutput, NothingPartialIsLeft) {
    // args stops short of -o because the output path belongs to the folder that the loop sets up
    // anew for every case.
    struct Case {
        const char* what;
        std::vector<std::string> args;   // before -o
        int interruptAfterMs;            // 0: let it end by itself
        int code;
        std::string message;
    };
    TempDir dir;
    const std::string gate = wrapper(dir.path, "gate", W6_TFX_DSSI).string();
    // The three cases end a render in different ways: a crash after it has begun, a signal from
    // outside, and an output path that cannot be replaced. The Ctrl-C case asks for 2000 s in
    // blocks of one frame, some 96 million blocks at 48000 Hz, so it is still busy after 300 ms.
    // Its code follows the shell's rule of 128 plus the signal number, which makes 130.
    const Case cases[] = {
        {"the module crashes half-way",
         {"render", W6_TFX_FAULTY, "--notes", "60:0:3", "--rate", "8000"},
         0,
         1,
         "w6host: the module crashed (SIGSEGV) while rendering"},
        {"Ctrl-C",
         {"render", gate, "--notes", "60:0:2000", "--block", "1", "--max-length", "3000"},
         300,
         128 + SIGINT,
         ""},
        {"the output is a folder", {"render", gate, "--notes", "60:0:0.1"}, 0, 9, "cannot write"},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir.path / "out";
        // The folder is emptied first, so whatever is found in it after the run comes from this
        // case.
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path out = folder / "take.wav";
        // what is a char pointer, so it is turned into a string: comparing two pointers with ==
        // would compare addresses. In this case the output path itself is made a folder, so no
        // file can take its place.
        if (std::string(c.what) == "the output is a folder")
            fs::create_directories(out);
        else
            writeText(out, "the take from yesterday");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out.string()});
        // Called directly instead of through host(), because the time of the interrupt has to be
        // passed on.
        const ToolRun run = runTool(hostTool(), args, {}, c.interruptAfterMs);
        EXPECT_EQ(run.code, c.code) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
        // The entries are gathered by name into a set and compared whole, so one extra file of any
        // name fails the test, not just one with an expected temporary suffix.
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"take.wav"})) << c.what << ": no temporary file";
        // In the folder case take.wav is a directory and has no text to read. In the other two it
        // must still hold the old text, so the tool may not truncate or replace it before the
        // render is complete.
        if (fs::is_regular_file(out)) {
            EXPECT_EQ(readText(out), "the take from yesterday") << c.what;
        }
    }
}

// The length of a render is known before it starts: a file that asks for days is refused
// at once, and --max-length moves the limit.
TEST(HostRenderOutput, RunawayLengthsAreRefusedBeforeTheyStart) {
    TempDir dir;
    // The eons file below combines the largest tempo value, 0xFFFFFF microseconds or about 16.8 s
    // per quarter, with the largest delta time, 0x0FFFFFFF or 268435455 quarters. The product
    // overflows a 32-bit count of seconds or frames, so the length has to be worked out in
    // something wider.
    const std::string gate = wrapper(dir.path, "gate", W6_TFX_DSSI).string();
    // One tick per quarter at the slowest tempo: a 28-bit delta time is 4.5e9 seconds.
    writeText(dir.path / "eons.mid",
              midiFileBytes(0, 1, {{{0, {0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF}}, {0x0FFFFFFF, {0x90, 60, 100}}}}));
    // At 96 ticks per quarter, 1920 ticks are 20 quarters, and at the default 120 BPM those take
    // 10 s.
    writeText(dir.path / "ten.mid", midiFileBytes(0, 96, {{{0, {0x90, 60, 100}}, {1920, {0x80, 60, 0}}}}));   // 10 s
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string eons = (dir.path / "eons.mid").string();
    const std::string ten = (dir.path / "ten.mid").string();
    // The length that counts includes the default tail of 2 s: 4000 + 1 + 2 = 4003 s, and 10 + 2 =
    // 12 s. A limit of exactly 12 passes, so the limit itself is allowed. Raising the limit to
    // 1e12 s gets past the first refusal but meets the size of a WAV file: stereo float at 48000
    // Hz takes 384000 bytes a second, so 4 GiB are full after about 11185 s. The two refusals have
    // different exit codes, 8 and 2.
    const Case cases[] = {
        {{"--midi", eons}, 8, eons + ": the render would last 4.5e+09 s, longer than 3600.0 s (--max-length SECONDS"},
        {{"--midi", eons, "--max-length", "1e12"}, 2, "the render would need more than the 4 GiB a WAV file holds"},
        {{"--notes", "60:4000:1"}, 8, "--notes: the render would last 4003.0 s, longer than 3600.0 s"},
        {{"--midi", ten, "--max-length", "5"}, 8, "the render would last 12.0 s, longer than 5.0 s"},
        {{"--midi", ten, "--max-length", "12", "--rate", "8000"}, 0, ""},
    };
    for (const Case& c : cases) {
        const fs::path out = dir.path / "out.wav";
        // An output left by an earlier case would hide whether this run wrote one.
        fs::remove(out);
        std::vector<std::string> args = {"render", gate, "-o", out.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = host(args);
        EXPECT_EQ(run.code, c.code) << c.args[1] << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The file exists exactly when the run succeeded, so a refusal must come before the output
        // is created.
        EXPECT_EQ(fs::exists(out), c.code == 0) << c.args[1];
    }
}

// Silence and clipping are reported with their likely reason; a clean render says nothing.
TEST(HostRenderOutput, WarnsOfSilenceAndClipping) {
    TempDir dir;
    const std::string gate = wrapper(dir.path, "gate", W6_TFX_DSSI).string();
    // Five notes held together add up to 1.25, and 20·log10(1.25) is +1.9 dB.
    const std::string chord = "60:0:0.1,62:0:0.1,64:0:0.1,65:0:0.1,67:0:0.1";   // 5 × 0.25: +1.9 dBFS
    struct Case {
        std::string notes;
        std::string file;
        std::vector<std::string> extra;
        std::string warning;   // "" for none
    };
    // The same chord draws a warning as FLAC and none as WAV: float samples hold 1.25 as it is,
    // while integer samples stop at full scale. Level=0n uses the normalised form to turn the
    // fixture down to silence.
    const Case cases[] = {
        {chord, "chord.flac", {}, "w6host: warning: the output clips: peak +1.9 dBFS is over full scale"},
        {chord, "chord.wav", {}, ""},
        {"60:0:0.1", "quiet.wav", {"--set", "Level=0n"}, "w6host: warning: the output is silent: "},
        {"60:0:0.1", "plain.flac", {}, ""},
    };
    for (const Case& c : cases) {
        // The tail is 0 and the rate low to keep the runs short. Neither affects the level that is
        // judged.
        std::vector<std::string> args = {"render", gate,   "--notes", c.notes, "-o", (dir.path / c.file).string(),
                                         "--rate", "8000", "--tail",  "0"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun run = host(args);
        EXPECT_EQ(run.code, 0) << c.file << "\n" << run.err;
        if (c.warning.empty()) {
            // Stderr must be completely empty here, so any new message on a normal render fails
            // this test.
            EXPECT_EQ(run.err, "") << c.file;
        } else {
            // rfind with position 0 can match at the very start only, so this reads as "starts
            // with"; the same form is used throughout the file. The warning must come first, and
            // the count below makes it the one line on stderr.
            EXPECT_EQ(run.err.rfind(c.warning, 0), 0u) << c.file << "\n" << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }
}

// --set takes a parameter by index or name, in its own units or normalised.
TEST_F(HostRender, SetByNameInUnitsOrNormalised) {
    // The name is matched without regard to case, blanks around the equals sign are allowed, and
    // the suffix may be n or N. Level runs from 0 to 1, so 0.5 and 0.5n mean the same setting and
    // one expected value serves all four.
    for (const char* setting : {"0=0.5", "Level=0.5", "level = 0.5n", "0=0.5N"}) {
        const fs::path out = dir.path / "set.wav";
        const ToolRun run = host({"render", gate, "--notes", "60:0:0.1", "-o", out.string(), "--rate", "8000", "--tail",
                                  "0", "--set", setting});
        ASSERT_EQ(run.code, 0) << setting << "\n" << run.err;
        // The note lasts 800 frames at 8000 Hz, so frame 400 is in its middle, away from both
        // edges. Half the level makes 0.25 × 0.5 = 0.125.
        EXPECT_NEAR(readAudio(out).samples[0][400], 0.125f, 1e-3f) << setting;
    }
}

// Float WAV as readers expect it: an 18-byte fmt chunk (format 3, no extension) and a fact
// chunk with the frame count.
TEST_F(HostRender, WavCarriesTheFloatFmtChunk) {
    const fs::path out = dir.path / "fmt.wav";
    ASSERT_EQ(host({"render", gate, "--notes", "60:0:0.1", "-o", out.string(), "--rate", "8000", "--tail", "0"}).code,
              0);
    const std::string bytes = readText(out);
    // The headers take 58 bytes: 12 for RIFF and WAVE, 8 + 18 for fmt, 8 + 4 for fact and 8 for
    // the head of data. This must be an ASSERT, since the fixed offsets below would otherwise
    // index past the end of a short file.
    ASSERT_GE(bytes.size(), 58u);
    // Reads four bytes with the lowest first, as RIFF stores them, whatever the byte order of the
    // machine. Going through uint8_t matters: a plain char of 0x80 or more may be negative, and
    // widening it would set all the higher bits.
    auto u32 = [&bytes](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
    };
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8-byte head, so it is the file size less 8. It is right
    // only if it was filled in after the last sample was known.
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(12, 4), "fmt ");
    EXPECT_EQ(u32(16), 18u);
    // The format tag is two bytes wide; the mask drops the channel count that shares the four
    // bytes read here.
    EXPECT_EQ(u32(20) & 0xFFFF, 3u);   // IEEE float
    // cbSize is the last field of the fmt chunk. The upper two bytes read here already belong to
    // the name of the next chunk, hence the mask.
    EXPECT_EQ(u32(36) & 0xFFFF, 0u);   // cbSize
    EXPECT_EQ(bytes.substr(38, 4), "fact");
    // 0.1 s at 8000 Hz with no tail is 800 frames. fact counts frames, while the size of data
    // below counts bytes: 800 × 2 channels × 4 bytes = 6400.
    EXPECT_EQ(u32(46), 800u);   // frames
    EXPECT_EQ(bytes.substr(50, 4), "data");
    EXPECT_EQ(u32(54), 800u * 2 * 4);
    const Audio audio = readAudio(out);
    EXPECT_EQ(audio.frames(), 800);
    EXPECT_FLOAT_EQ(audio.samples[1][400], 0.25f);
}

// A copy that wraps nothing is named for what is wrong, and info, check and render say so
// with their own exit code.
TEST(HostUnconfigured, EachReasonIsNamedAndFails) {
    TempDir dir;
    struct Case {
        const char* stem;
        const char* config;   // nullptr: no .cfg
        std::string reason;
    };
    // The rows run through the stages of finding a synth: no .cfg at all, a .cfg without a
    // filename, a filename that leads nowhere, and a library that exists but has no such index.
    // Each stops one stage later than the row before it.
    const Case cases[] = {
        {"bare", nullptr, "no synth (no .cfg file)"},
        {"nameless", "index 0\n", "no synth (no filename in .cfg)"},
        {"missing", "filename /nonexistent/hexter.so\n", "no synth (hexter.so not found)"},
        {"beyond", "filename /usr/lib/dssi/hexter.so\nindex 9\n", "no synth (no index 9 in hexter.so)"},
    };
    for (const Case& c : cases) {
        // The .so and its .cfg share a stem, because that is how a copy of the module finds its
        // settings. Copying the module by hand instead of calling wrapper() allows the .cfg to be
        // absent or incomplete.
        const fs::path module = dir.path / (std::string(c.stem) + ".so");
        fs::copy_file(builtModule(), module);
        if (c.config != nullptr) writeText(dir.path / (std::string(c.stem) + ".cfg"), c.config);
        const std::string expected = "w6host: " + module.string() + ": " + c.reason + ": the copy wraps nothing";
        // info still prints its JSON on stdout when it ends with 10, so a caller can read the
        // reason from the product name as well as from stderr.
        const ToolRun info = host({"info", module.string(), "--json"});
        EXPECT_EQ(info.code, 10) << c.stem << "\n" << info.err;
        EXPECT_EQ(info.err.rfind(expected, 0), 0u) << info.err;
        const json described = json::parse(info.out, nullptr, false);
        EXPECT_EQ(described.value("product", ""), "w6dssi: " + c.reason) << c.stem;
        const ToolRun check = host({"check", module.string()});
        EXPECT_EQ(check.code, 10) << c.stem;
        // Two lines are the first check and the summary: with nothing wrapped, the remaining
        // checks are not listed.
        EXPECT_EQ(check.outLines().size(), 2u) << check.out;
        const ToolRun render =
            host({"render", module.string(), "--notes", "60:0:1", "-o", (dir.path / "x.wav").string()});
        EXPECT_EQ(render.code, 10) << c.stem;
        EXPECT_EQ(render.err.rfind(expected, 0), 0u) << render.err;
        EXPECT_FALSE(fs::exists(dir.path / "x.wav"));
    }
}

// info tells what a wrapper wraps and whether that synth takes configure values; a
// --configure goes through a temporary copy and leaves the wrapper as it was.
TEST_F(HostInfo, WrappedSynthAndConfigure) {
    struct Case {
        std::string module;
        std::string library;
        bool takesConfigure;
    };
    // The two rows cover both answers: hexter takes configure values and the gate fixture does
    // not.
    const Case cases[] = {{hexter, kHexter, true}, {gate, W6_TFX_DSSI, false}};
    for (const Case& c : cases) {
        const ToolRun run = host({"info", c.module, "--json"});
        ASSERT_EQ(run.code, 0) << run.err;
        // parse returns a temporary, and the lookup refers into it. Storing the result in a json
        // object, not in a reference, copies the part that is wanted before the temporary goes
        // away.
        const json wraps = json::parse(run.out, nullptr, false)["wraps"];
        EXPECT_EQ(wraps["library"], c.library);
        EXPECT_EQ(wraps["index"], 0);
        EXPECT_EQ(wraps["takesConfigure"], c.takesConfigure) << c.module;
        EXPECT_EQ(wraps["playable"], true);
    }
    const ToolRun text = host({"info", hexter});
    EXPECT_NE(text.out.find("wraps          " + std::string(kHexter) + " index 0 (hexter DX7 emulation (v1.1.1))"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("takes configure values"), std::string::npos);
    EXPECT_NE(text.out.find("  Tuning "), std::string::npos);
    EXPECT_NE(text.out.find("n  automatable"), std::string::npos) << "the normalised value beside the shown one";

    // Taken before the first use of --configure, so both comparisons below are with the wrapper's
    // original text.
    const std::string before = readText(dir.path / "hexter.cfg");
    // The value has a blank in it and must come back whole, so the pair is split at the equals
    // sign and the rest of the argument is taken as it stands.
    const ToolRun configured = host({"info", hexter, "--configure", "DSSI:PROJECT_DIRECTORY=/a b", "--json"});
    EXPECT_EQ(configured.code, 0) << configured.err;
    const json wraps = json::parse(configured.out, nullptr, false)["wraps"];
    EXPECT_EQ(wraps["configure"], json::parse(R"([{"key":"DSSI:PROJECT_DIRECTORY","value":"/a b"}])"))
        << configured.out;
    EXPECT_EQ(readText(dir.path / "hexter.cfg"), before);
    const fs::path out = dir.path / "configured.wav";
    // polyphony=8 goes the same way for render. The note must still be heard, and the .cfg must
    // again be unchanged.
    EXPECT_EQ(host({"render", hexter, "--notes", "60:0:0.2", "-o", out.string(), "--configure", "polyphony=8"}).code,
              0);
    EXPECT_GT(peak(readAudio(out).samples[0]), 0.01f);
    EXPECT_EQ(readText(dir.path / "hexter.cfg"), before);
}

// What the module ignored or corrected in a .cfg is listed with its line by info and
// check, info shows the channel, and render's silence names the channel the .cfg picks.
TEST(HostConfigNotes, InfoCheckAndRenderTellThem) {
    TempDir dir;
    const std::string gate = wrapper(dir.path, "gate", W6_TFX_DSSI).string();
    const std::string cfg = (dir.path / "gate.cfg").string();
    writeText(cfg, std::string("filename ") + W6_TFX_DSSI + "\nindex O\nchannel 17\nchannel 2\nconfigure load\n");
    const std::vector<std::string> notes = {cfg + " line 2: index \"O\" is not a number: read as 0",
                                            cfg + " line 3: channel \"17\" is not 1..16: ignored",
                                            cfg + " line 5: configure load has no value: ignored"};
    const ToolRun info = host({"info", gate});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("\nchannel        MIDI channel 2 only\n"), std::string::npos) << info.out;
    for (const std::string& note : notes) {
        // The newline in front ties the label to the start of a line, and the one behind it makes
        // the note end where expected.
        EXPECT_NE(info.out.find("\ncfg note       " + note + "\n"), std::string::npos) << note << "\n" << info.out;
    }
    const json described = json::parse(host({"info", gate, "--json"}).out, nullptr, false);
    EXPECT_EQ(described["wraps"]["channel"], 2);
    // Compared as a whole array, so an extra note or a different order fails as well.
    EXPECT_EQ(described["configNotes"], json(notes));
    // With --configure the module reads a temporary copy: the notes still name the user's .cfg.
    EXPECT_EQ(json::parse(host({"info", gate, "--configure", "a=b", "--json"}).out, nullptr, false)["configNotes"],
              json(notes));

    const ToolRun check = host({"check", gate});
    EXPECT_EQ(check.code, 0) << check.out;
    // The three notes must open stderr in the order of their lines. They are no failure: the exit
    // code stays 0.
    EXPECT_EQ(check.err.rfind("w6host: " + notes[0] + "\nw6host: " + notes[1] + "\nw6host: " + notes[2] + "\n", 0), 0u)
        << check.err;

    // --notes plays on channel 1 and the .cfg listens on channel 2, so nothing sounds. The render
    // still succeeds, and the warning has to give this mismatch as its first reason.
    const ToolRun render = host({"render", gate, "--notes", "60:0:0.1", "-o", (dir.path / "x.wav").string()});
    EXPECT_EQ(render.code, 0) << render.err;
    EXPECT_NE(render.err.find("w6host: warning: the output is silent: its .cfg plays MIDI channel 2 only and the notes "
                              "are on channel 1 (--notes plays channel 1); or "),
              std::string::npos)
        << render.err;

    // A mistyped key: the copy wraps nothing, and the key is named.
    writeText(cfg, std::string("filname ") + W6_TFX_DSSI + "\n");
    // The .cfg now holds this one mistyped line, so no filename is left and the same copy turns
    // into one that wraps nothing, with code 10.
    const ToolRun typo = host({"info", gate});
    EXPECT_EQ(typo.code, 10);
    EXPECT_NE(typo.err.find("\nw6host: " + cfg +
                            " line 1: \"filname\" is no key (did you mean filename?): ignored, with the words after it "
                            "up to the next key\n"),
              std::string::npos)
        << typo.err;
}

// trivial_sampler is silent until configure loads a sample: --configure tries one for one
// render, and w6wrap make --configure keeps it in the wrapper.
TEST(HostConfigure, LoadsASampleForOneRenderOrForGood) {
    TempDir dir;
    const fs::path sample = dir.path / "tone.wav";
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(sample.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        // Half a second at 44100 Hz, longer than the 0.3 s note played from it. The step of 0.0627
        // radians per sample gives 0.0627 × 44100 / 2π, about 440 Hz, at half of full scale.
        std::vector<float> tone(22050);
        for (size_t i = 0; i < tone.size(); i++) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0627f);
        sf_writef_float(file, tone.data(), static_cast<sf_count_t>(tone.size()));
        // Closing completes the header and writes out what is buffered, so it must happen before a
        // render loads the file.
        sf_close(file);
    }
    const char* sampler = "/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so";
    // Index 1 picks the second synth of the library. The make command below asks for the same one
    // with :1 and names its copy mono_sampler.so.
    const std::string module = wrapper(dir.path, "sampler", sampler, 1).string();
    const std::string config = readText(dir.path / "sampler.cfg");
    // Renders with the given module and returns the first channel's peak together with stderr. The
    // calls share out.wav, so the peak is taken before the next call overwrites it.
    auto render = [&dir](const std::string& with, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"render", with, "--notes", "60:0:0.3", "-o", (dir.path / "out.wav").string(),
                                         "--tail", "0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        // trivial_sampler never frees a sample it loaded, and the module has unloaded it by
        // the time leaks are counted, so no suppression can name it: leaks are not counted here.
        const ToolRun run = runTool(hostTool(), args, {"ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_EQ(run.code, 0) << run.err;
        return std::make_pair(peak(readAudio(dir.path / "out.wav").samples[0]), run.err);
    };
    // The silent render comes first as the baseline: without it, a sampler that made sound on its
    // own would pass the tests that follow.
    const auto [silent, warning] = render(module, {});
    EXPECT_EQ(silent, 0.0f);
    EXPECT_NE(warning.find("w6host: warning: the output is silent"), std::string::npos) << warning;
    EXPECT_GT(render(module, {"--configure", "load=" + sample.string()}).first, 0.1f);
    EXPECT_EQ(readText(dir.path / "sampler.cfg"), config) << "the wrapper is not touched";
    // A third render without the option is silent again, so the sample loaded for one run did not
    // stay with the wrapper.
    EXPECT_EQ(render(module, {}).first, 0.0f);

    const fs::path into = dir.path / "vst";
    // Here the pair is given when the wrapper is made. The render after it has no --configure at
    // all, so the sound can only come from what make stored.
    ASSERT_EQ(runTool(wrapTool(), {"make", std::string(sampler) + ":1", "--into", into.string(), "--module",
                                   builtModule(), "--configure", "load=" + sample.string()})
                  .code,
              0);
    EXPECT_GT(render((into / "mono_sampler.so").string(), {}).first, 0.1f);
}

// A pair the synth refuses is named with the synth's message (on one line) and where it came
// from, the .cfg's line or --configure, and is not listed as kept; info and render fail with
// 11, and render writes nothing. Index 0 has a program (the module configures it at effOpen),
// index 1 none (configured at the first resume).
TEST(HostConfigure, RefusedPairsAreNamedAndFail) {
    TempDir dir;
    const std::string refusedAsAsked = "refused by the synth: refused as asked";
    struct Case {
        int index;
        std::string cfg;   // after the filename and index lines
        std::vector<std::string> configure;
        std::vector<std::string> refused;   // "CFG" stands for the .cfg's path
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {0, "configure fail x\nconfigure good y\n", {}, {"CFG line 3: configure fail " + refusedAsAsked}, {"good y"}},
        {1, "configure good y\n\nconfigure fail x\n", {}, {"CFG line 5: configure fail " + refusedAsAsked}, {"good y"}},
        // The --configure pair replaces the .cfg's of the same key: it is the one refused.
        {1, "configure fail x\n", {"fail=2"}, {"--configure fail=2: configure fail " + refusedAsAsked}, {}},
        {0,
         "",
         {"noisy=1", "good=2"},
         {"--configure noisy=1: configure noisy refused by the synth: first line ?[31msecond?[0m line"},
         {"good 2"}},
        {1, "configure good y\n", {"ok=1"}, {}, {"good y", "ok 1"}},
    };
    for (const Case& c : cases) {
        // The wrapper has the same name in every case and is made again each time, so the extra
        // lines of one case do not reach the next.
        const std::string module = wrapper(dir.path, "conf", W6_TFX_CONFIGURE, c.index).string();
        const std::string cfg = (dir.path / "conf.cfg").string();
        writeText(cfg, readText(cfg) + c.cfg);
        std::vector<std::string> refused;
        // Iterates by value on purpose: replace changes the string in place, and the table is
        // const.
        for (std::string text : c.refused)
            refused.push_back(text.rfind("CFG", 0) == 0 ? text.replace(0, 3, cfg) : text);
        std::vector<std::string> configure;
        // The option is repeated for each pair, so every pair adds two arguments.
        for (const std::string& pair : c.configure) configure.insert(configure.end(), {"--configure", pair});
        // One refused pair is enough for 11, even when other pairs were accepted.
        const int code = refused.empty() ? 0 : 11;
        const std::string what = c.cfg + " " + std::to_string(c.index);

        std::vector<std::string> args = {"info", module};
        args.insert(args.end(), configure.begin(), configure.end());
        const ToolRun text = host(args);
        EXPECT_EQ(text.code, code) << what << "\n" << text.err;
        for (const std::string& r : refused) {
            EXPECT_NE(text.out.find("\nrefused        " + r + "\n"), std::string::npos) << r << "\n" << text.out;
            EXPECT_NE(text.err.find("w6host: " + r + "\n"), std::string::npos) << r << "\n" << text.err;
        }
        // Counts the lines labelled configure. Looking for the kept pairs alone would not notice a
        // refused pair that is listed among them. The newline in the search text keeps refused
        // lines, which contain the same word, out of the count.
        size_t listed = 0;
        for (size_t at = text.out.find("\nconfigure      "); at != std::string::npos;
             at = text.out.find("\nconfigure      ", at + 1))
            listed++;
        EXPECT_EQ(listed, c.kept.size()) << what << "\n" << text.out;
        for (const std::string& k : c.kept)
            EXPECT_NE(text.out.find("\nconfigure      " + k + "\n"), std::string::npos) << k << "\n" << text.out;

        args.push_back("--json");
        const ToolRun described = host(args);
        EXPECT_EQ(described.code, code) << what;
        const json wraps = json::parse(described.out, nullptr, false)["wraps"];
        ASSERT_TRUE(wraps.is_object()) << described.out;
        // Collected in the order of the JSON array, so the order of the refusals is checked along
        // with their wording.
        std::vector<std::string> texts;
        for (const json& r : wraps["refused"]) texts.push_back(r["text"].get<std::string>());
        EXPECT_EQ(texts, refused) << what;
        EXPECT_EQ(wraps["configure"].size(), c.kept.size()) << what;

        const fs::path out = dir.path / "out.wav";
        std::vector<std::string> render = {"render", module, "--notes", "60:0:0.1", "-o", out.string(), "--tail", "0"};
        render.insert(render.end(), configure.begin(), configure.end());
        const ToolRun rendered = host(render);
        EXPECT_EQ(rendered.code, code) << what << "\n" << rendered.err;
        // The refusal has to be known before the output is created. For index 1 that takes a
        // resume, since its pairs are configured no earlier.
        EXPECT_EQ(fs::exists(out), code == 0) << what;
        for (const std::string& r : refused)
            EXPECT_NE(rendered.err.find("w6host: " + r + "\n"), std::string::npos) << r << "\n" << rendered.err;
        // Removed so that the next case does not find a file from this one.
        fs::remove(out);
    }
    // One JSON entry in full: the pair, the synth's message and the .cfg's line.
    const std::string module = wrapper(dir.path, "conf", W6_TFX_CONFIGURE, 0).string();
    const std::string cfg = (dir.path / "conf.cfg").string();
    writeText(cfg, readText(cfg) + "configure fail x\n");
    const json wraps = json::parse(host({"info", module, "--json"}).out, nullptr, false)["wraps"];
    // The outer braces make an array with one object. The line is stored as a number beside the
    // path, so a program need not take the text apart to find it.
    EXPECT_EQ(wraps["refused"], json({{{"key", "fail"},
                                       {"value", "x"},
                                       {"message", "refused as asked"},
                                       {"from", "cfg"},
                                       {"cfg", {{"path", cfg}, {"line", 3}}},
                                       {"text", cfg + " line 3: configure fail " + refusedAsAsked}}}));
}

// ---------------------------------------------------------------------------------------
// Checking

std::vector<std::string> checkLines(const ToolRun& run) {
    // Works on a copy of the output lines. The test for emptiness comes first because pop_back on
    // an empty vector is undefined, and a tool that crashed early may print nothing.
    std::vector<std::string> lines = run.outLines();
    if (!lines.empty()) lines.pop_back();   // the summary
    return lines;
}

// Holds the report to the list of names that the tool itself exports, in the same order. A check
// that vanishes, is printed twice or moves is caught here without the names being repeated in this
// file.
void expectOneLinePerCheckAndSummary(const ToolRun& run, const std::string& what) {
    const std::vector<std::string> names = w6tools::checkNames();
    const std::vector<std::string> lines = checkLines(run);
    // The loop indexes both lists with one counter, so their sizes have to agree first. An ASSERT
    // in a helper leaves the helper alone; the calling test goes on.
    ASSERT_EQ(lines.size(), names.size()) << what << "\n" << run.out;
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (size_t i = 0; i < names.size(); i++) {
        // A pass may be followed by a note in parentheses or by nothing, so no separator is asked
        // for. A failure must give a reason after a colon, and a skip its reason in parentheses.
        const bool pass = lines[i].rfind("PASS  " + names[i], 0) == 0;
        const bool fail = lines[i].rfind("FAIL  " + names[i] + ": ", 0) == 0;
        const bool skip = lines[i].rfind("SKIP  " + names[i] + " (", 0) == 0;
        EXPECT_TRUE(pass || fail || skip) << what << ": " << lines[i];
        passed += pass;
        failed += fail;
        skipped += skip;
    }
    // The totals are counted from the lines, not taken from the tool, so the summary and the exit
    // code must both fit what was printed above them.
    const std::string summary = std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
                                std::to_string(skipped) + " skipped";
    EXPECT_EQ(run.outLines().back(), summary) << what;
    EXPECT_EQ(run.code, failed == 0 ? 0 : 1) << what;
}

using HostCheck = Wrapped;

TEST_F(HostCheck, OurModulePassesWithRealSynths) {
    for (const std::string& module : {hexter, synth, gate}) {
        const ToolRun run = host({"check", module});
        // Covers the shape of the report and lets failed checks through as long as the code fits
        // them. The demand that nothing fails is the separate comparison with 0 below.
        expectOneLinePerCheckAndSummary(run, module);
        EXPECT_EQ(run.code, 0) << module << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("PASS  state chunk round trip ("), std::string::npos) << module;
        EXPECT_NE(run.out.find("SKIP  double precision (no double precision)"), std::string::npos) << module;
    }
}

// What a plug-in prints on its own streams stays off the check lines: stdout holds only
// them (one per check and the summary, with the exit code they call for), and the
// plug-in's words follow on stderr, marked as its.
void expectPluginOutputKeptApart(const ToolRun& run, const std::string& module, const std::string& said) {
    expectOneLinePerCheckAndSummary(run, module);
    std::istringstream err(run.err);
    int marked = 0;
    // Every line on stderr has to be one of two kinds: a heading that names the check, or the
    // plug-in's words behind a bar. A message of the tool itself would fail here.
    for (std::string line; std::getline(err, line);) {
        const bool heading = line.rfind("      the plug-in printed during \"", 0) == 0;
        const bool words = line.rfind("      | ", 0) == 0;
        EXPECT_TRUE(heading || words) << module << ": " << line;
        // Only lines with the plug-in's words add to the count. Without the final comparison an
        // empty stderr would pass the loop unnoticed.
        marked += words && line.find(said) != std::string::npos;
    }
    EXPECT_GT(marked, 0) << module << ": what it printed is shown\n" << run.err;
}

TEST(HostCheckOutput, PluginOutputIsKeptApart) {
    const std::string said = "could not create /x (a plug-in's own complaint)";
    // The fixture repeats what W6TFX_SAY holds. It runs before the part that needs amsynth, so
    // this half of the test also counts on machines where amsynth is not installed.
    const ToolRun fixture = runTool(hostTool(), {"check", W6_TFX_HANG}, {"W6TFX_SAY=" + said});
    EXPECT_EQ(fixture.code, 0) << fixture.out;
    expectPluginOutputKeptApart(fixture, W6_TFX_HANG, said);
    // amsynth's own VST build cannot make its folder in the fresh home each run gets.
    W6_NEED_INSTALLED(kAmsynthVst);
    expectPluginOutputKeptApart(host({"check", kAmsynthVst}), kAmsynthVst, "could not create");
}

TEST_F(HostCheck, ThirdPartyModuleRunsToTheEnd) {
    W6_NEED_INSTALLED(kAmsynthVst);
    // amsynth's own VST build does not check indices and pointers: those checks fail with
    // the step they crashed in, and every other check still runs.
    const ToolRun run = host({"check", kAmsynthVst});
    expectOneLinePerCheckAndSummary(run, kAmsynthVst);
    // These checks must pass whatever the others do. The exit code is left to the helper, which
    // accepts 0 or 1 as long as it fits the lines.
    for (const char* name : {"load and effect record", "open and close", "resume and suspend cycles",
                             "sample rate 192000 Hz", "block size 1", "block longer than announced"}) {
        EXPECT_NE(run.out.find(std::string("PASS  ") + name), std::string::npos) << name << "\n" << run.out;
    }
}

TEST_F(HostCheck, FaultsAreFoundAndSurvived) {
    // The short timeout keeps the test quick, since one of the faults is a call that does not
    // return.
    const ToolRun run = host({"check", W6_TFX_FAULTY, "--timeout", "3"});
    expectOneLinePerCheckAndSummary(run, "faulty fixture");
    std::set<std::string> failed;
    for (const std::string& line : checkLines(run)) {
        // Cuts the name out between the 6 characters of "FAIL  " and the first colon: "FAIL  open
        // twice: timed out" gives "open twice".
        if (line.rfind("FAIL  ", 0) == 0) failed.insert(line.substr(6, line.find(':') - 6));
    }
    // Comparing whole sets works both ways: a fault that goes unnoticed and a sound check that
    // fails by mistake are both caught.
    EXPECT_EQ(failed, (std::set<std::string>{"open twice", "text opcodes with edge indices", "sample rate 192000 Hz",
                                             "block longer than announced"}))
        << run.out;
    // The searches from here on look at the reasons, which must name the step, the parameter index
    // or the exact output and frame, so that a plug-in's author can find the spot.
    EXPECT_NE(run.out.find("FAIL  open twice: timed out after 3 s while opening twice"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("while effGetParamName index -1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("FAIL  sample rate 192000 Hz: output 1 frame 5 is NaN"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("FAIL  block longer than announced: output 2 frame 0 of a 8193-frame block was not written"),
              std::string::npos)
        << run.out;
}

// ---------------------------------------------------------------------------------------
// Modules that hang

// info and render give up on a step that takes longer than --timeout, name it, and leave
// no output behind; a module that answers in time is not cut short.
TEST(HostHang, EachStepThatHangsIsNamed) {
    TempDir dir;
    const std::string out = (dir.path / "out.wav").string();
    const std::vector<std::string> render = {"render", W6_TFX_HANG, "--notes",   "60:0:0.1",
                                             "-o",     out,         "--timeout", "0.5"};
    const std::vector<std::string> info = {"info", W6_TFX_HANG, "--timeout", "0.5"};
    struct Case {
        std::vector<std::string> args;
        const char* hang;   // "" for none
        std::string step;
    };
    // The same hang is named after what the tool was doing at the time: in open, info says it was
    // opening the module and render that it was setting it up. The last two rows hang nowhere and
    // show that a timeout of 0.5 s does not disturb a module that answers.
    const Case cases[] = {
        {info, "main", "loading it"},
        {info, "open", "opening it"},
        {info, "programs", "asking for its programs"},
        {info, "close", "closing it"},
        {render, "open", "setting it up"},
        {render, "resume", "resuming it"},
        {render, "block", "rendering"},
        {render, "close", "closing it"},
        {info, "", ""},
        {render, "", ""},
    };
    for (const Case& c : cases) {
        fs::remove(out);
        const ToolRun run = runTool(hostTool(), c.args, {std::string("W6TFX_HANG=") + c.hang});
        const std::string what = c.args[0] + " hanging in " + c.hang;
        if (c.step.empty()) {
            EXPECT_EQ(run.code, 0) << what << "\n" << run.err;
            continue;
        }
        EXPECT_EQ(run.code, 1) << what << "\n" << run.err;
        // Stderr is compared in full, so the hang is reported once, with the option that allows
        // more time, and nothing else is printed.
        EXPECT_EQ(run.err,
                  "w6host: the module hung: no answer in 0.5 s while " + c.step + " (--timeout SECONDS waits longer)\n")
            << what;
        EXPECT_EQ(run.out, "") << what;
        EXPECT_FALSE(fs::exists(out)) << what;
        // The folder held nothing but the output, so it must be empty now. This also catches a
        // temporary file under a name the test does not know.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 0)
            << what << ": no temporary file";
    }
}

// check ends a module that hangs everywhere after one timeout (no instance comes in the
// first check) or at its --limit, and lists the checks it did not run.
TEST(HostHang, CheckStopsEarlyAndAtItsLimit) {
    // No instance can be made at all, so every further check would wait out its own timeout. The
    // tool stops after the first, and the whole run costs about one second.
    const ToolRun load = runTool(hostTool(), {"check", W6_TFX_HANG, "--timeout", "1"}, {"W6TFX_HANG=main"});
    expectOneLinePerCheckAndSummary(load, "hanging in VSTPluginMain");
    std::vector<std::string> lines = checkLines(load);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "FAIL  load and effect record: timed out after 1 s while creating an instance");
    // The checks that did not run are still listed as skipped with the reason, which keeps the
    // report at one line per check.
    for (size_t i = 1; i < lines.size(); i++) {
        EXPECT_NE(lines[i].find(" (not run: the module hung while creating an instance in the first check)"),
                  std::string::npos)
            << lines[i];
    }

    // Opening hangs in every check that tries it. The third check uses up its timeout of 1 s, so
    // less than a second of the limit of 2 s is left for the fourth, which is therefore ended by
    // the limit and not by its own timeout.
    const ToolRun open =
        runTool(hostTool(), {"check", W6_TFX_HANG, "--timeout", "1", "--limit", "2"}, {"W6TFX_HANG=open"});
    expectOneLinePerCheckAndSummary(open, "hanging in effOpen");
    lines = checkLines(open);
    // Makes sure that the lines read by fixed index exist, with at least one skipped check after
    // them.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "FAIL  open and close: timed out after 1 s while opening");
    EXPECT_EQ(lines[3], "FAIL  open twice: the pass reached its limit of 2 s while opening twice");
    for (size_t i = 4; i < lines.size(); i++) {
        EXPECT_NE(lines[i].find(" (not run: the pass reached its limit of 2 s (--limit SECONDS allows more))"),
                  std::string::npos)
            << lines[i];
    }
}

// What the module prints on its own streams is shown on stderr, each line marked as its,
// and stdout keeps only the tool's report.
TEST(HostPluginOutput, MarkedApartFromTheTool) {
    TempDir dir;
    const std::vector<std::string> say = {"W6TFX_SAY=could not create /x (a synth's own complaint)"};
    const std::string marked = "  | could not create /x (a synth's own complaint)\n";
    const ToolRun info = runTool(hostTool(), {"info", W6_TFX_HANG}, say);
    EXPECT_EQ(info.code, 0) << info.err;
    // The fixture speaks twice in an info run, so stderr is exactly those two marked lines. This
    // equality also rules out a message of the tool itself.
    EXPECT_EQ(info.err, marked + marked);
    EXPECT_EQ(info.out.rfind("module         ", 0), 0u) << info.out;
    // The variable hides the type of the same name, but json::parse still means the type: a name
    // in front of :: is looked up among types and namespaces only.
    const ToolRun json = runTool(hostTool(), {"info", W6_TFX_HANG, "--json"}, say);
    EXPECT_TRUE(json::parse(json.out, nullptr, false).is_object()) << json.out;
    const ToolRun render =
        runTool(hostTool(), {"render", W6_TFX_HANG, "--notes", "60:0:0.1", "-o", (dir.path / "x.wav").string()}, say);
    EXPECT_EQ(render.code, 0) << render.err;
    // The module's words come first and the tool's own warning after them, without the bar, so the
    // two can be told apart. The render succeeds although the fixture makes no sound.
    EXPECT_EQ(render.err.rfind(marked + marked + "w6host: warning: the output is silent", 0), 0u) << render.err;
    EXPECT_EQ(render.out.rfind("wrote ", 0), 0u) << render.out;
}

// ---------------------------------------------------------------------------------------
// Errors

TEST(HostErrors, OneClearLineAndItsExitCode) {
    TempDir dir;
    writeText(dir.path / "text.so", "not a shared object\n");
    writeText(dir.path / "song.mid", "MThd? no\n");
    const std::string textFile = (dir.path / "text.so").string();
    const std::string module = wrapper(dir.path, "gate", W6_TFX_DSSI).string();
    const std::string hexter = wrapper(dir.path, "hexter", kHexter).string();
    const std::string out = (dir.path / "out.wav").string();
    // The first 30 bytes are the 14-byte header chunk, the 8-byte head of the track and 8 bytes of
    // events. The length in the track's head was written for the whole track, so it claims more
    // than the file has left.
    writeText(dir.path / "cut.mid", midiFileBytes(0, 96, {{{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}}}).substr(0, 30));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // The code tells the stage at which the run stopped: 2 for the command line, 3 for a file that
    // is absent, 4 to 7 for a module that is refused ever later while loading, 8 for unusable
    // notes or MIDI and 9 for the output. Two rows repeat a bad module with --configure, which
    // must not hide the first cause behind trouble with the temporary copy.
    const Case cases[] = {
        {{"info", "/nonexistent/synth.so"}, 3, "w6host: /nonexistent/synth.so: no such file"},
        {{"info", dir.path.string()}, 4, "not a VST2 module (not a regular file)"},
        {{"info", textFile}, 4, "not a VST2 module ("},
        {{"info", "/usr/lib/ladspa/amp.so"}, 5, "no VST entry point"},
        {{"info", W6_TFX_NULL_EFFECT}, 6, "the entry point returned no effect"},
        {{"info", W6_TFX_BAD_MAGIC, "--json"}, 7, "without the VST magic"},
        {{"info", dir.path.string(), "--configure", "a=b"}, 4, "not a VST2 module (not a regular file)"},
        {{"info", "/nonexistent/synth.so", "--configure", "a=b"}, 3, "w6host: /nonexistent/synth.so: no such file"},
        {{"render", W6_TFX_BAD_MAGIC, "--notes", "60:0:1", "-o", out}, 7, "without the VST magic"},
        {{"info"}, 2, "MODULE is required"},
        {{"frobnicate"}, 2, "w6host: unknown subcommand frobnicate (info, render, check or edit"},
        {{"info", kHexter},
         5,
         "this is a DSSI library, not a VST module: wrap it with w6wrap make /usr/lib/dssi/hexter.so"},
        {{}, 2, "w6host: "},
        {{"render", module, "-o", out}, 2, "exactly one of --midi FILE.mid and --notes LIST"},
        {{"render", module, "--notes", "60:0:1"}, 2, "w6host: --output is required (see w6host render --help)"},
        {{"info", module, "--frob"}, 2, "(see w6host info --help)"},
        {{"render", module, "--notes", "60:0:1", "--midi", "x.mid", "-o", out}, 2, "exactly one of"},
        {{"render", module, "--notes", "60:0", "-o", out}, 8, "--notes: note 1 \"60:0\": expected NOTE:START:LENGTH"},
        {{"render", module, "--notes", "60:0:1", "-o", (dir.path / "x.mp3").string()}, 2, "must end in .wav or .flac"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--rate", "10"}, 2, "w6host: --rate"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--block", "0"}, 2, "w6host: --block"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--program", "3"},
         2,
         "--program 3: the module has no programs"},
        {{"render", hexter, "--notes", "60:0:1", "-o", out, "--program", "-1"},
         2,
         "--program -1: give a program number 0..127"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--set", "5=0.5"},
         2,
         "--set 5=0.5: the module has 1 parameter (0..0)"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--set", "0=2"},
         2,
         "--set 0=2: parameter 0 (Level) takes 0 to 1, or 0n to 1n normalised"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--set", "Volume=1"},
         2,
         "--set Volume=1: no parameter is named \"Volume\""},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--set", "0=loud"},
         2,
         "--set 0=loud: expected PARAMETER=VALUE"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--configure", "load"},
         2,
         "--configure load: expected KEY=VALUE"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--max-length", "0"}, 2, "w6host: --max-length"},
        {{"render", module, "--midi", (dir.path / "song.mid").string(), "-o", out}, 8, "not a Standard MIDI File"},
        {{"render", module, "--midi", (dir.path / "cut.mid").string(), "-o", out}, 8, "cut.mid: chunk 1 claims"},
        {{"render", module, "--midi", (dir.path / "none.mid").string(), "-o", out}, 3, "none.mid: no such file"},
        {{"render", module, "--midi", dir.path.string(), "-o", out}, 8, "not a regular file"},
        {{"render", module, "--notes", "60:0:1", "-o", "/nonexistent/dir/out.wav"}, 9, "cannot write"},
        {{"check", "/nonexistent/synth.so"}, 3, ""},
    };
    for (const Case& c : cases) {
        // The arguments are joined into one line, so a failure shows the command that caused it.
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        const ToolRun run = host(c.args);
        EXPECT_EQ(run.code, c.code) << "w6host" << shown << "\n" << run.err;
        // check puts its failure in the report on stdout, so for that row the rules about stderr
        // and an empty stdout do not hold; only the exit code is compared.
        if (c.message.empty()) continue;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << "w6host" << shown << "\n" << run.err;
        // One newline means one line: the error is not followed by usage text or a second message.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "w6host" << shown << "\n" << run.err;
        EXPECT_EQ(run.out, "") << "w6host" << shown;
    }
    // The rows that write to out share this path and nothing removes it in between, so one look
    // after the loop covers them all.
    EXPECT_FALSE(fs::exists(out)) << "no output for a failed render";
}

TEST(HostErrors, CheckOfAMissingModuleStopsAfterTheLoad) {
    // With no file to load, the report ends after its first line and the summary. The remaining
    // checks are neither run nor listed as skipped, unlike after a hang, and the code is 3 for the
    // missing file instead of 1 for a failed check.
    const ToolRun run = host({"check", "/nonexistent/synth.so"});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out,
              "FAIL  load and effect record: /nonexistent/synth.so: no such file\n0 passed, 1 failed, 0 skipped\n");
}

TEST(HostErrors, HelpDocumentsNotesAndExitCodes) {
    // Asking for help is a success, and the text goes to stdout, where it can be piped.
    const ToolRun run = host({"render", "--help"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("NOTE:START:LENGTH[:VELOCITY]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("-o,--output"), std::string::npos) << run.out;
    // The table of exit codes is part of the top-level help. A code that is added or changed in
    // the tools needs its entry there and in the list below.
    const ToolRun top = host({"--help"});
    EXPECT_NE(top.out.find("Exit codes:"), std::string::npos) << top.out;
    // Every code the tools use is explained, and both tools tell their version.
    for (const char* code :
         {"0 success", "1 checks failed", "2 bad arguments", "3 file not found", "4 not a loadable",
          "5 no VST entry point", "6 the entry point", "7 the effect has no VST magic", "8 unusable", "9 output cannot",
          "10 a w6dssi copy without a synth", "11 the synth refused a configure pair"}) {
        EXPECT_NE(top.out.find(code), std::string::npos) << code << "\n" << top.out;
    }
    for (const std::string& tool : {std::string(hostTool()), std::string(wrapTool())}) {
        const ToolRun version = runTool(tool, {"--version"});
        EXPECT_EQ(version.code, 0);
        // The name printed is the file name of the tool, so renaming a binary without changing its
        // version text fails here.
        EXPECT_EQ(version.out, fs::path(tool).filename().string() + " " + W6_VERSION_TEXT + "\n");
    }
}

}   // namespace
