/*
 * Runs a list of checks against one VST module and prints a PASS, FAIL or SKIP line for each one
 * run or passed over. runCheck gives each check its own child process with a timeout, so a crash
 * or hang costs that check alone. In the child a Probe creates the instances, plays them and
 * writes "step" lines down a pipe-like descriptor, followed by one closing "fail", "skip" or
 * "pass" line. The parent reads that text back: the closing line gives the result, and without one
 * the last step tells where the child ended. The order of the list matters, because a load failure
 * or a hang while creating, before anything has passed, ends the pass or skips the rest.
 */
#include "tools/Check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <unistd.h>

#include "tools/ChildProcess.h"
#include "tools/ConfiguredCopy.h"
#include "tools/ModuleLoader.h"
#include "tools/Render.h"

namespace w6tools {

namespace {

// Written into every output before each block: a sample still holding it was not written.
constexpr float kStaleMark = 8.125e5f;
// The block size most checks both announce and render; checkLongBlock relies on it being smaller
// than kLongBlock.
constexpr int32_t kAnnouncedBlock = 256;
constexpr int32_t kLongBlock = 8192 + 1;
// These two set how long a block-size check plays: at least 16 blocks, and enough blocks for about
// 4096 frames when blocks are short.
constexpr int kRenderBlocks = 16;
constexpr int kMinRenderFrames = 4096;
constexpr int kThreadBlocks = 200;
// Taken from the Host so that Probe::text measures an answer against the very buffer the plug-in
// wrote into.
constexpr size_t kTextBuffer = vsthost::Host::kTextBufferBytes;
constexpr size_t kStructBuffer = 4096;
// Caps the walk over parameters in checkTextOpcodes as well as the walks over programs.
constexpr int32_t kMaxProgramsWalked = 4096;
// Tested after each read of up to 4096 bytes, so the text kept can run past this by less than one
// read.
constexpr size_t kMaxPluginOutput = 64 * 1024;
constexpr int kMaxPluginOutputLines = 20;
// runCheck compares the last step with this text to recognise a hang during creation, so both
// sides must use the one constant.
constexpr const char* kCreatingStep = "creating an instance";

// Everything one check does with its instances; the first problem ends the check.
class Probe {
public:
    explicit Probe(int fd) : fd(fd) {}

    // Progress, so that a crash can be told where it happened.
    void step(const std::string& what) { writeAll(fd, "step " + what + "\n"); }

    // Returns null when the module gives no effect, with the problem and the load code recorded. A
    // host can also come back while failed() is already true, when its helper reported a fault;
    // callers that go on are stopped by the failed() tests in render and block.
    std::unique_ptr<vsthost::Host> create(const std::string& path) {
        step(kCreatingStep);
        OpenedModule opened = openModule(path);
        if (opened.effect == nullptr) {
            loadCode = opened.code;
            fail(opened.message);
            return nullptr;
        }
        askHelper(*opened.host, kCreatingStep);
        return std::move(opened.host);
    }

    // A copy that plays its synth in a helper process plays on when the helper fails: the
    // failure is the check's.
    void askHelper(vsthost::Host& host, const std::string& what) {
        // With a problem already recorded there is nothing to add, so the helper is not asked
        // again.
        if (failed()) return;
        const std::string fault = helperFault(host);
        if (!fault.empty()) fail(fault + " while " + what);
    }

    // Only the first reason is kept, since later ones are often its consequences. The reason must
    // not be empty, because failed() is judged by this text, and must stay on one line, because
    // reportLine cuts at the newline.
    void fail(const std::string& why) {
        if (problem.empty()) problem = why;
    }
    // The check does not apply to this module.
    void skip(const std::string& why) { skipped = why; }
    // Notes gather into the single "pass" line, as in "no outputs; resvd2 is not 0". They are
    // shown only when the check neither fails nor skips.
    void note(const std::string& what) {
        if (!notes.empty()) notes += "; ";
        notes += what;
    }
    bool failed() const { return !problem.empty(); }

    // The rate, block size, open (unless the check opened it already) and resume of a host
    // that is about to play.
    void start(vsthost::Host& host, float rate = 44100.0f, int32_t block = kAnnouncedBlock, bool open = true) {
        step("setting up for playing");
        host.setSampleRate(rate);
        host.setBlockSize(block);
        // A caller that opened the instance itself passes open = false, so that the plug-in is not
        // opened a second time; its rate and block size then arrive after the open instead of
        // before.
        if (open) host.open();
        step("resuming");
        host.resume();
        host.startProcess();
    }
    // Undoes start in reverse order: processing stops before the suspend. The instance stays open,
    // and closeAll ends it.
    void stop(vsthost::Host& host) {
        step("suspending");
        host.stopProcess();
        host.suspend();
    }

    // Renders blocks of the given length, with a chord struck at frame 3 of the first one
    // and released halfway, and checks every sample the plug-in had to write.
    void render(vsthost::Host& host, int32_t frames, int blocks, bool chord = true) {
        // Each call counts its blocks from 0, so a check that calls render repeatedly strikes a
        // new chord each time. After a failure it returns without touching the host.
        for (int b = 0; b < blocks && !failed(); b++) {
            if (chord && b == 0) {
                // The offset must lie inside the block: a 1-frame block gives 0, a 2-frame block
                // 1, and anything from 4 frames up gives 3.
                const int32_t at = std::min<int32_t>(3, frames - 1);
                host.sendMidi({{at, 0x90, 60, 100}, {at, 0x90, 64, 100}, {at, 0x90, 67, 100}});
            }
            // With 16 blocks the notes end at the start of block 8, with 2 blocks at the start of
            // block 1, so the release is rendered too.
            if (chord && b == blocks / 2) {
                host.sendMidi({{0, 0x80, 60, 0}, {0, 0x80, 64, 0}, {0, 0x80, 67, 0}});
            }
            block(host, frames);
        }
    }

    // Marks the outputs, processes, then scans every frame of every output. The scan ends at the
    // first bad sample: the break leaves the frame loop and failed() ends the channel loop.
    void block(vsthost::Host& host, int32_t frames) {
        step("processing a block of " + std::to_string(frames) + " frames");
        host.fillOutputs(kStaleMark);
        host.process(frames);
        // Asked before the samples are scanned, so that a helper fault is reported as itself and
        // not as whatever it left in the outputs.
        askHelper(host, "processing a block of " + std::to_string(frames) + " frames");
        for (int32_t c = 0; c < host.outputCount() && !failed(); c++) {
            const float* out = host.output(c);
            for (int32_t i = 0; i < frames; i++) {
                // The mark is an ordinary finite number, so the isfinite test below would let it
                // through and it would become the peak. Exact comparison works because the value
                // is 812500, which a float holds without rounding.
                if (out[i] == kStaleMark) {
                    fail("output " + std::to_string(c + 1) + " frame " + std::to_string(i) + " of a " +
                         std::to_string(frames) + "-frame block was not written (stale buffer)");
                    break;
                }
                if (!std::isfinite(out[i])) {
                    fail("output " + std::to_string(c + 1) + " frame " + std::to_string(i) + " is " +
                         (std::isnan(out[i]) ? "NaN" : "infinite"));
                    break;
                }
                // Runs over all blocks, outputs and instances of the check, and takes in only
                // samples that passed both tests above.
                peak = std::max(peak, std::fabs(out[i]));
            }
        }
    }

    // A text opcode on a guarded buffer must leave a terminated text inside it.
    std::string text(vsthost::Host& host, int32_t opcode, int32_t index, const char* what, size_t limit) {
        step(std::string(what) + " index " + std::to_string(index));
        vsthost::Host::TextAnswer answer = host.text(opcode, index);
        // A text as long as the whole buffer means no terminator was found within it. The written
        // test keeps an opcode that wrote nothing from being blamed.
        if (answer.written > 0 && answer.text.size() >= kTextBuffer) {
            // Going over the VST limit while still terminated is only a note. The counter rises
            // just for such texts, so the first one is described and the others add no more notes.
            fail(std::string(what) + " index " + std::to_string(index) + " wrote an unterminated text");
        } else if (answer.text.size() > limit && longTexts++ == 0) {
            note(std::string(what) + " gives " + std::to_string(answer.text.size()) +
                 " characters, over the VST limit of " + std::to_string(limit));
        }
        return answer.text;
    }

    // Where step writes the report; the Probe does not close it.
    int fd;
    // When not 0, it replaces kExitFailed as the child's exit code, which is how runCheck learns
    // that the module could not be loaded or has no synth.
    int loadCode = 0;
    std::string problem;
    // Counts only if no problem was recorded, since the child reports a failure first.
    std::string skipped;
    std::string notes;
    float peak = 0.0f;
    int longTexts = 0;
};

// One entry of the list: the name is printed and returned by checkNames, and run is called in the
// child with a fresh Probe.
struct CheckCase {
    std::string name;
    std::function<void(Probe&, const std::string& path)> run;
};

// Three significant digits, so a peak of 0.123456 reads "peak 0.123".
std::string peakNote(float peak) {
    char text[48];
    std::snprintf(text, sizeof text, "peak %.3g", static_cast<double>(peak));
    return text;
}

// Asks the helper a last time before closing, which catches a fault that came after the last
// block. It closes one host; the object itself is freed by its owner.
void closeAll(Probe& probe, vsthost::Host& host) {
    probe.askHelper(host, "the check ran");
    probe.step("closing");
    host.close();
}

// -------------------------------------------------------------------------------------
// The checks

void checkRecord(Probe& p, const std::string& path) {
    auto host = p.create(path);
    // A helper that failed in set-up names the copy as one without a synth: a failure, not a
    // copy to configure.
    if (!host || p.failed()) return;
    AEffect* e = host->effect();
    p.step("asking its product string");
    const std::string product = host->productString();
    // Tested before the effect record, so that a copy without a synth is reported with its own
    // message and exit code, not by some oddity of its record.
    if (namesNoSynth(product)) {
        p.loadCode = kExitNoSynth;
        return p.fail(noSynthMessage(path, product));
    }
    if (e->dispatcher == nullptr) return p.fail("the effect has no dispatcher");
    if (e->processReplacing == nullptr) return p.fail("the effect has no processReplacing (VST 2.4 needs it)");
    // The entry itself is what rendering needs, so with processReplacing present an unset flag is
    // only noted.
    if ((e->flags & effFlagsCanReplacing) == 0) p.note("effFlagsCanReplacing is not set");
    // Later checks use these counts as loop bounds and as a vector size, where a negative number
    // has no meaning.
    if (e->numParams < 0 || e->numPrograms < 0 || e->numInputs < 0 || e->numOutputs < 0) {
        return p.fail("negative counts in the effect record");
    }
    if (e->numOutputs == 0) p.note("no outputs");
    if (e->resvd2 != 0) p.note("resvd2 is not 0");
    p.note(std::to_string(e->numParams) + " parameters, " + std::to_string(e->numPrograms) + " programs, " +
           std::to_string(e->numInputs) + " in, " + std::to_string(e->numOutputs) + " out");
    closeAll(p, *host);
}

// Neither instance is opened, resumed or played. The second is closed while the first still
// exists, so tearing one down must not disturb the other.
void checkCloseWithoutOpen(Probe& p, const std::string& path) {
    // Scanners create, query and close without ever opening; some create and abandon.
    auto first = p.create(path);
    if (!first) return;
    p.step("asking for the category before effOpen");
    first->dispatch(effGetPlugCategory);
    auto second = p.create(path);
    if (!second) return;
    p.step("closing an instance that was never opened");
    second->close();
    first->close();
}

void checkOpenClose(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    p.step("opening");
    host->open();
    closeAll(p, *host);
}

void checkOpenTwice(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    p.step("opening twice");
    host->open();
    host->open();
    // Passes open = false because both opens have happened; a third would blur what is being
    // tested. The render then shows whether the doubled set-up still plays.
    p.start(*host, 44100.0f, kAnnouncedBlock, false);
    p.render(*host, kAnnouncedBlock, 4);
    p.stop(*host);
    closeAll(p, *host);
}

// Sets up by hand instead of through start, which would resume the instance. The second suspend
// covers a plug-in that frees things in the first one.
void checkSuspendWithoutResume(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    host->setSampleRate(44100.0f);
    host->setBlockSize(kAnnouncedBlock);
    p.step("opening");
    host->open();
    p.step("suspending an instance that was never resumed");
    host->suspend();
    host->suspend();
    closeAll(p, *host);
}

// One open serves three rounds of resume, render and suspend, without the start and stop process
// calls that Probe::start and Probe::stop add. Every round strikes its chord anew, so buffers
// released by a suspend must be back after the next resume.
void checkCycles(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    p.step("opening");
    host->open();
    for (int cycle = 0; cycle < 3 && !p.failed(); cycle++) {
        host->setSampleRate(48000.0f);
        host->setBlockSize(kAnnouncedBlock);
        p.step("resume " + std::to_string(cycle + 1));
        host->resume();
        p.render(*host, kAnnouncedBlock, 8);
        host->suspend();
    }
    closeAll(p, *host);
}

void checkRecreate(Probe& p, const std::string& path) {
    // Hosts keep the module loaded and create a new instance after closing the last one.
    vsthost::Host keeper;
    p.step("loading the module once more to keep it mapped");
    // The keeper is declared outside the loop and so outlives the instances of both rounds. The
    // second round then meets a module that has already served and closed one instance.
    keeper.load(path);
    for (int round = 0; round < 2 && !p.failed(); round++) {
        // Each round's host is destroyed at the end of the loop body, so the first is gone before
        // the second is created.
        auto host = p.create(path);
        if (!host) return;
        p.start(*host);
        p.render(*host, kAnnouncedBlock, 8);
        p.stop(*host);
        closeAll(p, *host);
    }
}

void checkTwoInstances(Probe& p, const std::string& path) {
    auto a = p.create(path);
    auto b = p.create(path);
    if (!a || !b) return;
    p.start(*a);
    p.start(*b);
    // The two take turns, two blocks each, so state shared between instances by mistake has a
    // chance to show in the output.
    for (int i = 0; i < 4 && !p.failed(); i++) {
        p.render(*a, kAnnouncedBlock, 2);
        p.render(*b, kAnnouncedBlock, 2);
    }
    p.stop(*a);
    closeAll(p, *a);
    // The point of closing the first instance early: the second must still play after shared
    // tables or counters have been released by the other. No chord is struck here.
    p.render(*b, kAnnouncedBlock, 2, false);
    p.stop(*b);
    closeAll(p, *b);
}

void checkTextOpcodes(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    p.step("opening");
    host->open();
    AEffect* e = host->effect();
    p.text(*host, effGetEffectName, 0, "effGetEffectName", kVstMaxEffectNameLen);
    p.text(*host, effGetVendorString, 0, "effGetVendorString", kVstMaxVendorStrLen);
    p.text(*host, effGetProductString, 0, "effGetProductString", kVstMaxProductStrLen);
    p.text(*host, effGetProgramName, 0, "effGetProgramName", kVstMaxProgNameLen);
    // Describes one indexed opcode: its limit is the VST length for that text, and count is the
    // number of valid indices, 0 to count - 1.
    struct TextOpcode {
        int32_t opcode;
        const char* name;
        size_t limit;
        int32_t count;
    };
    const TextOpcode opcodes[] = {
        {effGetParamName, "effGetParamName", kVstMaxParamStrLen, e->numParams},
        {effGetParamLabel, "effGetParamLabel", kVstMaxParamStrLen, e->numParams},
        {effGetParamDisplay, "effGetParamDisplay", kVstMaxParamStrLen, e->numParams},
        {effGetProgramNameIndexed, "effGetProgramNameIndexed", kVstMaxProgNameLen, e->numPrograms},
    };
    for (const TextOpcode& op : opcodes) {
        // With 128 programs these are -1, 128, 129 and the two ends of int32_t. The answer to such
        // an index may be anything, even nothing, as long as it is terminated.
        const int32_t edges[] = {-1, op.count, op.count + 1, INT_MAX, INT_MIN};
        for (int32_t i = 0; i < std::min(op.count, kMaxProgramsWalked) && !p.failed(); i++) {
            p.text(*host, op.opcode, i, op.name, op.limit);
        }
        for (int32_t index : edges) {
            if (p.failed()) break;
            p.text(*host, op.opcode, index, op.name, op.limit);
        }
    }
    // The answers are not judged. Surviving the call is the test, and the step names the index if
    // the process ends in it.
    for (int32_t index : {-1, e->numParams, INT_MAX}) {
        p.step("effCanBeAutomated index " + std::to_string(index));
        host->dispatch(effCanBeAutomated, index);
        p.step("effGetParameterProperties index " + std::to_string(index));
        // A new zeroed buffer for each index, so no call sees what the one before wrote.
        std::vector<uint8_t> properties(kStructBuffer, 0);
        host->dispatch(effGetParameterProperties, index, 0, properties.data());
    }
    closeAll(p, *host);
}

void checkNullPointers(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    p.step("opening");
    host->open();
    // The value matters for effSetChunk, where it is the size: one entry claims 64 bytes while the
    // pointer is null, so a plug-in that checks only the size would read from nowhere.
    struct Call {
        int32_t opcode;
        const char* name;
        VstIntPtr value;
    };
    // Every opcode that takes a pointer, handed none. effEditOpen is left out: a null
    // window is a request to open an editor, which a check without a display cannot serve.
    const Call calls[] = {
        {effSetProgramName, "effSetProgramName", 0},
        {effGetProgramName, "effGetProgramName", 0},
        {effGetParamLabel, "effGetParamLabel", 0},
        {effGetParamDisplay, "effGetParamDisplay", 0},
        {effGetParamName, "effGetParamName", 0},
        {effEditGetRect, "effEditGetRect", 0},
        {effGetChunk, "effGetChunk", 0},
        {effSetChunk, "effSetChunk (size 0)", 0},
        {effSetChunk, "effSetChunk (size 64)", 64},
        {effProcessEvents, "effProcessEvents", 0},
        {effString2Parameter, "effString2Parameter", 0},
        {effGetProgramNameIndexed, "effGetProgramNameIndexed", 0},
        {effGetInputProperties, "effGetInputProperties", 0},
        {effGetOutputProperties, "effGetOutputProperties", 0},
        {effSetSpeakerArrangement, "effSetSpeakerArrangement", 0},
        {effGetEffectName, "effGetEffectName", 0},
        {effGetVendorString, "effGetVendorString", 0},
        {effGetProductString, "effGetProductString", 0},
        {effCanDo, "effCanDo", 0},
        {effGetParameterProperties, "effGetParameterProperties", 0},
        {effGetMidiProgramName, "effGetMidiProgramName", 0},
        {effGetCurrentMidiProgram, "effGetCurrentMidiProgram", 0},
        {effGetMidiProgramCategory, "effGetMidiProgramCategory", 0},
        {effGetMidiKeyName, "effGetMidiKeyName", 0},
        {effGetSpeakerArrangement, "effGetSpeakerArrangement", 0},
        {effShellGetNextPlugin, "effShellGetNextPlugin", 0},
    };
    // Answers are ignored, since returning at all is the pass. The step is written before the call
    // so that a crash carries the opcode's name.
    for (const Call& call : calls) {
        p.step(std::string(call.name) + " with a null pointer");
        host->dispatch(call.opcode, 0, call.value, nullptr);
    }
    p.start(*host, 44100.0f, kAnnouncedBlock, false);
    p.step("effProcessEvents with an empty list while resumed");
    vsthost::EventList empty;
    host->sendEvents(empty);
    p.step("effProcessEvents with null entries");
    vsthost::EventList holes;
    // Real events stand between the null entries, so the plug-in has to step over a hole and go on
    // to a note-on, a sysex and a note-off.
    holes.null().midi(0, 0x90, 60, 100).null().sysex(1).midi(5, 0x80, 60, 0);
    host->sendEvents(holes);
    // No chord, so what sounds can come only from the lists sent above.
    p.render(*host, kAnnouncedBlock, 4, false);
    p.stop(*host);
    closeAll(p, *host);
}

void checkOtherOpcodes(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    p.step("opening");
    host->open();
    // Editors start their toolkit on the first editor opcode, and toolkits end the process
    // without a display: ask an editor only where one could be shown.
    const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    // A plug-in that declares no editor is asked even without a display, as it has no toolkit to
    // start. One that declares an editor is asked only when DISPLAY or WAYLAND_DISPLAY is set.
    if ((host->effect()->flags & effFlagsHasEditor) == 0 || display) {
        p.step("effEditGetRect");
        // effEditGetRect takes the address of a pointer and may leave it null; the result is not
        // read.
        ERect* rect = nullptr;
        host->dispatch(effEditGetRect, 0, 0, &rect);
        p.step("effEditIdle and effEditClose without an open editor");
        host->dispatch(effEditIdle);
        host->dispatch(effEditClose);
    } else {
        p.note("editor opcodes skipped: no display");
    }
    for (int32_t opcode : {80, 81, 99, 1000, -1, INT_MAX, INT_MIN}) {
        p.step("unknown opcode " + std::to_string(opcode));
        host->dispatch(opcode, 0, 0, nullptr);
    }
    std::vector<uint8_t> buffer(kStructBuffer, 0);
    for (int32_t opcode : {effGetInputProperties, effGetOutputProperties}) {
        for (int32_t index : {-1, 0, 1, 2, 64, INT_MAX}) {
            p.step("pin properties opcode " + std::to_string(opcode) + " index " + std::to_string(index));
            // The one buffer is reused for every call, so it is cleared to keep an earlier answer
            // from showing through.
            std::fill(buffer.begin(), buffer.end(), 0);
            host->dispatch(opcode, index, 0, buffer.data());
        }
    }
    for (const char* what : {"receiveVstMidiEvent", "receiveVstEvents", "sendVstMidiEvent", "bypass", "", "x"}) {
        p.step(std::string("effCanDo \"") + what + "\"");
        host->canDo(what);
    }
    p.step("effGetTailSize, effGetVstVersion, effGetVu, effIdle");
    host->dispatch(effGetTailSize);
    host->dispatch(effGetVstVersion);
    host->dispatch(effGetVu);
    host->dispatch(effIdle);
    p.step("effSetBypass, effSetProcessPrecision, effSetPanLaw, effSetTotalSampleToProcess");
    // Value 0 selects single precision, which the render below uses. It is sent before start,
    // while the instance is not yet resumed.
    host->dispatch(effSetProcessPrecision, 0, 0);
    host->dispatch(effSetTotalSampleToProcess, 0, 4096);
    host->dispatch(effSetPanLaw, 0, 0, nullptr, 1.0f);
    p.start(*host, 44100.0f, kAnnouncedBlock, false);
    p.render(*host, kAnnouncedBlock, 4);
    p.stop(*host);
    closeAll(p, *host);
}

void checkProgramsOutOfRange(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    AEffect* e = host->effect();
    p.start(*host);
    for (int32_t program : {-1, e->numPrograms, e->numPrograms + 1, INT_MAX, INT_MIN}) {
        p.step("effSetProgram " + std::to_string(program));
        host->setProgram(program);
        const int32_t now = host->getProgram();
        // Clamping and ignoring are both accepted: with 128 programs, INT_MAX may leave any number
        // from 0 to 127. Without programs no number would be valid, so the answer is not judged.
        if (e->numPrograms > 0 && (now < 0 || now >= e->numPrograms)) {
            p.fail("effSetProgram " + std::to_string(program) + " left effGetProgram at " + std::to_string(now));
        }
    }
    // Plays after all the bad numbers, so a program pointer left astray can show up as a crash or
    // a bad sample.
    p.render(*host, kAnnouncedBlock, 4);
    p.stop(*host);
    closeAll(p, *host);
}

void checkParametersOutOfRange(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    AEffect* e = host->effect();
    p.start(*host);
    // What getParameter answers for an index outside the range is not judged; the calls only have
    // to return.
    for (int32_t index : {-1, e->numParams, e->numParams + 1, INT_MAX, INT_MIN}) {
        p.step("setParameter and getParameter index " + std::to_string(index));
        host->setParameter(index, 0.5f);
        host->getParameter(index);
    }
    // Hosts' automation overshoots and interpolates past the ends.
    for (float value : {-0.5f, 1.5f, 0.0f, 1.0f}) {
        p.step("every parameter set to " + std::to_string(value));
        for (int32_t i = 0; i < e->numParams; i++) host->setParameter(i, value);
        p.render(*host, kAnnouncedBlock, 2);
    }
    p.stop(*host);
    closeAll(p, *host);
}

void checkEveryProgram(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    AEffect* e = host->effect();
    p.start(*host);
    const int32_t count = std::min(e->numPrograms, kMaxProgramsWalked);
    // A negative or zero count skips the loop, and the final render still runs.
    for (int32_t i = 0; i < count && !p.failed(); i++) {
        p.step("effSetProgram " + std::to_string(i));
        host->setProgram(i);
        // Stricter than the out-of-range check: a valid number must be reported back exactly.
        if (host->getProgram() != i) {
            p.fail("effSetProgram " + std::to_string(i) + " gives effGetProgram " + std::to_string(host->getProgram()));
        }
        p.text(*host, effGetProgramName, 0, "effGetProgramName", kVstMaxProgNameLen);
        // Rendering after every change would take too long in a large bank, so every 64th program
        // gets two blocks: of 128 programs, numbers 0 and 64.
        if (i % 64 == 0) p.render(*host, kAnnouncedBlock, 2, false);
    }
    if (count < e->numPrograms)
        p.note("walked the first " + std::to_string(count) + " programs");
    else
        p.note(std::to_string(count) + " programs");
    p.render(*host, kAnnouncedBlock, 4);
    p.stop(*host);
    closeAll(p, *host);
}

void checkSampleRate(Probe& p, const std::string& path, int rate) {
    auto host = p.create(path);
    if (!host) return;
    p.start(*host, static_cast<float>(rate));
    // About a tenth of a second, but at least 16 blocks: 44100 Hz gives 4410 / 256 = 17 blocks,
    // 192000 Hz gives 75, and 8000 Hz would give 3 and is raised to 16.
    p.render(*host, kAnnouncedBlock, std::max(kRenderBlocks, rate / 10 / kAnnouncedBlock));
    p.stop(*host);
    closeAll(p, *host);
    // Added after closeAll, because a helper fault found there turns the check into a failure.
    if (!p.failed()) p.note(peakNote(p.peak));
}

void checkBlockSize(Probe& p, const std::string& path, int32_t frames) {
    auto host = p.create(path);
    if (!host) return;
    p.start(*host, 48000.0f, frames);
    // Short blocks are repeated until 4096 frames are reached: size 1 gives 4096 blocks, size 64
    // gives 64, and size 1024 would give 4 and is raised to 16. The size is a divisor and must not
    // be 0.
    p.render(*host, frames, std::max(kRenderBlocks, kMinRenderFrames / frames));
    p.stop(*host);
    closeAll(p, *host);
    if (!p.failed()) p.note(peakNote(p.peak));
}

// Announces 256 frames and then asks for 8193. The return to 256 afterwards can bring out damage
// that the long blocks did to internal buffers.
void checkLongBlock(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    p.start(*host, 48000.0f, kAnnouncedBlock);
    p.render(*host, kAnnouncedBlock, 2);
    p.render(*host, kLongBlock, 2);
    p.render(*host, kAnnouncedBlock, 2);
    p.stop(*host);
    closeAll(p, *host);
}

void checkParameterThread(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    AEffect* e = host->effect();
    p.start(*host);
    std::atomic<bool> done{false};
    p.step("rendering while a second thread writes parameters");
    // The plug-in's entries are called straight, not through the Host, whose buffers and
    // records belong to the rendering thread.
    std::thread writer([e, &done] {
        // Relaxed order is enough, as the flag only has to be seen at some point and carries no
        // other data; the join does the synchronising.
        for (uint32_t round = 0; !done.load(std::memory_order_relaxed); round++) {
            for (int32_t i = 0; i < e->numParams; i++) {
                // Steps through tenths from 0.0 to 1.0: round 2, parameter 3 gives 17 % 11 = 6, so
                // 0.6. The value changes from one round to the next, and unsigned arithmetic lets
                // the round counter wrap.
                e->setParameter(e, i, static_cast<float>((round * 7 + static_cast<uint32_t>(i)) % 11) / 10.0f);
                e->getParameter(e, i);
            }
            // Without parameters the loop has no work and would only hold a processor until the
            // render is done.
            if (e->numParams == 0) std::this_thread::yield();
        }
    });
    // 200 blocks in 20 calls of 10, each call with its own chord, so notes start and end while
    // parameters move.
    for (int b = 0; b < kThreadBlocks && !p.failed(); b += 10) p.render(*host, kAnnouncedBlock, 10);
    done = true;
    // Must come before stop and closeAll, since the writer calls into the effect that these
    // suspend and close. It also uses the local flag by reference, and destroying a thread that
    // was not joined ends the process.
    writer.join();
    p.stop(*host);
    closeAll(p, *host);
}

void checkChunk(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    AEffect* e = host->effect();
    p.start(*host);
    p.render(*host, kAnnouncedBlock, 2);
    if ((e->flags & effFlagsProgramChunks) == 0) {
        // Stopping and closing still follow, and a problem found there wins over the skip.
        p.skip("no effFlagsProgramChunks");
        p.stop(*host);
        closeAll(p, *host);
        return;
    }
    p.step("setting parameters");
    std::vector<float> saved(static_cast<size_t>(e->numParams));
    for (int32_t i = 0; i < e->numParams; i++) {
        // Spreads the values over 0 to 1 in eighths and gives neighbours different ones:
        // parameters 0 to 3 get 0, 0.625, 0.125 and 0.75. A chunk that mixes up adjacent
        // parameters is therefore noticed.
        host->setParameter(i, static_cast<float>((i * 5) % 9) / 8.0f);
    }
    p.render(*host, kAnnouncedBlock, 1, false);
    // Reads back what the plug-in made of the values, which may have been rounded to steps, and
    // does so after a block, for a plug-in that takes changes over while processing.
    for (int32_t i = 0; i < e->numParams; i++) saved[static_cast<size_t>(i)] = host->getParameter(i);
    p.step("effGetChunk");
    const std::vector<uint8_t> chunk = host->getChunk(0);
    if (chunk.empty()) {
        p.fail("effGetChunk answers nothing although effFlagsProgramChunks is set");
        return;
    }
    p.step("changing parameters");
    // Moves the parameters away from the saved state, 0.625 to 0.375 for example, so that a
    // restore which does nothing is found out below.
    for (int32_t i = 0; i < e->numParams; i++) host->setParameter(i, 1.0f - saved[static_cast<size_t>(i)]);
    p.render(*host, kAnnouncedBlock, 1, false);
    p.step("effSetChunk");
    // Only a note, because the parameters compared below decide whether the chunk was taken.
    if (host->setChunk(chunk, 0) == 0) p.note("effSetChunk answers 0");
    p.render(*host, kAnnouncedBlock, 1, false);
    for (int32_t i = 0; i < e->numParams && !p.failed(); i++) {
        const float now = host->getParameter(i);
        // Written as a negated <= so that a NaN, which compares false, counts as a difference. The
        // tolerance allows for rounding on the way through the chunk.
        if (!(std::fabs(now - saved[static_cast<size_t>(i)]) <= 1e-4f)) {
            p.fail("parameter " + std::to_string(i) + " was " + std::to_string(saved[static_cast<size_t>(i)]) +
                   ", is " + std::to_string(now) + " after the chunk came back");
        }
    }
    p.step("effGetChunk again");
    // Compared byte by byte, so saving the same state twice must give the same chunk, with nothing
    // in it that varies between calls.
    if (!p.failed() && host->getChunk(0) != chunk) p.fail("the chunk saved again differs from the one restored");
    p.step("effSetChunk with foreign bytes");
    // Comes last because foreign bytes may change the state in ways that would upset the
    // comparisons above. The answers are ignored; the render that follows must still give finite
    // samples.
    host->setChunk(std::vector<uint8_t>(64, 0xEE), 0);
    host->setChunk(std::vector<uint8_t>(3, 0x01), 0);
    p.render(*host, kAnnouncedBlock, 4);
    p.note(std::to_string(chunk.size()) + " bytes");
    p.stop(*host);
    closeAll(p, *host);
}

void checkDouble(Probe& p, const std::string& path) {
    auto host = p.create(path);
    if (!host) return;
    AEffect* e = host->effect();
    // Both are needed: the flag says the plug-in offers double precision, and the entry is what
    // gets called.
    if ((e->flags & effFlagsCanDoubleReplacing) == 0 || e->processDoubleReplacing == nullptr) {
        p.skip("no double precision");
        closeAll(p, *host);
        return;
    }
    // Value 1 selects double precision. It is sent before start, so the plug-in knows it when it
    // is resumed.
    host->dispatch(effSetProcessPrecision, 0, 1);
    p.start(*host);
    host->sendMidi({{0, 0x90, 60, 100}});
    for (int b = 0; b < 8 && !p.failed(); b++) {
        p.step("processDoubleReplacing");
        host->fillOutputs(kStaleMark);
        host->processDouble(kAnnouncedBlock);
        for (int32_t c = 0; c < host->outputCount() && !p.failed(); c++) {
            for (int32_t i = 0; i < kAnnouncedBlock; i++) {
                const double x = host->outputDouble(c)[i];
                // The mark has the same exact value as a float and as a double, so widening it
                // keeps the comparison valid.
                if (x == static_cast<double>(kStaleMark) || !std::isfinite(x)) {
                    p.fail("double output " + std::to_string(c + 1) + " frame " + std::to_string(i) +
                           " not written or not finite");
                    break;
                }
            }
        }
    }
    p.stop(*host);
    closeAll(p, *host);
}

// Builds the list anew on each call, and both checkNames and runCheck use it, so names and order
// agree. The record check stays first because it is the one that tells a module without a synth
// apart.
std::vector<CheckCase> allChecks() {
    std::vector<CheckCase> checks = {
        {"load and effect record", checkRecord},
        {"create and close without open", checkCloseWithoutOpen},
        {"open and close", checkOpenClose},
        {"open twice", checkOpenTwice},
        {"suspend without resume", checkSuspendWithoutResume},
        {"resume and suspend cycles", checkCycles},
        {"create again after close", checkRecreate},
        {"two instances at once", checkTwoInstances},
        {"text opcodes with edge indices", checkTextOpcodes},
        {"opcodes with null pointers", checkNullPointers},
        {"editor, pin, unknown and other opcodes", checkOtherOpcodes},
        {"programs out of range", checkProgramsOutOfRange},
        {"parameters out of range", checkParametersOutOfRange},
        {"every program", checkEveryProgram},
    };
    // The rate is captured by value, since the loop variable is gone by the time the check runs.
    for (int rate : kCheckSampleRates) {
        checks.push_back({"sample rate " + std::to_string(rate) + " Hz",
                          [rate](Probe& p, const std::string& path) { checkSampleRate(p, path, rate); }});
    }
    for (int frames : kCheckBlockSizes) {
        checks.push_back({"block size " + std::to_string(frames),
                          [frames](Probe& p, const std::string& path) { checkBlockSize(p, path, frames); }});
    }
    checks.push_back({"block longer than announced", checkLongBlock});
    checks.push_back({"parameters from a second thread while blocks run", checkParameterThread});
    checks.push_back({"state chunk round trip", checkChunk});
    checks.push_back({"double precision", checkDouble});
    return checks;
}

// The last "step" line of a child's report, for a crash message.
std::string lastStep(const std::string& output) {
    // Keeps overwriting the result, so the last match stays: "step opening" followed by "step
    // resuming" gives "resuming". A final line without a newline counts too, as a child that dies
    // may leave one.
    std::string step;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (output.compare(start, 5, "step ") == 0) step = output.substr(start + 5, end - start - 5);
        start = end + 1;
    }
    return step;
}

std::string reportLine(const std::string& output, const char* key) {
    // The leading newline ties the key to the start of a line, and one is put before the output so
    // that its first line can match as well. From "step closing\npass peak 0.5\n" the key "pass"
    // gives "peak 0.5". An empty result means either no such line or a line without text.
    const std::string marker = std::string("\n") + key + " ";
    const std::string text = "\n" + output;
    size_t at = text.rfind(marker);
    if (at == std::string::npos) return {};
    size_t end = text.find('\n', at + 1);
    return text.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

}   // namespace

std::vector<std::string> checkNames() {
    std::vector<std::string> names;
    for (const CheckCase& c : allChecks()) names.push_back(c.name);
    return names;
}

namespace {

// What a plug-in printed during one check, shown apart from the check lines.
void showPluginOutput(int fd, const std::string& check) {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        // pread takes its own offset, so reading starts at the beginning although the plug-in's
        // writes moved the file position. End of file and a read error both end the loop.
        const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
        if (text.size() > kMaxPluginOutput) break;
    }
    if (text.empty()) return;
    std::fprintf(stderr, "      the plug-in printed during \"%s\":\n", check.c_str());
    size_t start = 0;
    int lines = 0;
    while (start < text.size() && lines < kMaxPluginOutputLines) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // The length is passed because the line is a slice of the text and has no terminator of
        // its own.
        std::fprintf(stderr, "      | %.*s\n", static_cast<int>(end - start), text.data() + start);
        start = end + 1;
        lines++;
    }
    if (start < text.size()) std::fprintf(stderr, "      | ...\n");
}

}   // namespace

// Returns the load failure's code if there was one, otherwise kExitFailed if any check failed and
// kExitOk if none did. Skipped checks do not count against the module.
int runCheck(const CheckOptions& options) {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    int loadFailure = 0;
    std::string notRun;   // why the remaining checks are not run
    // A steady clock, so that setting the system time during the pass neither shortens nor
    // stretches the limit.
    const auto started = std::chrono::steady_clock::now();
    char limitText[96];
    std::snprintf(limitText, sizeof limitText, "the pass reached its limit of %g s (--limit SECONDS allows more)",
                  options.limitSeconds);
    // What the module ignored in its .cfg comes first: a check cannot tell it.
    printConfigNotes(options.module);
    for (const CheckCase& check : allChecks()) {
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Once set, the reason holds for the rest of the list: each remaining check still gets a
        // SKIP line, but no child is started.
        if (notRun.empty() && spent >= options.limitSeconds) notRun = limitText;
        if (!notRun.empty()) {
            std::printf("SKIP  %s (not run: %s)\n", check.name.c_str(), notRun.c_str());
            skipped++;
            continue;
        }
        // Tells which of the two times ends the child. With a limit of 60 s, 55 s spent and a
        // timeout of 10 s, the child gets 5 s and this is true, so the message names the limit and
        // the rest is skipped.
        const bool cutByLimit = options.limitSeconds - spent < options.timeoutSeconds;
        const double timeout = std::min(options.timeoutSeconds, options.limitSeconds - spent);
        // The plug-in's own streams go to a file of their own, shown after the check's line.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/w6host-check-XXXXXX";
        const int streams = mkstemp(pattern.data());
        // The name goes at once while the descriptor stays usable, so nothing is left behind in
        // the directory however the pass ends.
        if (streams >= 0) unlink(pattern.c_str());
        ChildResult result = runInChild(
            [&check, &options, streams](int fd) {
                // Without a file the child keeps the streams it was given, and the plug-in's
                // output appears among the check lines.
                if (streams >= 0) {
                    dup2(streams, STDOUT_FILENO);
                    dup2(streams, STDERR_FILENO);
                }
                Probe probe(fd);
                check.run(probe, options.module);
                if (probe.failed()) {
                    // Asked before skipped, so a check that both skipped and failed is reported as
                    // failed.
                    writeAll(fd, "fail " + probe.problem + "\n");
                    return probe.loadCode != 0 ? probe.loadCode : static_cast<int>(kExitFailed);
                }
                if (!probe.skipped.empty()) {
                    writeAll(fd, "skip " + probe.skipped + "\n");
                    return static_cast<int>(kExitOk);
                }
                writeAll(fd, "pass " + probe.notes + "\n");
                return static_cast<int>(kExitOk);
            },
            timeout);

        std::string line;
        // A skip exits with the same code as a pass, so only its report line tells them apart, and
        // its reason must not be empty.
        if (result.succeeded() && !reportLine(result.output, "skip").empty()) {
            line = "SKIP  " + check.name + " (" + reportLine(result.output, "skip") + ")";
            skipped++;
        } else if (result.succeeded()) {
            const std::string notes = reportLine(result.output, "pass");
            line = "PASS  " + check.name + (notes.empty() ? "" : " (" + notes + ")");
            passed++;
        } else {
            std::string why = reportLine(result.output, "fail");
            const bool timedOut = result.ending == ChildResult::Ending::TimedOut;
            // No "fail" line means the child crashed, timed out or exited early, so the reason is
            // put together from how it ended and its last step, as in "timed out after 10 s while
            // resuming".
            if (why.empty()) {
                const std::string step = lastStep(result.output);
                char seconds[64];
                std::snprintf(seconds, sizeof seconds,
                              cutByLimit ? "the pass reached its limit of %g s" : "timed out after %g s",
                              cutByLimit ? options.limitSeconds : options.timeoutSeconds);
                why = timedOut ? seconds : result.describe();
                if (result.ending == ChildResult::Ending::Exited) why = "ended without a report (" + why + ")";
                if (!step.empty()) why += " while " + step;
                // Every check starts by making an instance: one that never comes in the first
                // check would cost every other check its timeout too.
                if (timedOut && step == kCreatingStep && passed == 0) {
                    notRun = "the module hung while creating an instance in the first check";
                }
            }
            // Comes after the hang test and replaces its reason, because a child cut short by the
            // limit had less than its full timeout to finish.
            if (timedOut && cutByLimit) notRun = limitText;
            line = "FAIL  " + check.name + ": " + why;
            failed++;
            // Relies on the load errors having consecutive codes from kExitMissingFile to
            // kExitBadMagic; kExitNoSynth is tested on its own. Once a check has passed, the
            // module is known to load, and such a code is an ordinary failure.
            const bool cannotLoad = result.code >= kExitMissingFile && result.code <= kExitBadMagic;
            if (result.ending == ChildResult::Ending::Exited && (cannotLoad || result.code == kExitNoSynth) &&
                passed == 0) {
                loadFailure = result.code;
            }
        }
        std::printf("%s\n", line.c_str());
        // Pushes the line out before showPluginOutput writes to stderr, so the two appear in
        // order.
        std::fflush(stdout);
        if (streams >= 0) {
            showPluginOutput(streams, check.name);
            // The file has no name any more, so closing the descriptor lets the system free it.
            close(streams);
        }
        // Unlike the time limit, this leaves the remaining checks without a line, and they are not
        // in the skipped count.
        if (loadFailure != 0) break;   // nothing else can run without an instance
    }
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    std::fflush(stdout);
    if (loadFailure != 0) return loadFailure;
    return failed == 0 ? kExitOk : kExitFailed;
}

}   // namespace w6tools
