// A growable list of fixed-size elements (the parameter and program lists hold object
// pointers). Storage comes from the C allocator; the list never owns what its elements
// point to.
#pragma once

#include <cstddef>
#include <cstdint>

class W6_Array {
public:
    static constexpr uint32_t W6_ARRAY_START_CAPACITY = 16;

    explicit W6_Array(int32_t elementSize);
    ~W6_Array();
    W6_Array(const W6_Array&) = delete;
    W6_Array& operator=(const W6_Array&) = delete;

    // [host] Copies one element in, doubling the storage when it is full. False (and the
    // list unchanged) when the storage cannot grow.
    bool append(const void* element);
    // [host] Back to count 0 with room for 16 elements.
    void reset();
    // [any] Plain access; callers keep the index below getCount().
    void* element(uint32_t index) const { return data + static_cast<size_t>(index) * elementSize; }
    uint32_t getCount() const { return count; }
    uint32_t getCapacity() const { return capacity; }
    // [host] Frees the storage (safe to call twice).
    void destroy();

    // Pointer lists: the element at index read as a pointer.
    template <typename T>
    T* pointerAt(uint32_t index) const {
        return *static_cast<T**>(element(index));
    }

    uint8_t* data;
    int32_t elementSize;
    uint32_t count;
    uint32_t capacity;
};
