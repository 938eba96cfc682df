/*
 * Derives a plug-in id purely from a descriptor's label and number, with no state, so equal inputs
 * give equal ids in every run.
 */
#include "plugin/W6_DescriptorId.h"

namespace {
constexpr uint32_t W6_FNV_OFFSET = 2166136261u;
constexpr uint32_t W6_FNV_PRIME = 16777619u;
constexpr int W6_ID_BYTES = 4;
}   // namespace

uint16_t W6_DescriptorIdHash(const char* label, uint64_t uniqueId) {
    uint32_t hash = W6_FNV_OFFSET;
    auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= W6_FNV_PRIME;
    };
    for (const char* c = label != nullptr ? label : ""; *c != 0; ++c) mix(static_cast<uint8_t>(*c));
    // Lowest byte first: 0x01020304 is mixed as 04, 03, 02, 01.
    for (int k = 0; k < W6_ID_BYTES; ++k) mix(static_cast<uint8_t>(uniqueId >> (8 * k)));
    return static_cast<uint16_t>((hash >> 16) ^ (hash & 0xFFFFu));
}

int32_t W6_DescriptorVstId(const char* label, uint64_t uniqueId) {
    // The base's low half is zero, so OR keeps both parts: hash 0x1234 gives 0x57361234.
    return static_cast<int32_t>(W6_WRAPPER_ID_BASE | W6_DescriptorIdHash(label, uniqueId));
}
