/*
 * Keeps owned copies of keys and values in one growing array that is searched linearly, so a held
 * key keeps its position until the store is cleared.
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
}   // namespace

W6_ConfigureStore::~W6_ConfigureStore() {
    clear();
    free(pairs);
}

bool W6_ConfigureStore::set(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return false;
    // Copied before the search, so a failed allocation leaves the old value in place, and a value
    // that points into this store is still readable when the old one is freed.
    char* copy = late::strdup(value);
    if (copy == nullptr) return false;
    for (uint32_t k = 0; k < used; ++k) {
        if (strcmp(pairs[k].key, key) != 0) continue;
        free(pairs[k].value);
        pairs[k].value = copy;
        return true;
    }
    char* keyCopy = late::strdup(key);
    if (keyCopy == nullptr || (used == capacity && used >= UINT32_MAX / 2)) {
        free(keyCopy);
        free(copy);
        return false;
    }
    if (used == capacity) {
        uint32_t grown = capacity == 0 ? 8 : capacity * 2;
        // On failure realloc leaves the old array intact, so pairs and capacity change only after
        // success. Capacities run 8, 16, 32 and so on.
        auto* more = static_cast<Pair*>(realloc(pairs, grown * sizeof(Pair)));
        if (more == nullptr) {
            free(keyCopy);
            free(copy);
            return false;
        }
        pairs = more;
        capacity = grown;
    }
    pairs[used++] = Pair{keyCopy, copy};
    return true;
}

void W6_ConfigureStore::clear() {
    for (uint32_t k = 0; k < used; ++k) {
        free(pairs[k].key);
        free(pairs[k].value);
    }
    // The array itself stays allocated for later pairs.
    used = 0;
}
