// Objects that rely on the zeros of their allocation instead of clearing large tables a
// second time (hosts make an instance for every scan). The plug-in framework's operator new
// notes each zero-filled block it hands out on the allocating thread; a constructor that
// relies on the zeros checks it lies inside the block noted last, and debug builds assert
// it: one made on the stack or with a plain new would start with whatever the memory held.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

// Kept as addresses, not pointers: the block may be freed while noted, and objects elsewhere
// are compared with it.
struct W6_ZeroFilledBlock {
    uintptr_t start;
    size_t bytes;
};

#ifndef NDEBUG
// The block noted last on this thread (start 0: none).
inline W6_ZeroFilledBlock& W6_LastZeroFilledBlock() {
    static thread_local W6_ZeroFilledBlock block{0, 0};
    return block;
}

// [any] Notes block as handed out zero-filled; null forgets the one noted.
inline void W6_NoteZeroFilled(const void* block, size_t bytes) {
    W6_LastZeroFilledBlock() = {reinterpret_cast<uintptr_t>(block), block != nullptr ? bytes : 0};
}

// [any] Forgets block when it is the one noted (it is being freed, and its address may be
// handed out again by a plain allocation).
inline void W6_ForgetZeroFilled(const void* block) {
    if (W6_LastZeroFilledBlock().start == reinterpret_cast<uintptr_t>(block)) W6_NoteZeroFilled(nullptr, 0);
}

// [any] True when the bytes of object lie inside the block noted last on this thread.
inline bool W6_InZeroFilledBlock(const void* object, size_t bytes) {
    const W6_ZeroFilledBlock& block = W6_LastZeroFilledBlock();
    const uintptr_t at = reinterpret_cast<uintptr_t>(object);
    if (block.start == 0 || at < block.start) return false;
    const uintptr_t offset = at - block.start;
    return offset <= block.bytes && bytes <= block.bytes - offset;
}
#else
// Release builds keep no record: the check is a debug-build assertion, and thread-local
// storage in a module a host dlopens costs a block per thread at first use (and trips
// LeakSanitizer once the module is unloaded).
inline void W6_NoteZeroFilled(const void*, size_t) {}
inline void W6_ForgetZeroFilled(const void*) {}
#endif

// In a constructor that skips clearing what the allocation already zeroed.
#define W6_ASSERT_ZERO_FILLED(object) assert(W6_InZeroFilledBlock((object), sizeof(*(object))))
