/*
 * Keeps elements as raw bytes in one C-allocated block; capacity 0 means no storage, and since
 * realloc of null allocates, append and reset can both start again after a failed allocation or
 * destroy.
 */
#include "framework/W6_Array.h"

#include <cstdlib>
#include <cstring>

W6_Array::W6_Array(int32_t size)
    : data(static_cast<uint8_t*>(std::calloc(W6_ARRAY_START_CAPACITY, size > 0 ? size : 1))),
      elementSize(size > 0 ? size : 1),
      count(0),
      capacity(data != nullptr ? W6_ARRAY_START_CAPACITY : 0) {}

W6_Array::~W6_Array() {
    destroy();
}

bool W6_Array::append(const void* element) {
    if (count + 1 > capacity) {
        // Grow by doubling only; a list whose first storage failed starts over at 16.
        const uint32_t grown = capacity == 0 ? W6_ARRAY_START_CAPACITY : capacity * 2;
        // Doubling 2^31 wraps to 0 in 32 bits, so a result that is not larger means the limit is
        // reached.
        if (grown <= capacity) return false;
        void* bigger = std::realloc(data, static_cast<size_t>(grown) * elementSize);
        if (bigger == nullptr) return false;
        data = static_cast<uint8_t*>(bigger);
        capacity = grown;
    }
    std::memcpy(data + static_cast<size_t>(count) * elementSize, element, elementSize);
    count++;
    return true;
}

void W6_Array::reset() {
    count = 0;
    // When realloc fails the old block stays valid, so data and capacity are kept and only count
    // has changed.
    void* resized = std::realloc(data, static_cast<size_t>(W6_ARRAY_START_CAPACITY) * elementSize);
    if (resized != nullptr) {
        data = static_cast<uint8_t*>(resized);
        capacity = W6_ARRAY_START_CAPACITY;
    }
}

void W6_Array::destroy() {
    if (data != nullptr) {
        std::free(data);
        data = nullptr;
    }
    count = 0;
    capacity = 0;
}
