/*
 * Keeps a running peak and sum of squares per channel, so the result does not depend on how the
 * render is cut into blocks; RMS and text are worked out only when asked for.
 */
#include "tools/Levels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace w6tools {

double ChannelLevel::rms() const {
    return frames > 0 ? std::sqrt(sumOfSquares / static_cast<double>(frames)) : 0.0;
}

void LevelMeter::add(int channel, float* samples, int32_t frames) {
    if (channel < 0 || static_cast<size_t>(channel) >= levels.size() || samples == nullptr) return;
    ChannelLevel& level = levels[static_cast<size_t>(channel)];
    for (int32_t i = 0; i < frames; i++) {
        float x = samples[i];
        if (!std::isfinite(x)) {
            level.nonFinite++;
            // Zeroes the local copy too: one NaN in the sum would spoil the RMS for good. The
            // frame still counts, as a silent one.
            samples[i] = x = 0.0f;
        }
        const double v = x;
        level.peak = std::max(level.peak, std::fabs(v));
        level.sumOfSquares += v * v;
    }
    level.frames += frames;
}

std::string decibelText(double value) {
    // Negated so that NaN also lands here, not just 0 and below. A value of 0.5 gives "-6.0".
    if (!(value > 0.0)) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 20.0 * std::log10(value));
    return text;
}

std::string levelLine(int channel, const ChannelLevel& level) {
    char text[160];
    std::snprintf(text, sizeof text, "channel %d: peak %.4f (%s dBFS), RMS %.4f (%s dBFS)", channel + 1, level.peak,
                  decibelText(level.peak).c_str(), level.rms(), decibelText(level.rms()).c_str());
    std::string line = text;
    if (level.nonFinite > 0) {
        line += ", " + std::to_string(level.nonFinite) + " non-finite samples written as 0";
    }
    return line;
}

}   // namespace w6tools
