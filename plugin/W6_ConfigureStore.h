// The configure pairs an instance holds: the last value given for each key, in the order
// the keys were first given. DSSI asks a host to remember them and to hand them again to
// every new instance of the "same" plug-in (after a rate change, in a restored project).
#pragma once

#include <cstdint>

class W6_ConfigureStore {
public:
    W6_ConfigureStore() = default;
    ~W6_ConfigureStore();
    W6_ConfigureStore(const W6_ConfigureStore&) = delete;
    W6_ConfigureStore& operator=(const W6_ConfigureStore&) = delete;

    // [host] Keeps value for key (a key already held keeps its place). False when either is
    // null or nothing could be allocated; the store is then unchanged.
    bool set(const char* key, const char* value);
    // [host] Forgets every pair.
    void clear();
    // [host] Pairs held, and pair k (k below the count).
    uint32_t count() const { return used; }
    const char* key(uint32_t k) const { return pairs[k].key; }
    const char* value(uint32_t k) const { return pairs[k].value; }

private:
    struct Pair {
        char* key;
        char* value;
    };
    Pair* pairs = nullptr;
    uint32_t used = 0;
    uint32_t capacity = 0;
};
