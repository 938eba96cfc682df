/*
 * Applies sample arithmetic in place through raw float pointers, on one channel or on a left/right
 * pair. The block forms fix the count at W6_BUFFER_BLOCK and forward to the counted forms, where
 * the work is done. Counted stereo copies go through the mono copy, while stereo clear, add and
 * scale run their own loop over both channels. Pointers are used unchecked, so both channels must
 * be set before a call with a positive count.
 */
#include "support/W6_Buffer.h"

#include <cstring>

void W6_CopySamples(float* dst, const float* src, int32_t n) {
    if (n <= 0) return;   // a negative count must not become a huge memcpy
    // n is positive here, so the unsigned conversion keeps its value; 16 samples give 64 bytes.
    std::memcpy(dst, src, sizeof(float) * uint32_t(n));
}
void W6_ClearSamples(float* dst, int32_t n) {
    for (int32_t i = 0; i < n; ++i) dst[i] = 0.0f;
}
// Sums are not clamped: 0.75 plus 0.5 stores 1.25.
void W6_AddSamples(float* dst, const float* src, int32_t n) {
    for (int32_t i = 0; i < n; ++i) dst[i] += src[i];
}
void W6_ScaleSamples(float* dst, float gain, int32_t n) {
    for (int32_t i = 0; i < n; ++i) dst[i] *= gain;
}
void W6_CopyBlock(float* dst, const float* src) {
    W6_CopySamples(dst, src, W6_BUFFER_BLOCK);
}
void W6_ClearBlock(float* dst) {
    W6_ClearSamples(dst, W6_BUFFER_BLOCK);
}
void W6_AddBlock(float* dst, const float* src) {
    W6_AddSamples(dst, src, W6_BUFFER_BLOCK);
}
void W6_ScaleBlock(float* dst, float gain) {
    W6_ScaleSamples(dst, gain, W6_BUFFER_BLOCK);
}

// The left channel is finished before right is read, so a source with the same two arrays
// exchanged would end with both channels equal.
void W6_StereoBuffer::copy(const W6_StereoBuffer& source, int32_t n) {
    W6_CopySamples(left, source.left, n);
    W6_CopySamples(right, source.right, n);
}
void W6_StereoBuffer::clear(int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        left[i] = 0.0f;
        right[i] = 0.0f;
    }
}
void W6_StereoBuffer::add(const W6_StereoBuffer& source, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        left[i] += source.left[i];
        right[i] += source.right[i];
    }
}
void W6_StereoBuffer::scale(float gain, int32_t n) {
    scale(gain, gain, n);
}
void W6_StereoBuffer::scale(float leftGain, float rightGain, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        left[i] *= leftGain;
        right[i] *= rightGain;
    }
}
void W6_StereoBuffer::copyFromMono(const W6_MonoBuffer& source, int32_t n) {
    copyFromMono(source.data, n);
}
// The source is read a second time after left has been written, so it must not share memory with
// left.
void W6_StereoBuffer::copyFromMono(const float* source, int32_t n) {
    W6_CopySamples(left, source, n);
    W6_CopySamples(right, source, n);
}
void W6_StereoBuffer::addFromMono(const W6_MonoBuffer& source, int32_t n) {
    addFromMono(source.data, n);
}
// Each channel receives the full mono value, not half: 0.5 added to 0.25 and -0.25 gives 0.75 and
// 0.25.
void W6_StereoBuffer::addFromMono(const float* source, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        left[i] += source[i];
        right[i] += source[i];
    }
}

void W6_StereoBuffer::copyBlock(const W6_StereoBuffer& source) {
    copy(source, W6_BUFFER_BLOCK);
}
void W6_StereoBuffer::clearBlock() {
    clear(W6_BUFFER_BLOCK);
}
void W6_StereoBuffer::addBlock(const W6_StereoBuffer& source) {
    add(source, W6_BUFFER_BLOCK);
}
void W6_StereoBuffer::scaleBlock(float gain) {
    scale(gain, gain, W6_BUFFER_BLOCK);
}
void W6_StereoBuffer::scaleBlock(float leftGain, float rightGain) {
    scale(leftGain, rightGain, W6_BUFFER_BLOCK);
}
void W6_StereoBuffer::copyBlockFromMono(const W6_MonoBuffer& source) {
    copyFromMono(source.data, W6_BUFFER_BLOCK);
}
void W6_StereoBuffer::copyBlockFromMono(const float* source) {
    copyFromMono(source, W6_BUFFER_BLOCK);
}
void W6_StereoBuffer::addBlockFromMono(const W6_MonoBuffer& source) {
    addFromMono(source.data, W6_BUFFER_BLOCK);
}
// The source and both channels must each hold at least W6_BUFFER_BLOCK floats, since no length is
// passed.
void W6_StereoBuffer::addBlockFromMono(const float* source) {
    addFromMono(source, W6_BUFFER_BLOCK);
}
