#include "tools/AudioFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>

namespace w6tools {

AudioFormat audioFormatFor(const std::string& path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto endsWith = [&lower](const std::string& tail) {
        return lower.size() > tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(".wav")) return AudioFormat::Wav;
    if (endsWith(".flac")) return AudioFormat::Flac;
    return AudioFormat::Unknown;
}

AudioFileWriter::~AudioFileWriter() {
    close();
}

bool AudioFileWriter::open(const std::string& path, AudioFormat format, int channels, int sampleRate) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format == AudioFormat::Flac ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_24) : (SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    if (format == AudioFormat::Unknown || sf_format_check(&info) == 0) {
        lastError = "this sample rate and channel count cannot be written in that format";
        return false;
    }
    SNDFILE* opened = sf_open(path.c_str(), SFM_WRITE, &info);
    if (opened == nullptr) {
        lastError = sf_strerror(nullptr);
        return false;
    }
    // Integer formats clip overs instead of wrapping them around.
    sf_command(opened, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    file = opened;
    channelCount = channels;
    return true;
}

bool AudioFileWriter::write(const std::vector<const float*>& channels, int32_t frames) {
    if (file == nullptr || frames <= 0) return file != nullptr;
    interleaved.resize(static_cast<size_t>(frames) * static_cast<size_t>(channelCount));
    for (int32_t i = 0; i < frames; i++) {
        for (int c = 0; c < channelCount; c++) {
            const float* source = static_cast<size_t>(c) < channels.size() ? channels[static_cast<size_t>(c)] : nullptr;
            interleaved[static_cast<size_t>(i) * static_cast<size_t>(channelCount) + static_cast<size_t>(c)] =
                source != nullptr ? source[i] : 0.0f;
        }
    }
    auto* handle = static_cast<SNDFILE*>(file);
    if (sf_writef_float(handle, interleaved.data(), frames) != frames) {
        lastError = sf_strerror(handle);
        return false;
    }
    return true;
}

bool AudioFileWriter::close() {
    if (file == nullptr) return true;
    const int result = sf_close(static_cast<SNDFILE*>(file));
    file = nullptr;
    if (result != 0) {
        lastError = sf_error_number(result);
        return false;
    }
    return true;
}

}   // namespace w6tools
