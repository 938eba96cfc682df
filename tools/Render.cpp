#include "tools/Render.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/AudioFile.h"
#include "tools/EventSchedule.h"
#include "tools/Levels.h"
#include "tools/MidiFile.h"
#include "tools/ModuleLoader.h"
#include "tools/NoteList.h"

namespace w6tools {

namespace {

constexpr double kHostTempo = 120.0;
constexpr int kProgressWidth = 40;

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "w6host: %s\n", message.c_str());
    return code;
}

class ProgressBar {
public:
    ProgressBar(int64_t total, double seconds)
        : total(total), shown(isatty(STDERR_FILENO) == 1 && seconds > kProgressMinSeconds) {}
    void update(int64_t done) {
        if (!shown || total <= 0) return;
        const int percent = static_cast<int>(done * 100 / total);
        if (percent == lastPercent) return;
        lastPercent = percent;
        const int filled = percent * kProgressWidth / 100;
        std::fprintf(stderr, "\rrendering [%.*s%*s] %3d%%", filled, "########################################",
                     kProgressWidth - filled, "", percent);
        std::fflush(stderr);
    }
    void finish() {
        if (shown) std::fprintf(stderr, "\r%*s\r", kProgressWidth + 20, "");
    }

private:
    int64_t total;
    bool shown;
    int lastPercent = -1;
};

}   // namespace

bool parseParameterSetting(const std::string& text, std::pair<int, float>& setting, std::string& error) {
    const size_t equals = text.find('=');
    error = "--set " + text + ": expected INDEX=VALUE with VALUE from 0 to 1";
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
    const std::string indexText = text.substr(0, equals);
    const std::string valueText = text.substr(equals + 1);
    char* end = nullptr;
    const long index = std::strtol(indexText.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || index < 0 || index > 1000000) return false;
    const double value = std::strtod(valueText.c_str(), &end);
    if (end == nullptr || *end != '\0' || !(value >= 0.0 && value <= 1.0)) return false;
    setting = {static_cast<int>(index), static_cast<float>(value)};
    error.clear();
    return true;
}

int runRender(const RenderOptions& options) {
    std::vector<TimedEvent> events;
    std::string error;
    if (!options.midiFile.empty()) {
        MidiFileContent content;
        if (!readMidiFile(options.midiFile, content, error))
            return fail(kExitInputError, options.midiFile + ": " + error);
        if (content.events.empty()) {
            return fail(kExitInputError, options.midiFile + ": holds no channel messages (no notes to play)");
        }
        events = std::move(content.events);
    } else if (!parseNoteList(options.notes, events, error)) {
        return fail(kExitBadArguments, "--notes: " + error);
    }
    const AudioFormat format = audioFormatFor(options.output);
    if (format == AudioFormat::Unknown) {
        return fail(kExitBadArguments, "-o " + options.output + ": the output must end in .wav or .flac");
    }

    vsthost::HostConfig config;
    config.sampleRate = static_cast<float>(options.rate);
    config.blockSize = options.block;
    config.time.sampleRate = options.rate;
    config.time.tempo = kHostTempo;
    config.time.timeSigNumerator = 4;
    config.time.timeSigDenominator = 4;
    config.time.flags = kVstTransportPlaying | kVstTempoValid | kVstPpqPosValid | kVstTimeSigValid;

    CrashGuard guard("w6host", "loading it");
    StdoutToStderr quiet;
    OpenedModule opened = openModule(options.module, config);
    if (opened.effect == nullptr) return fail(opened.code, opened.message);
    vsthost::Host& host = *opened.host;
    AEffect* effect = opened.effect;

    auto counted = [](int count, const char* what) {
        return count == 0 ? std::string("no ") + what + "s"
                          : std::to_string(count) + " " + what + (count == 1 ? "" : "s") + " (0.." +
                                std::to_string(count - 1) + ")";
    };
    if (options.program && (*options.program < 0 || *options.program >= effect->numPrograms)) {
        const std::string has = counted(effect->numPrograms, "program");
        host.close();
        return fail(kExitBadArguments, "--program " + std::to_string(*options.program) + ": the module has " + has);
    }
    for (const auto& [index, value] : options.parameters) {
        if (index >= effect->numParams) {
            const std::string has = counted(effect->numParams, "parameter");
            host.close();
            return fail(kExitBadArguments, "--set " + std::to_string(index) + "=...: the module has " + has);
        }
    }
    const int channels = effect->numOutputs;
    if (channels < 1 || effect->processReplacing == nullptr) {
        host.close();
        return fail(kExitFailed, options.module + ": the module has no audio outputs to render");
    }

    EventSchedule schedule(events, options.rate);
    const int64_t total = schedule.lastFrame() + static_cast<int64_t>(std::llround(options.tail * options.rate)) + 1;
    AudioFileWriter writer;
    if (!writer.open(options.output, format, channels, options.rate)) {
        host.close();
        return fail(kExitOutputError, options.output + ": cannot write: " + writer.error());
    }

    CrashGuard::step("setting it up");
    host.setSampleRate(static_cast<float>(options.rate));
    host.setBlockSize(options.block);
    host.open();
    if (options.program) host.setProgram(*options.program);
    for (const auto& [index, value] : options.parameters) host.setParameter(index, value);
    host.resume();
    host.startProcess();

    CrashGuard::step("rendering");
    LevelMeter meter(channels);
    ProgressBar progress(total, static_cast<double>(total) / options.rate);
    std::vector<const float*> blockChannels(static_cast<size_t>(channels));
    bool written = true;
    for (int64_t position = 0; position < total && written; position += options.block) {
        const auto frames = static_cast<int32_t>(std::min<int64_t>(options.block, total - position));
        host.config.time.samplePos = static_cast<double>(position);
        host.config.time.ppqPos = static_cast<double>(position) / options.rate * kHostTempo / 60.0;
        const std::vector<vsthost::MidiEvent>& due = schedule.block(position, frames);
        if (!due.empty()) host.sendMidi(due);
        host.process(frames);
        for (int c = 0; c < channels; c++) {
            meter.add(c, host.output(c), frames);
            blockChannels[static_cast<size_t>(c)] = host.output(c);
        }
        written = writer.write(blockChannels, frames);
        progress.update(position + frames);
    }
    progress.finish();

    CrashGuard::step("closing it");
    host.stopProcess();
    host.suspend();
    host.close();
    if (!written || !writer.close()) {
        return fail(kExitOutputError, options.output + ": cannot write: " + writer.error());
    }
    quiet.restore();
    std::printf("wrote %s: %d channel%s, %d Hz, %.2f s (%lld frames)\n", options.output.c_str(), channels,
                channels == 1 ? "" : "s", options.rate, static_cast<double>(total) / options.rate,
                static_cast<long long>(total));
    for (int c = 0; c < channels; c++)
        std::printf("%s\n", levelLine(c, meter.channels()[static_cast<size_t>(c)]).c_str());
    std::fflush(stdout);
    return 0;
}

}   // namespace w6tools
