// Blocks of 32-bit float samples: copy, clear, add (dst += src) and scale (dst *= gain), over a
// count or over one fixed block. All [any] and audio-path safe. The buffers only point at samples
// owned elsewhere. Source and destination must not overlap (the copies are memory copies).
// Kept on purpose for plug-ins built on the framework; the wrapper itself uses none of it.
#pragma once

#include <cstdint>

constexpr int32_t W6_BUFFER_BLOCK = 16;

// [any] A count of 0 or less touches nothing.
void W6_CopySamples(float* dst, const float* src, int32_t n);
void W6_ClearSamples(float* dst, int32_t n);
void W6_AddSamples(float* dst, const float* src, int32_t n);
void W6_ScaleSamples(float* dst, float gain, int32_t n);
// [any] Exactly W6_BUFFER_BLOCK samples.
void W6_CopyBlock(float* dst, const float* src);
void W6_ClearBlock(float* dst);
void W6_AddBlock(float* dst, const float* src);
void W6_ScaleBlock(float* dst, float gain);

struct W6_MonoBuffer {
    float* data = nullptr;

    // [any] This buffer is the destination.
    void copy(const W6_MonoBuffer& source, int32_t n) { W6_CopySamples(data, source.data, n); }
    void clear(int32_t n) { W6_ClearSamples(data, n); }
    void add(const W6_MonoBuffer& source, int32_t n) { W6_AddSamples(data, source.data, n); }
    void scale(float gain, int32_t n) { W6_ScaleSamples(data, gain, n); }
    void copyBlock(const W6_MonoBuffer& source) { W6_CopyBlock(data, source.data); }
    void clearBlock() { W6_ClearBlock(data); }
    void addBlock(const W6_MonoBuffer& source) { W6_AddBlock(data, source.data); }
    void scaleBlock(float gain) { W6_ScaleBlock(data, gain); }
};

struct W6_StereoBuffer {
    float* left = nullptr;
    float* right = nullptr;

    // [any] Both channels, left first; this buffer is the destination.
    void copy(const W6_StereoBuffer& source, int32_t n);
    void clear(int32_t n);
    void add(const W6_StereoBuffer& source, int32_t n);
    void scale(float gain, int32_t n);
    void scale(float leftGain, float rightGain, int32_t n);
    void copyFromMono(const W6_MonoBuffer& source, int32_t n);
    void copyFromMono(const float* source, int32_t n);
    void addFromMono(const W6_MonoBuffer& source, int32_t n);
    void addFromMono(const float* source, int32_t n);

    void copyBlock(const W6_StereoBuffer& source);
    void clearBlock();
    void addBlock(const W6_StereoBuffer& source);
    void scaleBlock(float gain);
    void scaleBlock(float leftGain, float rightGain);
    void copyBlockFromMono(const W6_MonoBuffer& source);
    void copyBlockFromMono(const float* source);
    void addBlockFromMono(const W6_MonoBuffer& source);
    void addBlockFromMono(const float* source);
};
