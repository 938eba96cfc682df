/*
 * Keeps key and value strings in an insertion-ordered array, with an open-addressed hash table
 * beside it that holds positions in that array. A lookup hashes the key and walks the table; set
 * either swaps the value of a held key or appends a pair and indexes it. The table stores
 * positions, not pointers, so growing the array leaves it valid, while removing pairs shifts
 * positions and forces a refill. The store owns every string, the array and the table.
 */
#include "plugin/W6_ConfigureStore.h"

#include <cstdlib>
#include <cstring>

#include "support/W6_LateBound.h"

namespace {
// Only a .cfg with configure pairs, or a host's or GUI's configure, keeps pairs.
namespace late {
W6_LATE_BOUND(strdup, nullptr)
}   // namespace late

uint32_t hashOf(const char* key) {
    uint32_t h = 2166136261u;   // FNV-1a
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(key); *c != 0; ++c) h = (h ^ *c) * 16777619u;
    return h;
}

}   // namespace

W6_ConfigureStore::~W6_ConfigureStore() {
    clear();
    free(pairs);
    free(slots);
}

int64_t W6_ConfigureStore::find(const char* key) const {
    if (key == nullptr || slotCount == 0) return -1;
    const uint32_t h = hashOf(key);
    // The mask works because slotCount is a power of two. At least half the slots are empty, so
    // the walk always meets a 0 and ends.
    for (uint32_t s = h & (slotCount - 1);; s = (s + 1) & (slotCount - 1)) {
        const uint32_t at = slots[s];
        if (at == 0) return -1;
        if (pairs[at - 1].hash == h && strcmp(pairs[at - 1].key, key) == 0) return at - 1;
    }
}

// Pair k into the index, which has room for it.
void W6_ConfigureStore::index(uint32_t k) {
    uint32_t s = pairs[k].hash & (slotCount - 1);
    while (slots[s] != 0) s = (s + 1) & (slotCount - 1);
    slots[s] = k + 1;
}

// An index of at least twice wanted slots holding every pair.
bool W6_ConfigureStore::reindex(uint32_t wanted) {
    uint32_t count = slotCount < 16 ? 16 : slotCount;
    while (count / 2 < wanted) {
        // Keeps the doubling below from wrapping past 32 bits.
        if (count > UINT32_MAX / 4) return false;
        count *= 2;
    }
    if (count != slotCount) {
        auto* more = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
        if (more == nullptr) return false;
        free(slots);
        slots = more;
        slotCount = count;
    } else {
        memset(slots, 0, slotCount * sizeof(uint32_t));
    }
    // A slot depends on the table size, so each pair is placed anew from its stored hash.
    for (uint32_t k = 0; k < used; ++k) index(k);
    return true;
}

bool W6_ConfigureStore::set(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return false;
    // Copied before the held value is freed, so a failed copy leaves the old value in place.
    char* copy = late::strdup(value);
    if (copy == nullptr) return false;
    const int64_t held = find(key);
    if (held >= 0) {
        free(pairs[held].value);
        pairs[held].value = copy;
        return true;
    }
    char* keyCopy = late::strdup(key);
    // The table grows before the array: with 8 pairs in 16 slots, a ninth needs 32. If the realloc
    // below then fails, the larger table still indexes the same pairs.
    if (keyCopy == nullptr || (used == capacity && used >= UINT32_MAX / 4) ||
        (slotCount / 2 < used + 1 && !reindex(used + 1))) {
        free(keyCopy);
        free(copy);
        return false;
    }
    if (used == capacity) {
        uint32_t grown = capacity == 0 ? 8 : capacity * 2;
        auto* more = static_cast<Pair*>(realloc(pairs, grown * sizeof(Pair)));
        if (more == nullptr) {
            free(keyCopy);
            free(copy);
            return false;
        }
        pairs = more;
        capacity = grown;
    }
    pairs[used] = Pair{keyCopy, copy, hashOf(keyCopy), false};
    index(used++);
    return true;
}

void W6_ConfigureStore::dropMarked() {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < used; ++k) {
        if (pairs[k].marked) {
            free(pairs[k].key);
            free(pairs[k].value);
            continue;
        }
        pairs[kept++] = pairs[k];
    }
    // Nothing was marked, so no position moved and the table still holds.
    if (kept == used) return;
    used = kept;
    // The index keeps its size: it has room for at least as many pairs as before.
    memset(slots, 0, slotCount * sizeof(uint32_t));
    // Survivors may have moved down, so positions obtained from find earlier no longer apply.
    for (uint32_t k = 0; k < used; ++k) index(k);
}

void W6_ConfigureStore::clear() {
    for (uint32_t k = 0; k < used; ++k) {
        free(pairs[k].key);
        free(pairs[k].value);
    }
    used = 0;
    if (slots != nullptr) memset(slots, 0, slotCount * sizeof(uint32_t));
}

void W6_ConfigureStore::take(W6_ConfigureStore& other) {
    clear();
    free(pairs);
    free(slots);
    pairs = other.pairs;
    used = other.used;
    capacity = other.capacity;
    slots = other.slots;
    slotCount = other.slotCount;
    // Both stores would otherwise free the same memory.
    other.pairs = nullptr;
    other.slots = nullptr;
    other.used = other.capacity = other.slotCount = 0;
}
