// `w6host render`: plays a MIDI file or a note list through a module, block by block as a
// host does, and writes the outputs to a WAV or FLAC file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/ModuleLoader.h"

namespace w6tools {

constexpr int kDefaultRenderRate = 48000;
constexpr int kDefaultRenderBlock = 256;
constexpr double kDefaultTailSeconds = 2.0;
constexpr int kMinRenderRate = 8000;
constexpr int kMaxRenderRate = 384000;
constexpr int kMaxRenderBlock = 65536;
constexpr double kMaxTailSeconds = 600.0;
// Longer renders are refused before they start unless --max-length allows them.
constexpr double kDefaultMaxLengthSeconds = 3600.0;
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
    std::vector<std::string> settings;    // --set PARAMETER=VALUE
    std::vector<std::string> configure;   // --configure KEY=VALUE
    double tail = kDefaultTailSeconds;
    double maxLength = kDefaultMaxLengthSeconds;
    double timeout = kDefaultModuleTimeoutSeconds;   // one step's, before the module counts as hung
};

// Runs the render into a temporary file beside the output, renamed into place when it is
// complete (an interrupt or a crash leaves nothing); prints what it wrote and the levels on
// stdout, errors as one line and warnings (silence, clipping) on stderr; answers the exit
// code.
int runRender(const RenderOptions& options);

// For a copy that plays its synth in a helper process: "the synth's helper crashed (SIGSEGV)"
// (or exited, hung, ended) when it failed since the instance was made, "" when it did not
// or the synth plays in the module's process. Waits up to a second for a block the helper has
// not answered yet. Used by render and by check.
std::string helperFault(vsthost::Host& host);

}   // namespace w6tools
