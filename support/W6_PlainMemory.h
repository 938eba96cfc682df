// Objects made in malloc's memory rather than by a nothrow new: the C++ runtime's nothrow
// allocation functions are imports a host that binds at once looks up at every scan.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// A T in plain memory, or null when there is none; a constructor that throws frees it.
template <typename T>
T* W6_MakePlain() {
    static_assert(alignof(T) <= alignof(std::max_align_t), "malloc's alignment");
    void* memory = std::malloc(sizeof(T));
    if (memory == nullptr) return nullptr;
    try {
        return new (memory) T;
    } catch (...) {
        std::free(memory);
        throw;
    }
}

// Ends what W6_MakePlain made; null does nothing.
template <typename T>
void W6_FreePlain(T* object) {
    if (object == nullptr) return;
    object->~T();
    std::free(object);
}
