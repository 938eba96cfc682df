#include "bench/W6_CountingAllocator.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>

namespace w6bench {
namespace {

std::atomic<uint64_t> callCount{0};
std::atomic<uint64_t> byteCount{0};
std::atomic<int64_t> liveCount{0};
std::atomic<int32_t> scopes{0};
// The program's own static TLS: reading it calls nothing and allocates nothing.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t threadCalls = 0;

}   // namespace

void beginCounting() {
    scopes.fetch_add(1, std::memory_order_relaxed);
}
void endCounting() {
    scopes.fetch_sub(1, std::memory_order_relaxed);
}

AllocationCounts allocationCounts() {
    return {callCount.load(std::memory_order_relaxed), byteCount.load(std::memory_order_relaxed),
            liveCount.load(std::memory_order_relaxed), threadCalls};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

bool countingAvailable() {
    return false;
}

}   // namespace w6bench

#else

bool countingAvailable() {
    return true;
}

namespace {

// Nothing in here may allocate: the loader and the C library call these too.
bool counting() {
    return scopes.load(std::memory_order_relaxed) > 0;
}

void* counted(void* memory, size_t asked) {
    if (memory == nullptr || !counting()) return memory;
    callCount.fetch_add(1, std::memory_order_relaxed);
    ++threadCalls;
    byteCount.fetch_add(asked, std::memory_order_relaxed);
    liveCount.fetch_add(static_cast<int64_t>(malloc_usable_size(memory)), std::memory_order_relaxed);
    return memory;
}

void released(void* memory) {
    if (memory != nullptr && counting())
        liveCount.fetch_sub(static_cast<int64_t>(malloc_usable_size(memory)), std::memory_order_relaxed);
}

}   // namespace
}   // namespace w6bench

// The C library's own entry points behind its public names.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* memory);
}

#define W6BENCH_EXPORT extern "C" __attribute__((visibility("default")))

W6BENCH_EXPORT void* malloc(size_t size) noexcept {
    return w6bench::counted(__libc_malloc(size), size);
}

W6BENCH_EXPORT void* calloc(size_t count, size_t size) noexcept {
    return w6bench::counted(__libc_calloc(count, size), count * size);
}

W6BENCH_EXPORT void* realloc(void* memory, size_t size) noexcept {
    w6bench::released(memory);
    void* moved = __libc_realloc(memory, size);
    // A failed realloc keeps the old block.
    if (moved == nullptr && memory != nullptr && size != 0) {
        if (w6bench::counting())
            w6bench::liveCount.fetch_add(static_cast<int64_t>(malloc_usable_size(memory)), std::memory_order_relaxed);
        return nullptr;
    }
    return w6bench::counted(moved, size);
}

W6BENCH_EXPORT void free(void* memory) noexcept {
    w6bench::released(memory);
    __libc_free(memory);
}

W6BENCH_EXPORT void* memalign(size_t alignment, size_t size) noexcept {
    return w6bench::counted(__libc_memalign(alignment, size), size);
}

W6BENCH_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
    return w6bench::counted(__libc_memalign(alignment, size), size);
}

W6BENCH_EXPORT int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* memory = w6bench::counted(__libc_memalign(alignment, size), size);
    if (memory == nullptr) return ENOMEM;
    *result = memory;
    return 0;
}

#endif
