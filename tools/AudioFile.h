// The render's output: WAV (32-bit float, written here with the 18-byte fmt chunk and the
// fact chunk that float WAV needs) or FLAC (24-bit, through libsndfile), chosen by the file
// name's extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace w6tools {

enum class AudioFormat { Unknown, Wav, Flac };

// By extension, case-insensitive: ".wav", ".flac".
AudioFormat audioFormatFor(const std::string& path);

// Bytes a WAV file of this many frames takes; the RIFF sizes hold at most 4 GiB.
uint64_t wavFileBytes(int64_t frames, int channels);
constexpr uint64_t kMaxWavBytes = 0xFFFFFFFFull;

class AudioFileWriter {
public:
    AudioFileWriter() = default;
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Writes into fd, a new empty file the writer then owns (it closes it).
    bool open(int fd, AudioFormat format, int channels, int sampleRate);
    // One block, one pointer per channel.
    bool write(const std::vector<const float*>& channels, int32_t frames);
    bool close();
    const std::string& error() const { return lastError; }

private:
    bool writeWavHeader();
    void* file = nullptr;   // SNDFILE* of a FLAC file
    int wavFd = -1;
    int channelCount = 0;
    int rate = 0;
    int64_t wavFrames = 0;
    std::vector<float> interleaved;
    std::string lastError;
};

}   // namespace w6tools
