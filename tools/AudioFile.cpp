/*
 * Turns blocks of per-channel float samples into an audio file. A caller picks the format with
 * audioFormatFor, hands a descriptor to open, calls write once per block and ends with close. WAV
 * bytes are laid out here and written at computed offsets with pwrite, while FLAC goes through a
 * libsndfile handle; whichever of wavFd and file is set tells write and close which path to take.
 * A WAV header goes out twice, first with zero frames and again in close, when wavFrames holds the
 * final count. Failures return false and usually leave their reason in lastError.
 */
#include "tools/AudioFile.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace w6tools {

// The samples are written as the machine holds them.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WAV data is little-endian");

namespace {

constexpr uint16_t kWaveFormatIeeeFloat = 3;
constexpr uint32_t kFloatBytes = 4;
// RIFF header 12, fmt chunk 8 + 18, fact chunk 8 + 4, data chunk header 8.
constexpr uint32_t kWavHeaderBytes = 12 + 26 + 12 + 8;

// Stores the low 16 bits, low byte first, and moves the caller's pointer past them. put32 builds
// on it: 0x12345678 comes out as 78 56 34 12.
void put16(uint8_t*& at, uint32_t value) {
    *at++ = static_cast<uint8_t>(value);
    *at++ = static_cast<uint8_t>(value >> 8);
}
void put32(uint8_t*& at, uint32_t value) {
    put16(at, value & 0xFFFF);
    put16(at, value >> 16);
}
// Copies exactly four characters without the terminating null, so a tag must be four long; "fmt "
// needs its trailing space.
void putTag(uint8_t*& at, const char* tag) {
    std::memcpy(at, tag, 4);
    at += 4;
}

// pwrite may write less than asked or be interrupted by a signal, so this repeats from where the
// last call ended until nothing is left. The descriptor's own position is not used, which lets the
// header be rewritten after the samples.
bool writeAt(int fd, const void* data, size_t size, off_t offset) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}   // namespace

AudioFormat audioFormatFor(const std::string& path) {
    std::string lower = path;
    // tolower is undefined for negative values, hence the unsigned char for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto endsWith = [&lower](const std::string& tail) {
        // Strictly longer than the extension: "Take.WAV" is Wav, but a bare ".wav" is Unknown.
        return lower.size() > tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(".wav")) return AudioFormat::Wav;
    if (endsWith(".flac")) return AudioFormat::Flac;
    return AudioFormat::Unknown;
}

// Negative frame counts count as zero. Two channels and 100 frames give 58 + 100 * 2 * 4 = 858
// bytes; with the frames written so far, the result is also the offset of the next block.
uint64_t wavFileBytes(int64_t frames, int channels) {
    return kWavHeaderBytes +
           static_cast<uint64_t>(std::max<int64_t>(frames, 0)) * static_cast<uint64_t>(channels) * kFloatBytes;
}

// The result of close is lost here, so a caller that must know whether the file is complete has to
// call close itself.
AudioFileWriter::~AudioFileWriter() {
    close();
}

bool AudioFileWriter::open(int fd, AudioFormat format, int channels, int sampleRate) {
    channelCount = channels;
    rate = sampleRate;
    if (format == AudioFormat::Wav) {
        wavFd = fd;
        wavFrames = 0;
        // The sizes are written again when the file is closed.
        return writeWavHeader();
    }
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    // libsndfile refuses some rates and channel counts for FLAC. The descriptor already belongs to
    // the writer at this point, so it is closed before returning.
    if (format != AudioFormat::Flac || sf_format_check(&info) == 0) {
        lastError = "this sample rate and channel count cannot be written in that format";
        ::close(fd);
        return false;
    }
    SNDFILE* opened = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (opened == nullptr) {
        lastError = sf_strerror(nullptr);
        return false;
    }
    // Integer formats clip overs instead of wrapping them around.
    sf_command(opened, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    file = opened;
    return true;
}

bool AudioFileWriter::writeWavHeader() {
    uint8_t header[kWavHeaderBytes];
    uint8_t* at = header;
    const uint64_t dataBytes = static_cast<uint64_t>(wavFrames) * static_cast<uint64_t>(channelCount) * kFloatBytes;
    if (dataBytes + kWavHeaderBytes > kMaxWavBytes) {
        lastError = "a WAV file holds at most 4 GiB: write FLAC or render less";
        return false;
    }
    putTag(at, "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes, so an empty file says 50.
    put32(at, static_cast<uint32_t>(kWavHeaderBytes - 8 + dataBytes));
    putTag(at, "WAVE");
    putTag(at, "fmt ");
    put32(at, 18);
    put16(at, kWaveFormatIeeeFloat);
    put16(at, static_cast<uint32_t>(channelCount));
    put32(at, static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per frame: stereo at 48000 Hz gives 384000 and 8.
    put32(at, static_cast<uint32_t>(rate) * static_cast<uint32_t>(channelCount) * kFloatBytes);
    put16(at, static_cast<uint32_t>(channelCount) * kFloatBytes);
    put16(at, kFloatBytes * 8);
    put16(at, 0);   // no extension bytes follow: what non-PCM fmt chunks must say
    putTag(at, "fact");
    put32(at, 4);
    put32(at, static_cast<uint32_t>(wavFrames));
    putTag(at, "data");
    put32(at, static_cast<uint32_t>(dataBytes));
    if (!writeAt(wavFd, header, sizeof header, 0)) {
        lastError = std::strerror(errno);
        return false;
    }
    return true;
}

bool AudioFileWriter::write(const std::vector<const float*>& channels, int32_t frames) {
    // An empty block succeeds on an open writer without writing; on a closed writer the answer is
    // false.
    if ((file == nullptr && wavFd < 0) || frames <= 0) return file != nullptr || wavFd >= 0;
    interleaved.resize(static_cast<size_t>(frames) * static_cast<size_t>(channelCount));
    for (int32_t i = 0; i < frames; i++) {
        for (int c = 0; c < channelCount; c++) {
            // Channels that are missing from the list or null become silence, so the file keeps
            // the channel count given to open. Two channels are stored as L0 R0 L1 R1.
            const float* source = static_cast<size_t>(c) < channels.size() ? channels[static_cast<size_t>(c)] : nullptr;
            interleaved[static_cast<size_t>(i) * static_cast<size_t>(channelCount) + static_cast<size_t>(c)] =
                source != nullptr ? source[i] : 0.0f;
        }
    }
    if (wavFd >= 0) {
        const uint64_t offset = wavFileBytes(wavFrames, channelCount);
        // Checked before writing, so the sizes close puts in the header still fit in 32 bits.
        if (wavFileBytes(wavFrames + frames, channelCount) > kMaxWavBytes) {
            lastError = "a WAV file holds at most 4 GiB: write FLAC or render less";
            return false;
        }
        if (!writeAt(wavFd, interleaved.data(), interleaved.size() * sizeof(float), static_cast<off_t>(offset))) {
            lastError = std::strerror(errno);
            return false;
        }
        // Counted only after the whole block is written; after a failure the header covers just
        // the complete blocks before it.
        wavFrames += frames;
        return true;
    }
    auto* handle = static_cast<SNDFILE*>(file);
    // The count is in frames, not single samples, so a short write shows as a smaller number.
    if (sf_writef_float(handle, interleaved.data(), frames) != frames) {
        lastError = sf_strerror(handle);
        return false;
    }
    return true;
}

bool AudioFileWriter::close() {
    if (wavFd >= 0) {
        const bool ok = writeWavHeader();
        // The descriptor is closed even if the header failed, and then forgotten, so a second
        // close, such as the destructor's, does nothing. The header's error is kept over one from
        // closing.
        const bool closed = ::close(wavFd) == 0;
        wavFd = -1;
        if (ok && !closed) lastError = std::strerror(errno);
        return ok && closed;
    }
    if (file == nullptr) return true;
    const int result = sf_close(static_cast<SNDFILE*>(file));
    file = nullptr;
    if (result != 0) {
        // The handle is gone after sf_close, so the message comes from the returned number.
        lastError = sf_error_number(result);
        return false;
    }
    return true;
}

}   // namespace w6tools
