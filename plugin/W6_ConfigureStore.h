// The configure pairs an instance holds: the last value given for each key, in the order
// the keys were first given. DSSI asks a host to remember them and to hand them again to
// every new instance of the "same" plug-in (after a rate change, in a restored project).
// Keys are found through a hash index: a chunk may hold tens of thousands of pairs, and a
// restore must not take a search through the store for each. [host] only.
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
    // [host] Pair index of key; -1 when it is not held.
    int64_t find(const char* key) const;
    // [host] Marks pair k to go at the next dropMarked, which forgets the marked pairs and
    // keeps the others in their order.
    void mark(uint32_t k) { pairs[k].marked = true; }
    void dropMarked();
    // [host] Forgets every pair.
    void clear();
    // [host] Takes other's pairs in place of its own; other ends empty.
    void take(W6_ConfigureStore& other);
    // [host] Pairs held, and pair k (k below the count).
    uint32_t count() const { return used; }
    const char* key(uint32_t k) const { return pairs[k].key; }
    const char* value(uint32_t k) const { return pairs[k].value; }

private:
    struct Pair {
        char* key;
        char* value;
        uint32_t hash;
        bool marked;
    };
    void index(uint32_t k);
    bool reindex(uint32_t wanted);

    Pair* pairs = nullptr;
    uint32_t used = 0;
    uint32_t capacity = 0;
    // Open addressing: slot s holds pair index + 1 (0: empty); slotCount a power of two, at
    // least twice the pairs.
    uint32_t* slots = nullptr;
    uint32_t slotCount = 0;
};
