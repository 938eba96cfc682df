/*
 * Serialises words, floats and counted texts into a growing buffer and reads them back with bounds
 * checks. On both sides a failure is sticky, so callers can chain calls and test failed() once at
 * the end.
 */
#include "plugin/W6_State.h"

#include <bit>
#include <cstdlib>
#include <cstring>

W6_StateWriter::~W6_StateWriter() {
    free(data);
}

void W6_StateWriter::reset() {
    used = 0;
    broken = false;
}

bool W6_StateWriter::reserve(size_t more) {
    if (broken) return false;
    // used never exceeds capacity, so the subtraction cannot wrap as used + more could.
    if (more <= capacity - used) return true;
    size_t grown = capacity == 0 ? 1024 : capacity;
    // With 1000 of 1024 bytes used and 2000 more wanted, 2048 leaves only 1048, so it doubles
    // again to 4096.
    while (grown - used < more) {
        if (grown > SIZE_MAX / 2) {
            broken = true;
            return false;
        }
        grown *= 2;
    }
    // Kept apart from data, because a failed realloc leaves the old block allocated for the
    // destructor to free.
    auto* bigger = static_cast<uint8_t*>(realloc(data, grown));
    if (bigger == nullptr) {
        broken = true;
        return false;
    }
    data = bigger;
    capacity = grown;
    return true;
}

void W6_StateWriter::word(uint32_t w) {
    if (!reserve(4)) return;
    for (int b = 0; b < 4; ++b) data[used++] = static_cast<uint8_t>(w >> (8 * b));
}

void W6_StateWriter::value(float v) {
    word(std::bit_cast<uint32_t>(v));
}

void W6_StateWriter::text(const char* t) {
    if (t == nullptr) t = "";
    size_t length = strlen(t);
    // Cut to the limit, since the reader refuses a longer text and the whole chunk with it.
    if (length > W6_STATE_TEXT_LIMIT) length = W6_STATE_TEXT_LIMIT;
    word(static_cast<uint32_t>(length));
    if (!reserve(length)) return;
    memcpy(data + used, t, length);
    used += length;
}

void W6_StateWriter::raw(const uint8_t* bytes, size_t size) {
    if (size == 0 || !reserve(size)) return;
    memcpy(data + used, bytes, size);
    used += size;
}

uint32_t W6_StateReader::word() {
    if (broken || left < 4) {
        broken = true;
        return 0;
    }
    // Each byte is widened before its shift, as a promoted int could overflow at 24 bits.
    uint32_t w = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
                 static_cast<uint32_t>(at[3]) << 24;
    at += 4;
    left -= 4;
    return w;
}

float W6_StateReader::value() {
    return std::bit_cast<float>(word());
}

const char* W6_StateReader::text(uint32_t* length) {
    uint32_t n = word();
    if (broken || n > W6_STATE_TEXT_LIMIT || n > left) {
        broken = true;
        *length = 0;
        return nullptr;
    }
    const char* t = reinterpret_cast<const char*>(at);
    at += n;
    left -= n;
    *length = n;
    return t;
}

bool W6_StateTextIs(const char* text, uint32_t length, const char* other) {
    if (text == nullptr || other == nullptr) return false;
    return strlen(other) == length && memcmp(text, other, length) == 0;
}
