/*
 * Plays a MIDI file or a note list through a module block by block, writes the sound as WAV or
 * FLAC and reports its levels. What can be judged from the arguments and events alone is checked
 * before the module is loaded; the rest waits until the module can answer for its outputs,
 * programs and parameters. Samples go to a temporary file that takes the target's name after the
 * module and the writer have both closed. While the module is loaded, stdout and stderr lead into
 * the plugin's pipe, so messages and the final report must wait until the streams are restored,
 * and the progress bar draws on toolStderr() instead.
 */
#include "tools/Render.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "hosting/W6_RemoteReport.h"
#include "tools/AudioFile.h"
#include "tools/ChildProcess.h"
#include "tools/ConfiguredCopy.h"
#include "tools/EventSchedule.h"
#include "tools/Levels.h"
#include "tools/MidiFile.h"
#include "tools/ModuleLoader.h"
#include "tools/NoteList.h"
#include "tools/ParameterSetting.h"
#include "tools/PluginOutput.h"
#include "tools/SafeFile.h"

namespace w6tools {

namespace fs = std::filesystem;

namespace {

// Beats per minute, used both for the tempo the host reports and for ppqPos in the render loop;
// the two must agree or tempo-synced plug-ins drift from the reported position.
constexpr double kHostTempo = 120.0;
constexpr int kMaxProgressWidth = 40;
constexpr int kMinProgressWidth = 5;
constexpr int kProgressText = 18;   // "rendering [" + "] 100%" and a spare column

// Prints on the real stderr and hands the code back for a one-line return. While a PluginOutput is
// active, restore it first, or the message lands in the pipe and comes out marked as the plugin's.
int fail(int code, const std::string& message) {
    std::fprintf(stderr, "w6host: %s\n", message.c_str());
    return code;
}

// Asks about toolStderr(), because stderr itself is a pipe during a render and has no width.
// Without a usable answer it takes a positive COLUMNS, then 80.
int terminalColumns() {
    winsize size{};
    if (ioctl(fileno(toolStderr()), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    return columns != nullptr && std::atoi(columns) > 0 ? std::atoi(columns) : 80;
}

// One line that fits the terminal, redrawn in place.
class ProgressBar {
public:
    // An 80-column terminal gives min(40, 62) = 40 columns of bar; with 20 columns only 2 would be
    // left, below the minimum, so the width becomes 0 and the percentage stands alone.
    ProgressBar(int64_t total, double seconds)
        : total(total), shown(isatty(fileno(toolStderr())) == 1 && seconds > kProgressMinSeconds) {
        width = std::min(kMaxProgressWidth, terminalColumns() - kProgressText);
        if (width < kMinProgressWidth) width = 0;   // room for the percentage alone
    }
    // Redraws only when the whole percentage changes, so small blocks do not flood the terminal.
    // The check of total also keeps the division from meeting zero.
    void update(int64_t done) {
        if (!shown || total <= 0) return;
        const int percent = static_cast<int>(done * 100 / total);
        if (percent == lastPercent) return;
        lastPercent = percent;
        if (width == 0) {
            std::fprintf(toolStderr(), "\r%3d%%", percent);
        } else {
            // At 37 percent of a 40-column bar, 14 marks are drawn and 26 spaces pad the rest. The
            // literal below must hold at least kMaxProgressWidth marks, or a full bar would come
            // out short.
            const int filled = percent * width / 100;
            std::fprintf(toolStderr(), "\rrendering [%.*s%*s] %3d%%", filled,
                         "########################################", width - filled, "", percent);
        }
        std::fflush(toolStderr());
    }
    // Blanks the line and returns to its start, so the next message does not run into the bar.
    // With a 40-column bar it clears 57 columns: 11 for the opening text, 40 for the bar, 6 for
    // the bracket, space and percentage.
    void finish() {
        if (shown) std::fprintf(toolStderr(), "\r%*s\r", width == 0 ? 4 : width + kProgressText - 1, "");
    }

private:
    int64_t total;
    bool shown;
    int width = 0;
    // Starts at -1 so that 0 percent counts as a change and is drawn.
    int lastPercent = -1;
};

// From ten million seconds on, and for NaN, which fails the comparison, the short exponent form is
// used: 1e300 gives "1e+300 s" instead of hundreds of digits cut off by the buffer.
std::string secondsText(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, seconds < 1e7 ? "%.1f s" : "%.3g s", seconds);
    return text;
}

// A temporary output beside the target, renamed over it once complete.
class PendingOutput {
public:
    // Covers the early returns of runRender: unless commit succeeded, the temporary file goes away
    // with the object.
    ~PendingOutput() { discard(); }
    // Returns the open descriptor, or a negative value with error filled. The object keeps the
    // path alone; the descriptor is the caller's to pass on. The temporary file lies in the
    // target's own folder because rename cannot cross file systems.
    int create(const std::string& output, std::string& error) {
        const fs::path target(output);
        // A bare "out.wav" has no parent path, so the current folder is named explicitly.
        const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
        const int fd = createTemporary(folder, target.filename().string(), "w6host", path, error);
        if (fd >= 0) setPendingFile(path);
        return fd;
    }
    // Replaces an existing target in one step. The error text is taken before discard, whose
    // unlink could overwrite errno.
    bool commit(const std::string& output, std::string& error) {
        if (std::rename(path.c_str(), output.c_str()) != 0) {
            error = std::strerror(errno);
            discard();
            return false;
        }
        clearPendingFile();
        path.clear();
        return true;
    }
    // Can be called repeatedly: the path is emptied the first time, and an empty path means there
    // is nothing to remove.
    void discard() {
        if (path.empty()) return;
        clearPendingFile();
        unlink(path.c_str());
        path.clear();
    }

private:
    std::string path;
};

}   // namespace

// Returns an empty string when there is no fault to tell, which includes modules that do not
// answer the vendor call with 1. Otherwise it words the first fault recorded, ready to follow the
// module's name in a message.
std::string helperFault(vsthost::Host& host) {
    W6_HelperReport report{};
    report.size = sizeof report;
    if (host.dispatch(effVendorSpecific, W6_VENDOR_HELPER_REPORT, 0, &report) != 1 || report.faults == 0) return {};
    std::string how;
    // The kind of fault decides how report.code is read: a signal number for signalled, an exit
    // status for exited; the other kinds do not use it.
    switch (static_cast<W6_RemoteFault>(report.first)) {
    case W6_RemoteFault::signalled:
        how = "crashed (" + signalName(report.code) + ")";
        break;
    case W6_RemoteFault::exited:
        how = "exited (status " + std::to_string(report.code) + ")";
        break;
    case W6_RemoteFault::hung:
        how = "hung (no answer in 1 s)";
        break;
    case W6_RemoteFault::setUp:
        how = "could not be started";
        break;
    default:
        how = "ended";
    }
    return "the synth's helper " + how;
}

// Returns the tool's exit code. Before the module is open, errors leave through fail; while it is
// open they must leave through refuse, which closes it and gives the streams back first.
int runRender(const RenderOptions& options) {
    std::vector<TimedEvent> events;
    std::string error;
    if (!options.midiFile.empty()) {
        MidiFileContent content;
        const MidiRead read = readMidiFile(options.midiFile, content, error);
        if (read != MidiRead::Ok) {
            return fail(read == MidiRead::Missing ? kExitMissingFile : kExitInputError,
                        options.midiFile + ": " + error);
        }
        if (content.events.empty()) {
            return fail(kExitInputError, options.midiFile + ": holds no channel messages (no notes to play)");
        }
        events = std::move(content.events);
    } else if (!parseNoteList(options.notes, events, error)) {
        return fail(kExitInputError, "--notes: " + error);
    }
    const AudioFormat format = audioFormatFor(options.output);
    if (format == AudioFormat::Unknown) {
        return fail(kExitBadArguments, "-o " + options.output + ": the output must end in .wav or .flac");
    }
    // Only the syntax is checked here; names and values are matched against the module's
    // parameters once it runs.
    std::vector<ParameterSetting> settings;
    for (const std::string& text : options.settings) {
        ParameterSetting setting;
        if (!parseParameterSetting(text, setting, error)) return fail(kExitBadArguments, error);
        settings.push_back(setting);
    }
    std::vector<ConfigurePair> configure;
    for (const std::string& text : options.configure) {
        ConfigurePair pair;
        if (!parseConfigurePair(text, pair, error)) return fail(kExitBadArguments, error);
        configure.push_back(pair);
    }
    // The length is known from the events alone: refuse a runaway file before any work.
    double lastSeconds = 0.0;
    for (const TimedEvent& e : events) lastSeconds = std::max(lastSeconds, e.seconds);
    const double length = lastSeconds + options.tail;
    // Written as a negated <= so that a NaN length is refused too. A last event at 2.5 s with a
    // tail of 3 s makes 5.5 s.
    if (!(length <= options.maxLength)) {
        return fail(kExitInputError, (options.midiFile.empty() ? std::string("--notes") : options.midiFile) +
                                         ": the render would last " + secondsText(length) + ", longer than " +
                                         secondsText(options.maxLength) + " (--max-length SECONDS allows more)");
    }

    // Declared before opened, so it is destroyed after the host that was loaded from its path.
    ConfiguredCopy configured;
    std::string module = options.module;
    // What is not a regular file is left to openModule, which names what it is.
    if (!configure.empty() && fs::is_regular_file(module)) {
        // From here module may name the copy, while options.module stays the path the user gave
        // and is the one to use in messages.
        if (!configured.make(module, configure, error)) return fail(kExitOutputError, error);
        module = configured.path();
    }

    vsthost::HostConfig config;
    config.sampleRate = static_cast<float>(options.rate);
    config.blockSize = options.block;
    config.time.sampleRate = options.rate;
    config.time.tempo = kHostTempo;
    config.time.timeSigNumerator = 4;
    config.time.timeSigDenominator = 4;
    config.time.flags = kVstTransportPlaying | kVstTempoValid | kVstPpqPosValid | kVstTimeSigValid;
    // A render to a file is offline: a plug-in may take as long as it needs for a block.
    config.answers[audioMasterGetCurrentProcessLevel] = 4;   // kVstProcessLevelOffline

    // The guard comes first so that loading is already timed, and pluginOutput last so that the
    // streams are given back before the guard ends.
    CrashGuard guard("w6host", "loading it", options.timeout);
    InterruptCleanup interrupts;
    PluginOutput pluginOutput;
    OpenedModule opened = openModule(module, config);
    if (opened.effect == nullptr) {
        pluginOutput.restore();
        // Relies on the message beginning with the path passed to openModule, and swaps the copy's
        // path for the one the user knows.
        if (!configured.path().empty()) opened.message.replace(0, module.size(), options.module);
        return fail(opened.code, opened.message);
    }
    vsthost::Host& host = *opened.host;
    AEffect* effect = opened.effect;
    bool resumed = false;
    // Closes the module while its output is still captured, so lines it prints on the way out stay
    // marked, and only then restores the streams and reports. The host must not be used after this
    // call.
    auto refuse = [&host, &pluginOutput, &resumed](int code, const std::string& message) {
        CrashGuard::step("closing it");
        if (resumed) {
            host.stopProcess();
            host.suspend();
        }
        host.close();
        pluginOutput.restore();
        return fail(code, message);
    };
    const std::string product = host.productString();
    // A helper that failed in set-up leaves the copy without its synth: told as the failure it is.
    if (const std::string fault = helperFault(host); !fault.empty()) {
        return refuse(kExitFailed, options.module + ": " + fault + " while loading it");
    }
    if (namesNoSynth(product)) {
        // Refusing first puts the message ahead of the notes and has the streams restored before
        // they are printed.
        const int code = refuse(kExitNoSynth, noSynthMessage(options.module, product));
        printConfigNotes(options.module);
        return code;
    }
    const int channels = effect->numOutputs;
    if (channels < 1 || effect->processReplacing == nullptr) {
        return refuse(kExitFailed, options.module + ": the module has no audio outputs to render");
    }
    EventSchedule schedule(events, options.rate);
    // Frames [0, length): a 5.00 s render holds 5 × rate frames. An event at the very end
    // (the last note-off with no tail) lies past the file and changes nothing in it.
    const int64_t total =
        std::max<int64_t>(1, schedule.lastFrame() + static_cast<int64_t>(std::llround(options.tail * options.rate)));
    // Checked here because the size depends on the module's channel count, and before any output
    // file is created.
    if (format == AudioFormat::Wav && wavFileBytes(total, channels) > kMaxWavBytes) {
        return refuse(kExitBadArguments, "-o " + options.output +
                                             ": the render would need more than the 4 GiB a WAV "
                                             "file holds: write .flac, or render less");
    }

    CrashGuard::step("setting it up");
    host.setSampleRate(static_cast<float>(options.rate));
    host.setBlockSize(options.block);
    host.open();
    // Resumed before the program is chosen, as hosts play: some synths list their programs
    // only once they run (fluidsynth-dssi reads its soundfont at the first resume).
    CrashGuard::step("resuming it");
    host.resume();
    host.startProcess();
    // From here on refuse must also stop and suspend the module before closing it.
    resumed = true;
    // A pair the synth refused is left out of the instance: the render would not be the one asked for.
    if (const auto refused = askRefusals(host, module, options.module, configure); !refused.empty())
        return refuse(kExitConfigureRefused, refusalReport(refused));
    CrashGuard::step("setting it up");
    if (options.program && (*options.program < 0 || *options.program >= effect->numPrograms)) {
        return refuse(kExitBadArguments, "--program " + std::to_string(*options.program) + ": " +
                                             (effect->numPrograms == 0 ? std::string("the module has no programs")
                                                                       : "give a program number 0.." +
                                                                             std::to_string(effect->numPrograms - 1)));
    }
    // Resolving may leave parameters changed, and a program chosen later can overwrite them, so
    // the values are kept and set again after the program.
    std::vector<std::pair<int32_t, float>> values;
    for (const ParameterSetting& setting : settings) {
        int32_t index = 0;
        float value = 0.0f;
        if (!resolveParameterSetting(host, setting, index, value, error)) return refuse(kExitBadArguments, error);
        values.push_back({index, value});
    }

    // Created after the checks that can refuse the request, so a wrong program or setting does not
    // touch the output folder. The writer is declared after it and so is destroyed before the
    // temporary file is removed.
    PendingOutput pending;
    const int fd = pending.create(options.output, error);
    if (fd < 0) return refuse(kExitOutputError, options.output + ": cannot write: " + error);
    AudioFileWriter writer;
    if (!writer.open(fd, format, channels, options.rate)) {
        return refuse(kExitOutputError, options.output + ": cannot write: " + writer.error());
    }

    // A program chosen for the start (--program, or a program change at time 0 before the
    // first note) is handed over after a first block, in a block of its own ahead of the
    // file, as a host that has been running since the resume would: a wrapped synth's very
    // first block does not always take it (fluidsynth-dssi then plays its first program).
    const std::vector<vsthost::MidiEvent> opening = schedule.takeOpeningProgram();
    if (options.program || !opening.empty()) {
        CrashGuard::step("selecting its program");
        host.process(options.block);
        // --program goes first and the opening program change after it, so with both given the
        // module receives the song's own last.
        if (options.program) host.setProgram(*options.program);
        if (!opening.empty()) host.sendMidi(opening);
    }
    // The values given win over the program's.
    for (const auto& [index, value] : values) host.setParameter(index, value);
    if (options.program || !opening.empty()) host.process(options.block);
    CrashGuard::step("rendering");
    LevelMeter meter(channels);
    ProgressBar progress(total, static_cast<double>(total) / options.rate);
    std::vector<const float*> blockChannels(static_cast<size_t>(channels));
    bool written = true;
    // The last block may be shorter: 100000 frames in blocks of 512 make 195 full blocks and one
    // of 160. A failed write ends the loop, but is reported only after the module is closed.
    for (int64_t position = 0; position < total && written; position += options.block) {
        const auto frames = static_cast<int32_t>(std::min<int64_t>(options.block, total - position));
        // Set before the block is processed, so a module that asks for the time gets the block's
        // first frame. At 48000 Hz, frame 96000 is 2 s in, which at 120 beats per minute is
        // quarter note 4.0.
        host.config.time.samplePos = static_cast<double>(position);
        host.config.time.ppqPos = static_cast<double>(position) / options.rate * kHostTempo / 60.0;
        const std::vector<vsthost::MidiEvent>& due = schedule.block(position, frames);
        if (!due.empty()) host.sendMidi(due);
        host.process(frames);
        for (int c = 0; c < channels; c++) {
            meter.add(c, host.output(c), frames);
            // Fetched anew after each process call, so the writer does not depend on the buffers
            // staying where they were.
            blockChannels[static_cast<size_t>(c)] = host.output(c);
        }
        written = writer.write(blockChannels, frames);
        progress.update(position + frames);
        // Restarts the timeout, which therefore limits a single block and not the whole render.
        CrashGuard::alive();
    }
    progress.finish();
    // The module plays on without its synth's helper: the silence it rendered is no result.
    CrashGuard::step("asking after its synth's helper");
    if (const std::string fault = helperFault(host); !fault.empty()) {
        // The early return drops pending, which removes the temporary file, so an existing target
        // stays as it was.
        return refuse(kExitFailed, options.module + ": " + fault + " while rendering; nothing was written");
    }

    CrashGuard::step("closing it");
    host.stopProcess();
    host.suspend();
    host.close();
    // Must come before the printf calls below, or the report would go into the plugin's pipe
    // instead of the tool's stdout.
    pluginOutput.restore();
    // After a failed write, close is skipped and the error shown is the write's. The rename
    // follows only a successful close, so an incomplete file does not replace the target.
    if (!written || !writer.close()) {
        return fail(kExitOutputError, options.output + ": cannot write: " + writer.error());
    }
    if (!pending.commit(options.output, error)) {
        return fail(kExitOutputError, options.output + ": cannot write: " + error);
    }
    std::printf("wrote %s: %d channel%s, %d Hz, %.2f s (%lld frames)\n", options.output.c_str(), channels,
                channels == 1 ? "" : "s", options.rate, static_cast<double>(total) / options.rate,
                static_cast<long long>(total));
    double peak = 0.0;
    for (int c = 0; c < channels; c++) {
        const ChannelLevel& level = meter.channels()[static_cast<size_t>(c)];
        std::printf("%s\n", levelLine(c, level).c_str());
        peak = std::max(peak, level.peak);
    }
    // Puts the report out before the warnings on stderr when both streams lead to the same place.
    std::fflush(stdout);
    if (peak == 0.0) {
        // A .cfg that picks one MIDI channel plays no note on the others.
        std::string filter;
        const int channel = readWrapperConfig(options.module).channel;
        std::set<int> noteChannels;
        for (const TimedEvent& e : events) {
            // A note-on with velocity 0 counts as a note-off in MIDI and is left out. Channels are
            // numbered from 1 to compare with the .cfg's: status 0x92 is channel 3.
            if ((e.status & 0xF0) == 0x90 && e.data2 > 0) noteChannels.insert((e.status & 0x0F) + 1);
        }
        // The channel is named as a possible cause only when none of the notes lie on it; a
        // channel of 0 means no single one was picked.
        if (channel != 0 && !noteChannels.empty() && noteChannels.count(channel) == 0) {
            std::string on;
            for (int c : noteChannels) on += (on.empty() ? "" : ", ") + std::to_string(c);
            filter = "its .cfg plays MIDI channel " + std::to_string(channel) + " only and the notes are on channel" +
                     (noteChannels.size() == 1 ? " " : "s ") + on +
                     (options.notes.empty() ? "" : " (--notes plays channel 1)") + "; or ";
        }
        std::fprintf(stderr,
                     "w6host: warning: the output is silent: %sthe synth may not play through the module (see w6wrap "
                     "list), may need a sample or soundfont (--configure load=FILE), or the notes lie outside its "
                     "range\n",
                     filter.c_str());
    } else if (peak > 1.0 && format == AudioFormat::Flac) {
        std::fprintf(stderr,
                     "w6host: warning: the output clips: peak +%s dBFS is over full scale, which FLAC (24-bit) cannot "
                     "hold; lower the synth's volume, or write .wav (32-bit float keeps it)\n",
                     decibelText(peak).c_str());
    }
    // A silent or clipping render still succeeds: the warnings do not change the exit code.
    return kExitOk;
}

}   // namespace w6tools
