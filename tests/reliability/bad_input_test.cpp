// Bad input of every kind a user, a hosted plug-in or a host can hand the module, each with
// its defined outcome (docs/bad-input.md lists every row and the test that shows it). The
// module is a real copy beside its .cfg, loaded through our host as a host loads it.
#include "wrapper_test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dssi.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace w6test;

std::string fixture(int index) {
    return config(fixturePath(), index);
}

W6fx_Log& freshLog() {
    resetFixtureLog();
    W6fx_Log* log = fixtureLog();
    EXPECT_NE(log, nullptr);
    return *log;
}

// Output k of a fixture synth holding a note of velocity v.
float gate(int k, int velocity) {
    return static_cast<float>(k + 1) * 0.125f * velocity / 127.0f;
}

// An instance that wraps nothing names itself with this prefix and the reason.
constexpr const char* kNothing = "w6dssi: ";

// The name expected: exact, or for kNothing any name of an instance that wraps nothing.
bool named(const std::string& name, const std::string& expected) {
    return expected == kNothing ? name.rfind(kNothing, 0) == 0 : name == expected;
}

// An instance that wraps nothing still plays: silence in both channels.
void expectSilentInstrument(Wrapped& w, const std::string& what) {
    EXPECT_EQ(w.effect->numParams, 0) << what;
    EXPECT_EQ(w.effect->numPrograms, 0) << what;
    EXPECT_EQ(w.effect->numOutputs, 2) << what;
    w.start();
    w.host->sendMidi({{0, 0x90, 60, 100}});
    w.host->fillOutputs(0.7f);
    w.host->process(256);
    EXPECT_EQ(w.host->output(0)[0], 0.0f) << what;
    EXPECT_EQ(w.host->output(1)[255], 0.0f) << what;
}

// ---------------------------------------------------------------------------------------
// Configuration

// What the .cfg beside the module holds, and what the host then sees.
TEST(BadConfiguration, Table) {
    const std::string lib = fixturePath();
    const std::string twentyKilobytes(20 * 1024, 'x');
    const std::string blanks(20 * 1024, ' ');
    struct ConfigCase {
        const char* what;
        std::string text;
        const char* name;
    };
    const ConfigCase cases[] = {
        {"20 kB file: its first 4095 bytes are read", fixture(W6FX_MONO) + twentyKilobytes, "W6 Fixture Mono"},
        {"20 kB file: a key past the first 4095 bytes is not", blanks + fixture(W6FX_MONO), kNothing},
        {"a NUL byte ends the text", "filename " + lib + std::string(1, '\0') + " index 3\n", "W6 Fixture Map"},
        {"a NUL byte first", std::string(1, '\0') + fixture(W6FX_MONO), kNothing},
        {"NUL bytes only", std::string(300, '\0'), kNothing},
        {"filename without a value", "filename", kNothing},
        {"index without a value", "filename " + lib + " index", "W6 Fixture Map"},
        {"index 2147483647", "filename " + lib + " index 2147483647", kNothing},
        {"index -2147483648", "filename " + lib + " index -2147483648", kNothing},
        {"index 4294967297 wraps to 1", "filename " + lib + " index 4294967297", "W6 Fixture Mono"},
        {"index 12abc reads 12", "filename " + lib + " index 12abc", kNothing},
        {"binary noise", "\x7f\xff\x01\"\x80 filename\xc3\xa9", kNothing},
    };
    for (const auto& c : cases) {
        Wrapped w(c.text);
        ASSERT_NE(w.effect, nullptr) << c.what << ": " << w.host->error();
        EXPECT_TRUE(named(w.host->effectName(), c.name)) << c.what << ": " << w.host->effectName();
        if (std::string(c.name) == kNothing) expectSilentInstrument(w, c.what);
    }
}

// The configuration path names a directory, or the library path names a file that is no
// shared object, or a copy of the synth in a folder whose name has a blank.
TEST(BadConfiguration, WhatThePathsName) {
    {
        TempDir dir;
        fs::path module = copyModule(dir.path, "synth.so");
        fs::create_directories(dir.path / "synth.cfg");
        vsthost::Host host;
        ASSERT_NE(host.create(module.string()), nullptr) << host.error();
        EXPECT_EQ(host.effectName(), "w6dssi: no .cfg file");
        EXPECT_EQ(host.effect()->numParams, 0);
        host.close();
    }
    {
        TempDir dir;
        writeFile(dir.path / "notes.so", "filename is not a shared object\n");
        Wrapped w("filename \"" + (dir.path / "notes.so").string() + "\"\n");
        ASSERT_NE(w.effect, nullptr);
        EXPECT_EQ(w.host->effectName(), "w6dssi: notes.so is damaged");
        expectSilentInstrument(w, "not a shared object");
    }
    {
        TempDir dir;
        fs::path folder = dir.path / "my synths";
        fs::create_directories(folder);
        fs::copy_file(fixturePath(), folder / "w6 fixture.so");
        Wrapped w("filename \"" + (folder / "w6 fixture.so").string() + "\" index 3\n");
        ASSERT_NE(w.effect, nullptr);
        EXPECT_EQ(w.host->effectName(), "W6 Fixture Six");
        // Unquoted, the path ends at the blank.
        Wrapped cut("filename " + (folder / "w6 fixture.so").string() + " index 3\n");
        EXPECT_EQ(cut.host->effectName(), "w6dssi: my not found");
    }
}

// Files that are not what they seem, as .cfg or as library: a FIFO (a blocking open waits
// for a writer forever, inside the host's scan), a device, a directory, copies of a real
// synth cut short by an interrupted copy (the loader maps pages past the end: SIGBUS), and a
// library with an unresolved symbol (bound lazily it kills the host at its first block).
// Each is refused within a second: the host gets a silent instrument that names the reason.
TEST(BadConfiguration, FilesThatAreNotWhatTheySeem) {
    TempDir files;
    const fs::path fifo = files.path / "fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ifstream in("/usr/lib/dssi/hexter.so", std::ios::binary);
    const std::string hexter((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(hexter.size(), 8192u) << "hexter missing: run scripts/bootstrap.sh";
    struct FileCase {
        std::string what;
        std::string cfgTarget;   // the .cfg is a link to this, or a FIFO for "fifo"; "" for a plain .cfg
        std::string library;
        std::string product;
    };
    std::vector<FileCase> cases = {
        {"FIFO .cfg", "fifo", "", "w6dssi: no synth (no .cfg file)"},
        {".cfg linked to /dev/zero", "/dev/zero", "", "w6dssi: no synth (no .cfg file)"},
        {"FIFO library", "", fifo.string(), "w6dssi: no synth (fifo.so is not a file)"},
        {"/dev/zero library", "", "/dev/zero", "w6dssi: no synth (zero is not a file)"},
        {"directory library", "", files.path.string() + "/", "w6dssi: no synth (" + files.path.string() + "/ is"},
        {"unresolved symbol", "", W6_FIXTURE_UNRESOLVED, "w6dssi: no synth (w6_fixture_unresolved.so does not load)"},
    };
    for (size_t size : {size_t{0}, size_t{64}, size_t{4096}, hexter.size() / 2, hexter.size() * 9 / 10}) {
        const fs::path cut = files.path / ("hexter-" + std::to_string(size) + ".so");
        writeFile(cut, hexter.substr(0, size));
        cases.push_back({"hexter cut to " + std::to_string(size) + " bytes", "", cut.string(),
                         "w6dssi: no synth (" + cut.filename().string() + " is damaged)"});
    }
    alarm(30);   // a hang fails the test instead of stalling the run
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        TempDir dir;
        const fs::path module = copyModule(dir.path, "synth.so");
        if (c.cfgTarget == "fifo")
            ASSERT_EQ(mkfifo((dir.path / "synth.cfg").c_str(), 0600), 0);
        else if (!c.cfgTarget.empty())
            fs::create_symlink(c.cfgTarget, dir.path / "synth.cfg");
        else
            writeFile(dir.path / "synth.cfg", "filename \"" + c.library + "\"\n");
        vsthost::Host host;
        ASSERT_NE(host.create(module.string()), nullptr) << c.what << ": " << host.error();
        EXPECT_EQ(host.productString().substr(0, c.product.size()), c.product) << c.what;
        EXPECT_EQ(host.effectName().rfind(kNothing, 0), 0u) << c.what << ": " << host.effectName();
        EXPECT_EQ(host.effect()->numParams, 0) << c.what;
        host.setSampleRate(44100);
        host.setBlockSize(256);
        host.open();
        host.resume();
        host.sendMidi({{0, 0x90, 60, 100}});
        host.fillOutputs(0.7f);
        host.process(256);
        EXPECT_EQ(host.output(0)[0], 0.0f) << c.what;
        host.close();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.what;
    }
    alarm(0);
}

// A .cfg the process may not read counts as missing. Root reads every file, so as root the
// check runs in a child that has given up its rights.
TEST(BadConfiguration, UnreadableFile) {
    TempDir dir;
    fs::path module = copyModule(dir.path, "synth.so");
    writeFile(dir.path / "synth.cfg", fixture(W6FX_MONO));
    ASSERT_EQ(chmod((dir.path / "synth.cfg").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(module.c_str(), 0755), 0);
    auto loadsNothing = [&]() -> bool {
        vsthost::Host host;
        if (host.create(module.string()) == nullptr) return false;
        const bool nothing = host.effectName() == "w6dssi: no .cfg file" && host.effect()->numParams == 0;
        host.close();
        return nothing;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(loadsNothing());
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
        if (access((dir.path / "synth.cfg").c_str(), R_OK) == 0) _exit(4);   // still readable
        _exit(loadsNothing() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the unreadable configuration was used; 3, 4: no unprivileged user";
}

// ---------------------------------------------------------------------------------------
// Hosted plug-ins

// A synth that writes NaN and infinities: the host gets them as they are (its meters and
// limiters must see the fault), and nothing breaks on the way.
TEST(HostedPlugins, NanFromTheSynthIsPassedOn) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_NAN));
    w.start(44100, 256);
    w.host->sendMidi({{0, 0x90, 60, 127}});
    for (int block = 0; block < 3; ++block) {
        w.host->fillOutputs(0.0f);
        w.host->process(256);
        EXPECT_TRUE(std::isnan(w.host->output(0)[0])) << block;
        EXPECT_TRUE(std::isinf(w.host->output(0)[1])) << block;
        EXPECT_TRUE(std::isnan(w.host->output(1)[254])) << block;
    }
    // A block longer than the buffers goes through the pieces just the same.
    w.host->process(8192);
    EXPECT_TRUE(std::isnan(w.host->output(0)[8190]));
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// DSSI wants each call's events in time order; VST hosts may send a list out of order, or
// a second list with earlier frames than the first.
TEST(HostedPlugins, EventsReachTheSynthInTimeOrder) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start(44100, 256);
    w.host->sendMidi({{100, 0x90, 60, 100}, {10, 0x90, 62, 90}});
    w.host->sendMidi({{5, 0xB0, 7, 64}, {200, 0x80, 62, 0}});
    w.host->process(256);
    ASSERT_EQ(log.numCalls, 1u);
    const W6fx_Call& call = log.calls[0];
    ASSERT_EQ(call.numEvents, 4u);
    const uint32_t ticks[] = {5, 10, 100, 200};
    for (uint32_t e = 0; e < 4; ++e) EXPECT_EQ(call.tick[e], ticks[e]) << e;
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
    // Equal frames keep the order they came in: the note on at 10 after the controller.
    EXPECT_EQ(call.type[0], static_cast<uint32_t>(SND_SEQ_EVENT_CONTROLLER));
    EXPECT_EQ(call.note[1], 62u);
}

// ---------------------------------------------------------------------------------------
// Host misuse

// Blocks before effOpen, before the first resume and after suspend: silence, and the synth
// is not called.
TEST(HostMisuse, BlocksOutsideResume) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    const char* const phases[] = {"before open", "open, not resumed", "suspended"};
    for (const char* phase : phases) {
        if (std::string(phase) == "open, not resumed") w.host->open();
        if (std::string(phase) == "suspended") {
            w.host->resume();
            w.host->process(64);
            w.host->suspend();
        }
        const uint32_t runs = log.runSynthCount;
        w.host->setParameter(0, 0.9f);
        w.host->sendMidi({{0, 0x90, 60, 100}});
        w.host->fillOutputs(0.7f);
        w.host->process(512);
        EXPECT_EQ(log.runSynthCount, runs) << phase;
        EXPECT_EQ(w.host->output(0)[0], 0.0f) << phase;
        EXPECT_EQ(w.host->output(1)[511], 0.0f) << phase;
    }
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// A block of 0 frames (or fewer) runs nothing and touches no buffer; what was queued and
// set before it reaches the next real block.
TEST(HostMisuse, EmptyBlocks) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start(44100, 256);
    w.host->sendMidi({{3, 0x90, 60, 127}});
    w.host->setParameter(0, 0.25f);
    w.host->fillOutputs(0.7f);
    for (int32_t frames : {0, -1, INT_MIN}) {
        w.host->process(frames);
        EXPECT_EQ(log.runSynthCount, 0u) << frames;
        EXPECT_EQ(w.host->output(0)[0], 0.7f) << frames;
    }
    w.host->process(64);
    ASSERT_EQ(log.numCalls, 1u);
    EXPECT_EQ(log.calls[0].numEvents, 1u);
    EXPECT_EQ(log.calls[0].tick[0], 3u);
    EXPECT_FLOAT_EQ(log.valuesAtLastRun[1], 0.5f);   // Level 0..2 at normalised 0.25
    EXPECT_FLOAT_EQ(w.host->output(0)[3], gate(0, 127));
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// Blocks of 8192 frames and longer, announced or not: rendered in pieces that cover the
// block, no piece longer than the wrapper's buffers, each note at its frame.
TEST(HostMisuse, LongBlocks) {
    struct LongCase {
        int32_t announced;
        int32_t frames;
    };   // announced 0: never told
    const LongCase cases[] = {{512, 8192}, {8192, 8192}, {0, 8192}, {8192, 8193}, {64, 20000}, {1, 8192}};
    for (const auto& c : cases) {
        W6fx_Log& log = freshLog();
        Wrapped w(fixture(W6FX_MAP));
        w.host->setSampleRate(48000);
        if (c.announced > 0) w.host->setBlockSize(c.announced);
        w.host->open();
        w.host->resume();
        w.host->sendMidi({{0, 0x90, 60, 127}, {c.frames - 1, 0x80, 60, 0}});
        w.host->process(c.frames);
        uint64_t covered = 0;
        uint32_t events = 0;
        for (uint32_t k = 0; k < log.numCalls; ++k) {
            covered += log.calls[k].sampleCount;
            events += log.calls[k].numEvents;
            EXPECT_LE(log.calls[k].sampleCount, 8192u) << c.frames << " announced " << c.announced;
        }
        EXPECT_EQ(covered, static_cast<uint64_t>(c.frames)) << c.frames << " announced " << c.announced;
        EXPECT_EQ(events, 2u) << c.frames << " announced " << c.announced;
        const float* left = w.host->output(0);
        EXPECT_FLOAT_EQ(left[0], gate(0, 127)) << c.frames;
        EXPECT_FLOAT_EQ(left[c.frames - 2], gate(0, 127)) << c.frames;
        EXPECT_EQ(left[c.frames - 1], 0.0f) << c.frames;
        EXPECT_EQ(log.violations, 0u) << c.frames << ": " << log.firstViolation;
    }
}

// Parameter and program numbers outside their lists change nothing and read as nothing.
TEST(HostMisuse, StrayIndices) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start();
    w.host->process(64);
    ASSERT_EQ(w.effect->numParams, 10);
    ASSERT_EQ(w.effect->numPrograms, 3);
    std::vector<float> before;
    for (int32_t i = 0; i < 10; ++i) before.push_back(w.host->getParameter(i));
    const uint32_t selects = log.selectProgramCount;
    w.host->clearCalls();
    for (int32_t index : {-1, 10, 255, 256, 1 << 20, INT_MIN, INT_MAX}) {
        w.host->setParameter(index, 0.3f);
        EXPECT_EQ(w.host->getParameter(index), 0.0f) << index;
        for (int32_t opcode : {effGetParamName, effGetParamLabel, effGetParamDisplay}) {
            vsthost::Host::TextAnswer text = w.host->text(opcode, index);
            EXPECT_EQ(text.answer, 0) << opcode << " " << index;
            EXPECT_EQ(text.text, "") << opcode << " " << index;
        }
        EXPECT_EQ(w.host->dispatch(effCanBeAutomated, index), 0) << index;
    }
    for (int32_t program : {-1, 3, 1023, 1024, INT_MIN, INT_MAX}) {
        w.host->setProgram(program);
        EXPECT_EQ(w.host->getProgram(), 0) << program;
        vsthost::Host::TextAnswer name = w.host->text(effGetProgramNameIndexed, program);
        EXPECT_EQ(name.answer, 0) << program;
        EXPECT_EQ(name.text, "") << program;
    }
    w.host->process(64);
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(w.host->getParameter(i), before[i]) << i;
    EXPECT_EQ(log.selectProgramCount, selects);
    EXPECT_EQ(w.host->countCalls(audioMasterAutomate), 0u);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

// Values a host should never send: the display stays a short text, and the synth reads a
// value inside the port's bounds (Runtime.ControlValuesStayInTheirBounds checks each value).
TEST(HostMisuse, NanAndOutOfRangeValues) {
    W6fx_Log& log = freshLog();
    Wrapped w(fixture(W6FX_MAP));
    w.start();
    const float values[] = {NAN, -NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 2.0f, -1.0f, 1e-45f};
    for (float value : values) {
        for (int32_t i = 0; i < 10; ++i) {
            w.host->setParameter(i, value);
            vsthost::Host::TextAnswer display = w.host->text(effGetParamDisplay, i);
            EXPECT_EQ(display.answer, 1) << i << " at " << value;
            EXPECT_LE(display.text.size(), 8u) << i << " at " << value;
            EXPECT_LE(display.written, 9u) << i << " at " << value;
            for (char ch : display.text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << i << " at " << value;
        }
        w.host->process(64);
        EXPECT_EQ(log.violations, 0u) << value << ": " << log.firstViolation;
    }
}

// State chunks that are not this synth's: refused, and nothing changes.
TEST(HostMisuse, ForeignChunks) {
    Wrapped w(fixture(W6FX_MAP));
    w.start();
    w.host->setParameter(0, 0.3f);
    w.host->setProgram(1);
    const std::vector<uint8_t> own = w.host->getChunk();
    ASSERT_GE(own.size(), 16u);
    Wrapped mono(fixture(W6FX_MONO));
    const std::vector<uint8_t> other = mono.host->getChunk();

    std::vector<uint8_t> bank = {'C', 'c', 'n', 'K', 0, 0, 0, 0x30, 'F', 'B', 'C', 'h'};
    bank.resize(own.size(), 0);
    std::vector<uint8_t> version = own;
    version[4] = 3;
    std::vector<uint8_t> shorter(own.begin(), own.end() - 4);
    std::vector<uint8_t> longer = own;
    longer.push_back(0);
    struct ChunkCase {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const ChunkCase cases[] = {
        {"another program format", bank},
        {"another version", version},
        {"cut short", shorter},
        {"a byte too many", longer},
        {"another synth", other},
        {"header only", {own.begin(), own.begin() + 16}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(w.host->setChunk(c.bytes), 0) << c.what;
        EXPECT_EQ(w.host->getChunk(), own) << c.what;
    }
    // A null pointer with a size, and a negative size with real data.
    EXPECT_EQ(w.host->dispatch(effSetChunk, 0, static_cast<VstIntPtr>(own.size()), nullptr), 0);
    std::vector<uint8_t> copy = own;
    EXPECT_EQ(w.host->dispatch(effSetChunk, 0, -1, copy.data()), 0);
    EXPECT_EQ(w.host->getProgram(), 1);
    EXPECT_EQ(w.host->getChunk(), own);
}

// A host that creates an instance and closes it without ever opening it (scanners do).
TEST(HostMisuse, CloseWithoutOpen) {
    W6fx_Log& log = freshLog();
    {
        Wrapped w(fixture(W6FX_MAP));
        ASSERT_NE(w.effect, nullptr);
        EXPECT_EQ(w.host->close(), 0);
        EXPECT_EQ(w.host->effect(), nullptr);
    }
    EXPECT_STREQ(log.trail, "IC");
    EXPECT_EQ(log.liveInstances, 0u);
    EXPECT_EQ(log.violations, 0u) << log.firstViolation;
}

}   // namespace
