// Peak and RMS level per channel of a render, counted as the blocks arrive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace w6tools {

struct ChannelLevel {
    double peak = 0.0;
    double sumOfSquares = 0.0;
    int64_t frames = 0;
    int64_t nonFinite = 0;   // NaN or infinite samples (written to the file as 0)
    double rms() const;
};

class LevelMeter {
public:
    explicit LevelMeter(int channels) : levels(static_cast<size_t>(channels)) {}
    // Counts one block of one channel and replaces non-finite samples by 0 in place.
    void add(int channel, float* samples, int32_t frames);
    const std::vector<ChannelLevel>& channels() const { return levels; }

private:
    std::vector<ChannelLevel> levels;
};

// 20·log10(value), or -inf for 0, printed as "-inf".
std::string decibelText(double value);
// "channel 1: peak 0.5012 (-6.0 dBFS), RMS 0.1000 (-20.0 dBFS)"
std::string levelLine(int channel, const ChannelLevel& level);

}   // namespace w6tools
