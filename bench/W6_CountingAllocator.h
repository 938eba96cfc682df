// Counts what the process allocates through the C allocator (and so through operator new,
// which takes its memory from malloc), the module and the hosted synths included: the
// benchmark program defines malloc and its relatives and forwards them to the C library.
// Counting is on only while an AllocationScope lives, so that timed cases pay for nothing
// but one test per call. Under a sanitizer the sanitizer owns the allocator and nothing
// is counted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace w6bench {

struct AllocationCounts {
    uint64_t calls = 0;      // malloc, calloc, realloc and aligned allocations
    uint64_t bytes = 0;      // bytes asked for by those calls
    int64_t liveBytes = 0;   // usable bytes allocated minus usable bytes freed
    uint64_t ownCalls = 0;   // those of the calls the asking thread made itself
};

// False when the counting allocator is not built in (sanitizer builds).
bool countingAvailable();
AllocationCounts allocationCounts();

void beginCounting();
void endCounting();

// The counts between construction and now (ownCalls: the constructing thread's, when it asks).
class AllocationScope {
public:
    AllocationScope() {
        beginCounting();
        start = allocationCounts();
    }
    ~AllocationScope() { endCounting(); }
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
    AllocationCounts delta() const {
        AllocationCounts now = allocationCounts();
        return {now.calls - start.calls, now.bytes - start.bytes, now.liveBytes - start.liveBytes,
                now.ownCalls - start.ownCalls};
    }

private:
    AllocationCounts start;
};

}   // namespace w6bench
