// The VST id a wrapped descriptor presents. Hosts key saved state and presets on it, so
// every descriptor needs its own, and the same one on every machine.
#pragma once

#include <cstdint>

// The character codes "W6" in the high half of every id the wrapper presents; the id of a
// wrapper without a descriptor.
constexpr uint32_t W6_WRAPPER_ID_BASE = 0x57360000;

// [any] 16-bit hash of a descriptor's Label and UniqueID: FNV-1a over the label bytes and
// the id's low 32 bits as 4 little-endian bytes, the 32-bit result folded to 16 bits by
// xor of its halves. Explicit bytes, so neither byte order nor the width of unsigned long
// changes it.
uint16_t W6_DescriptorIdHash(const char* label, uint64_t uniqueId);

// [any] W6_WRAPPER_ID_BASE with the hash in the low 16 bits.
int32_t W6_DescriptorVstId(const char* label, uint64_t uniqueId);
