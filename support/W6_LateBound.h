// C library functions looked up at their first call instead of when the module is loaded.
// A host that binds a plug-in at once (RTLD_NOW) looks up every import at every scan, some
// 0.3 µs each in a scan's cold caches; what only runs after a scan (the timer's thread, the
// GUI's channel, the first publication of the meeting) need not be among them.
// [any but audio] A first call looks the function up; never make one on the audio thread.
#pragma once

#include <dlfcn.h>

#include <atomic>

template <typename Function>
Function* W6_LateBound(std::atomic<void*>& slot, const char* name) {
    void* found = slot.load(std::memory_order_acquire);
    if (found == nullptr) {
        // Where a direct call would bind (interceptors of sanitizers included); two threads
        // that look up together find the same function.
        found = dlsym(RTLD_DEFAULT, name);
        slot.store(found, std::memory_order_release);
    }
    return reinterpret_cast<Function*>(found);
}

// Declares `name` in the enclosing namespace as a forwarder to the C library's ::name, which
// returns `failure` where the function cannot be found. ::name must not be overloaded.
#define W6_LATE_BOUND(name, failure)                                                   \
    template <typename... Args>                                                        \
    auto name(Args... args) {                                                          \
        static std::atomic<void*> slot{nullptr};                                       \
        using Function = decltype(::name);                                             \
        Function* function = W6_LateBound<Function>(slot, #name);                      \
        using Result = decltype(function(args...));                                    \
        return function != nullptr ? function(args...) : static_cast<Result>(failure); \
    }
