// `w6host render`: plays a MIDI file or a note list through a module, block by block as a
// host does, and writes the outputs to a WAV or FLAC file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace w6tools {

constexpr int kDefaultRenderRate = 48000;
constexpr int kDefaultRenderBlock = 256;
constexpr double kDefaultTailSeconds = 2.0;
constexpr int kMinRenderRate = 8000;
constexpr int kMaxRenderRate = 384000;
constexpr int kMaxRenderBlock = 65536;
constexpr double kMaxTailSeconds = 600.0;
// A progress bar only pays off for renders longer than this.
constexpr double kProgressMinSeconds = 5.0;

struct RenderOptions {
    std::string module;
    std::string midiFile;   // one of midiFile and notes
    std::string notes;
    std::string output;
    int rate = kDefaultRenderRate;
    int block = kDefaultRenderBlock;
    std::optional<int> program;
    std::vector<std::pair<int, float>> parameters;   // index, normalised value
    double tail = kDefaultTailSeconds;
};

// Parses one --set argument "INDEX=VALUE" (VALUE normalised 0..1).
bool parseParameterSetting(const std::string& text, std::pair<int, float>& setting, std::string& error);

// Runs the render and prints what it wrote and the levels on stdout, errors as one line on
// stderr; answers the exit code.
int runRender(const RenderOptions& options);

}   // namespace w6tools
