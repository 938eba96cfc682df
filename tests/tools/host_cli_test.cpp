// w6host run as a user runs it: info, render and check on our module wrapping hexter, the
// example synth and a gate fixture, on amsynth's own VST build, and on broken modules.
#include <gtest/gtest.h>

#include <smf.h>

#include <nlohmann/json.hpp>

#include <set>

#include "tool_test_support.h"
#include "tools/Check.h"

using namespace w6tooltest;
using nlohmann::json;

namespace {

// A folder with wrapper copies of the module: hexter, the example synth, the gate fixture.
class Wrapped : public ::testing::Test {
protected:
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
        const json info = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(info.is_object()) << c.module << ": not one JSON document:\n" << run.out;
        EXPECT_EQ(info["name"], c.name) << c.module;
        EXPECT_EQ(info["outputs"], c.outputs) << c.module;
        EXPECT_EQ(info["categoryName"], "synth") << c.module;
        if (c.parameters >= 0) {
            EXPECT_EQ(info["parameters"].size(), static_cast<size_t>(c.parameters)) << c.module;
        }
        if (c.programs >= 0) {
            EXPECT_EQ(info["programs"].size(), static_cast<size_t>(c.programs)) << c.module;
        }
        EXPECT_EQ(info["uniqueIdHex"].get<std::string>().size(), 10u) << c.module;
        EXPECT_EQ(info["uniqueIdText"].get<std::string>().size(), 4u) << c.module;
    }
}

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
    EXPECT_NE(run.out.find("     0  Elec Piano"), std::string::npos) << run.out;
    // The wrapped id keeps the module's high half and is the same on every run.
    EXPECT_NE(run.out.find("unique id      0x5736"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Rendering

// A format 1 file: tempo map on its own track (120 BPM, 60 BPM from tick 960), notes on
// two others, 480 ticks per quarter.
void writeTimingFile(const fs::path& file) {
    smf_t* smf = smf_new();
    ASSERT_EQ(smf_set_ppqn(smf, 480), 0);
    smf_track_t* conductor = smf_track_new();
    smf_track_t* first = smf_track_new();
    smf_track_t* second = smf_track_new();
    smf_add_track(smf, conductor);
    smf_add_track(smf, first);
    smf_add_track(smf, second);
    auto tempo = [](int bpm) {
        const int micros = 60000000 / bpm;
        smf_event_t* e = smf_event_new_from_bytes(0xFF, 0x51, 0x03);
        // A three-byte tempo payload: built by hand, libsmf has no helper for it.
        e->midi_buffer = static_cast<unsigned char*>(realloc(e->midi_buffer, 6));
        e->midi_buffer_length = 6;
        e->midi_buffer[3] = static_cast<unsigned char>(micros >> 16);
        e->midi_buffer[4] = static_cast<unsigned char>(micros >> 8);
        e->midi_buffer[5] = static_cast<unsigned char>(micros);
        return e;
    };
    smf_track_add_event_pulses(conductor, tempo(120), 0);
    smf_track_add_event_pulses(conductor, tempo(60), 960);
    smf_track_add_event_pulses(first, smf_event_new_from_bytes(0x90, 60, 100), 480);    // 0.5 s
    smf_track_add_event_pulses(first, smf_event_new_from_bytes(0x80, 60, 0), 720);      // 0.75 s
    smf_track_add_event_pulses(first, smf_event_new_from_bytes(0x90, 62, 100), 1200);   // 1.5 s
    smf_track_add_event_pulses(first, smf_event_new_from_bytes(0x80, 62, 0), 1440);     // 2.0 s
    smf_track_add_event_pulses(second, smf_event_new_from_bytes(0x90, 72, 90), 1080);   // 1.25 s
    smf_track_add_event_pulses(second, smf_event_new_from_bytes(0x80, 72, 0), 1176);    // 1.45 s
    ASSERT_EQ(smf_save(smf, file.c_str()), 0);
    smf_delete(smf);
}

using HostRender = Wrapped;

TEST_F(HostRender, MidiFileEventsLandOnTheirFrames) {
    const fs::path midi = dir.path / "timing.mid";
    writeTimingFile(midi);
    struct Case {
        int rate;
        int block;
        std::vector<int64_t> frames;   // 0.5, 0.75, 1.25, 1.45, 1.5, 2.0 s
    };
    const Case cases[] = {{48000, 256, {24000, 36000, 60000, 69600, 72000, 96000}},
                          {44100, 100, {22050, 33075, 55125, 63945, 66150, 88200}},
                          {96000, 1, {48000, 72000, 120000, 139200, 144000, 192000}}};
    for (const Case& c : cases) {
        const fs::path out = dir.path / ("timing-" + std::to_string(c.rate) + ".wav");
        const ToolRun run = host({"render", gate, "--midi", midi.string(), "-o", out.string(), "--rate",
                                  std::to_string(c.rate), "--block", std::to_string(c.block), "--tail", "0.5"});
        ASSERT_EQ(run.code, 0) << run.err;
        const Audio audio = readAudio(out);
        ASSERT_EQ(audio.channels, 2);
        EXPECT_EQ(audio.rate, c.rate);
        EXPECT_EQ(audio.frames(), c.frames.back() + c.rate / 2 + 1);
        EXPECT_EQ(edges(audio.samples[0]), c.frames) << c.rate << " Hz, block " << c.block;
        EXPECT_EQ(audio.samples[1], audio.samples[0]) << "a mono synth is heard on both channels";
        EXPECT_FLOAT_EQ(audio.samples[0][static_cast<size_t>(c.frames[0])], 0.25f);
    }
}

TEST_F(HostRender, NoteListTimesAndLevels) {
    const fs::path out = dir.path / "notes.wav";
    // Two overlapping notes: 0.25 per held note, scaled by the fixture's Level parameter.
    const ToolRun run = host({"render", gate, "--notes", "60:0.1:0.2,C5:0.2:0.2:50", "-o", out.string(), "--rate",
                              "10000", "--block", "64", "--tail", "0.1", "--set", "0=0.5"});
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio audio = readAudio(out);
    EXPECT_EQ(edges(audio.samples[0]), (std::vector<int64_t>{1000, 2000, 3000, 4000}));
    EXPECT_FLOAT_EQ(audio.samples[0][1500], 0.125f);
    EXPECT_FLOAT_EQ(audio.samples[0][2500], 0.25f);
    EXPECT_NE(run.out.find("wrote " + out.string() + ": 2 channels, 10000 Hz, 0.50 s (5001 frames)"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("channel 1: peak 0.2500 (-12.0 dBFS)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("channel 2: peak 0.2500 (-12.0 dBFS)"), std::string::npos) << run.out;
}

TEST_F(HostRender, RealSynthsToWavAndFlac) {
    struct Case {
        std::string module;
        std::string file;
        int format;
    };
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
        EXPECT_EQ(audio.frames(), 48000 * 3 / 4 + 24000 + 1) << c.file;
        ASSERT_EQ(audio.channels, 2) << c.file;
        // Audible, and the printed peak is the file's.
        const float left = peak(audio.samples[0]);
        EXPECT_GT(left, 0.01f) << c.file;
        char expected[64];
        std::snprintf(expected, sizeof expected, "channel 1: peak %.4f", static_cast<double>(left));
        EXPECT_NE(run.out.find(expected), std::string::npos) << c.file << "\n" << run.out;
    }
}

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
    EXPECT_LT(fs::file_size(W6_TOOL_DEMO_MIDI), 10u * 1024u);
    const fs::path out = dir.path / "demo.wav";
    const ToolRun run = host({"render", synth, "--midi", W6_TOOL_DEMO_MIDI, "-o", out.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    const Audio audio = readAudio(out);
    // Four bars, three at 100 BPM and one at 90, then the tail.
    EXPECT_NEAR(static_cast<double>(audio.frames()) / 48000.0, 7.2 + 8.0 / 3.0 + 2.0, 0.3);
    EXPECT_GT(peak(audio.samples[0]), 0.05f);
}

// ---------------------------------------------------------------------------------------
// Checking

std::vector<std::string> checkLines(const ToolRun& run) {
    std::vector<std::string> lines = run.outLines();
    if (!lines.empty()) lines.pop_back();   // the summary
    return lines;
}

void expectOneLinePerCheckAndSummary(const ToolRun& run, const std::string& what) {
    const std::vector<std::string> names = w6tools::checkNames();
    const std::vector<std::string> lines = checkLines(run);
    ASSERT_EQ(lines.size(), names.size()) << what << "\n" << run.out;
    int passed = 0;
    for (size_t i = 0; i < names.size(); i++) {
        const bool pass = lines[i].rfind("PASS  " + names[i], 0) == 0;
        const bool fail = lines[i].rfind("FAIL  " + names[i] + ": ", 0) == 0;
        EXPECT_TRUE(pass || fail) << what << ": " << lines[i];
        passed += pass;
    }
    const std::string summary =
        std::to_string(passed) + " passed, " + std::to_string(names.size() - passed) + " failed";
    EXPECT_EQ(run.outLines().back(), summary) << what;
    EXPECT_EQ(run.code, passed == static_cast<int>(names.size()) ? 0 : 1) << what;
}

using HostCheck = Wrapped;

TEST_F(HostCheck, OurModulePassesWithRealSynths) {
    for (const std::string& module : {hexter, synth, gate}) {
        const ToolRun run = host({"check", module});
        expectOneLinePerCheckAndSummary(run, module);
        EXPECT_EQ(run.code, 0) << module << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("PASS  state chunk round trip ("), std::string::npos) << module;
    }
}

TEST_F(HostCheck, ThirdPartyModuleRunsToTheEnd) {
    // amsynth's own VST build does not check indices and pointers: those checks fail with
    // the step they crashed in, and every other check still runs.
    const ToolRun run = host({"check", kAmsynthVst});
    expectOneLinePerCheckAndSummary(run, kAmsynthVst);
    for (const char* name : {"load and effect record", "open and close", "resume and suspend cycles",
                             "sample rate 192000 Hz", "block size 1", "block longer than announced"}) {
        EXPECT_NE(run.out.find(std::string("PASS  ") + name), std::string::npos) << name << "\n" << run.out;
    }
}

TEST_F(HostCheck, FaultsAreFoundAndSurvived) {
    const ToolRun run = host({"check", W6_TFX_FAULTY, "--timeout", "3"});
    expectOneLinePerCheckAndSummary(run, "faulty fixture");
    std::set<std::string> failed;
    for (const std::string& line : checkLines(run)) {
        if (line.rfind("FAIL  ", 0) == 0) failed.insert(line.substr(6, line.find(':') - 6));
    }
    EXPECT_EQ(failed, (std::set<std::string>{"open twice", "text opcodes with edge indices", "sample rate 192000 Hz",
                                             "block longer than announced"}))
        << run.out;
    EXPECT_NE(run.out.find("FAIL  open twice: timed out after 3 s while opening twice"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("while effGetParamName index -1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("FAIL  sample rate 192000 Hz: output 1 frame 5 is NaN"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("FAIL  block longer than announced: output 2 frame 0 of a 8193-frame block was not written"),
              std::string::npos)
        << run.out;
}

// ---------------------------------------------------------------------------------------
// Errors

TEST(HostErrors, OneClearLineAndItsExitCode) {
    TempDir dir;
    writeText(dir.path / "text.so", "not a shared object\n");
    writeText(dir.path / "song.mid", "MThd? no\n");
    const std::string textFile = (dir.path / "text.so").string();
    const std::string module = wrapper(dir.path, "gate", W6_TFX_DSSI).string();
    const std::string out = (dir.path / "out.wav").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{"info", "/nonexistent/synth.so"}, 3, "w6host: /nonexistent/synth.so: no such file"},
        {{"info", dir.path.string()}, 4, "not a VST2 module (not a regular file)"},
        {{"info", textFile}, 4, "not a VST2 module ("},
        {{"info", "/usr/lib/ladspa/amp.so"}, 5, "no VST entry point"},
        {{"info", W6_TFX_NULL_EFFECT}, 6, "the entry point returned no effect"},
        {{"info", W6_TFX_BAD_MAGIC, "--json"}, 7, "without the VST magic"},
        {{"render", W6_TFX_BAD_MAGIC, "--notes", "60:0:1", "-o", out}, 7, "without the VST magic"},
        {{"info"}, 2, "MODULE is required"},
        {{"frobnicate"}, 2, "w6host: "},
        {{}, 2, "w6host: "},
        {{"render", module, "-o", out}, 2, "exactly one of --midi FILE.mid and --notes LIST"},
        {{"render", module, "--notes", "60:0:1", "--midi", "x.mid", "-o", out}, 2, "exactly one of"},
        {{"render", module, "--notes", "60:0", "-o", out}, 2, "--notes: note 1 \"60:0\": expected NOTE:START:LENGTH"},
        {{"render", module, "--notes", "60:0:1", "-o", (dir.path / "x.mp3").string()}, 2, "must end in .wav or .flac"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--rate", "10"}, 2, "w6host: --rate"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--block", "0"}, 2, "w6host: --block"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--program", "3"},
         2,
         "--program 3: the module has no programs"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--set", "5=0.5"},
         2,
         "--set 5=...: the module has 1 parameter (0..0)"},
        {{"render", module, "--notes", "60:0:1", "-o", out, "--set", "0=2"}, 2, "--set 0=2: expected INDEX=VALUE"},
        {{"render", module, "--midi", (dir.path / "song.mid").string(), "-o", out}, 8, "not a Standard MIDI File"},
        {{"render", module, "--midi", (dir.path / "none.mid").string(), "-o", out}, 8, "none.mid: no such file"},
        {{"render", module, "--notes", "60:0:1", "-o", "/nonexistent/dir/out.wav"}, 9, "cannot write"},
        {{"check", "/nonexistent/synth.so"}, 3, ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        const ToolRun run = host(c.args);
        EXPECT_EQ(run.code, c.code) << "w6host" << shown << "\n" << run.err;
        if (c.message.empty()) continue;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << "w6host" << shown << "\n" << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "w6host" << shown << "\n" << run.err;
        EXPECT_EQ(run.out, "") << "w6host" << shown;
    }
    EXPECT_FALSE(fs::exists(out)) << "no output for a failed render";
}

TEST(HostErrors, CheckOfAMissingModuleStopsAfterTheLoad) {
    const ToolRun run = host({"check", "/nonexistent/synth.so"});
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "FAIL  load and effect record: /nonexistent/synth.so: no such file\n0 passed, 1 failed\n");
}

TEST(HostErrors, HelpDocumentsNotesAndExitCodes) {
    const ToolRun run = host({"render", "--help"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("NOTE:START:LENGTH[:VELOCITY]"), std::string::npos) << run.out;
    const ToolRun top = host({"--help"});
    EXPECT_NE(top.out.find("Exit codes:"), std::string::npos) << top.out;
}

}   // namespace
