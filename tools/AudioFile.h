// The render's output through libsndfile: WAV (32-bit float) or FLAC (24-bit), chosen by
// the file name's extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace w6tools {

enum class AudioFormat { Unknown, Wav, Flac };

// By extension, case-insensitive: ".wav", ".flac".
AudioFormat audioFormatFor(const std::string& path);

class AudioFileWriter {
public:
    AudioFileWriter() = default;
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    bool open(const std::string& path, AudioFormat format, int channels, int sampleRate);
    // One block, one pointer per channel.
    bool write(const std::vector<const float*>& channels, int32_t frames);
    bool close();
    const std::string& error() const { return lastError; }

private:
    void* file = nullptr;   // SNDFILE*
    int channelCount = 0;
    std::vector<float> interleaved;
    std::string lastError;
};

}   // namespace w6tools
