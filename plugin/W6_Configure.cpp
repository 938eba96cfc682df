#include "plugin/W6_Configure.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/W6_LateBound.h"

namespace {

// A state's configure pairs and a configure's complaint: never at a host's scan.
namespace late {
W6_LATE_BOUND(strndup, nullptr)
W6_LATE_BOUND(dprintf, -1)
}   // namespace late

bool isProjectDirectory(const char* key) {
    return strcmp(key, W6_SYNTH_PROJECT_DIRECTORY_KEY) == 0;
}

// Copies text into out (room bytes, room > 0), cut to fit and terminated; answers the bytes
// used with the terminator.
uint32_t copyCut(char* out, uint32_t room, const char* text) {
    const size_t length = strnlen(text, room - 1);
    memcpy(out, text, length);
    out[length] = 0;
    return static_cast<uint32_t>(length) + 1;
}

}   // namespace

W6_Configure::~W6_Configure() {
    free(refusals);
}

void W6_Configure::capture(const W6_Config& config) {
    for (uint32_t k = 0; k < config.numConfigure; ++k) store.set(config.configure[k].key, config.configure[k].value);
}

void W6_Configure::applyAll() {
    if (!synth.instantiated()) return;
    bool refused = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t k = 0; k < store.count(); ++k) {
            if (isProjectDirectory(store.key(k)) != (pass == 0) || applyOne(store.key(k), store.value(k))) continue;
            store.mark(k);
            refused = true;
        }
    }
    if (refused) store.dropMarked();
}

// True unless the synth refused the pair; keys of DSSI's reserved prefix other than the
// project directory mean nothing to a synth yet and are not passed.
bool W6_Configure::applyOne(const char* key, const char* value) {
    if (strncmp(key, W6_SYNTH_RESERVED_CONFIGURE_PREFIX, strlen(W6_SYNTH_RESERVED_CONFIGURE_PREFIX)) == 0 &&
        !isProjectDirectory(key))
        return true;
    char* message = synth.configure(key, value);
    if (message == nullptr) return true;
    // The synth's message goes to the user, and to a tool that asks.
    late::dprintf(STDERR_FILENO, "w6dssi: configure %s: %s\n", key, message);
    noteRefusal(key, message);
    free(message);
    return false;
}

void W6_Configure::noteRefusal(const char* key, const char* message) {
    if (numRefusals >= W6_CONFIGURE_REFUSALS_KEPT) return;
    // A GUI that sends a refused key again says nothing new.
    for (uint32_t k = 0; k < numRefusals; ++k)
        if (strncmp(refusals + static_cast<size_t>(k) * W6_CONFIGURE_REFUSAL_BYTES, key,
                    W6_CONFIGURE_REFUSAL_BYTES / 2 - 1) == 0)
            return;
    if (refusals == nullptr) {
        refusals = static_cast<char*>(malloc(W6_CONFIGURE_REFUSALS_KEPT * W6_CONFIGURE_REFUSAL_BYTES));
        if (refusals == nullptr) return;
    }
    char* out = refusals + static_cast<size_t>(numRefusals++) * W6_CONFIGURE_REFUSAL_BYTES;
    const uint32_t used = copyCut(out, W6_CONFIGURE_REFUSAL_BYTES / 2, key);
    copyCut(out + used, W6_CONFIGURE_REFUSAL_BYTES - used, message);
}

bool W6_Configure::refusal(uint32_t k, char* out, uint32_t size) const {
    if (k >= numRefusals || refusals == nullptr || out == nullptr || size < 2) return false;
    const char* kept = refusals + static_cast<size_t>(k) * W6_CONFIGURE_REFUSAL_BYTES;
    const uint32_t used = copyCut(out, size - 1, kept);
    copyCut(out + used, size - used, kept + strlen(kept) + 1);
    return true;
}

bool W6_Configure::give(const char* key, const char* value, bool running) {
    if (key == nullptr || value == nullptr) return false;
    if (!synth.instantiated()) return store.set(key, value);
    W6_LibraryCalls calls(lock);
    if (!applyOne(key, value)) return false;
    const bool kept = store.set(key, value);
    readProgramsAgain(running);
    return kept;
}

int32_t W6_Configure::restore(W6_StateChunkRead& read) {
    // The chunk's pairs, the last value of a key it holds twice.
    W6_ConfigureStore next;
    for (uint32_t k = 0; k < read.numPairs; ++k) {
        const char* key;
        const char* value;
        uint32_t keyLength = 0, valueLength = 0;
        if (!W6_NextStatePair(read, &key, &keyLength, &value, &valueLength)) return -1;
        char* keyText = late::strndup(key, keyLength);
        char* valueText = late::strndup(value, valueLength);
        const bool kept = keyText != nullptr && valueText != nullptr && next.set(keyText, valueText);
        free(keyText);
        free(valueText);
        if (!kept) return -1;
    }
    bool changed = false;
    bool refused = false;
    const bool live = synth.instantiated();
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t k = 0; k < next.count(); ++k) {
            if (isProjectDirectory(next.key(k)) != (pass == 0)) continue;
            const int64_t held = store.find(next.key(k));
            // Only what changed goes to the synth (a soundfont is not loaded twice).
            if (held >= 0 && strcmp(store.value(static_cast<uint32_t>(held)), next.value(k)) == 0) continue;
            changed = true;
            if (!live) continue;
            W6_LibraryCalls calls(lock);
            if (applyOne(next.key(k), next.value(k))) continue;
            next.mark(k);
            refused = true;
        }
    }
    if (refused) next.dropMarked();
    store.take(next);
    return changed ? 1 : 0;
}

void W6_Configure::fromGui(const char* key, const char* value, bool running) {
    // Kept in the store, so the state saves it and every new instance gets it.
    give(key, value, running);
}

void W6_Configure::listPrograms() {
    // [host] or [timer]; the host reads it from its own threads.
    std::atomic_ref<int32_t>(plugin.effect.numPrograms)
        .store(static_cast<int32_t>(synth.programCount()), std::memory_order_relaxed);
}

void W6_Configure::readProgramsAgain(bool running) {
    aside = false;
    if (running) {
        // Hosts restore a project's state after resuming, and resume again later without a
        // suspend (Ardour): a list left for the next resume would never be read.
        aside = synth.readProgramsAside();
        programsStale = !aside;
        if (aside) {
            plugin.attention->fetch_or(W6_ATTENTION_REQUEST, std::memory_order_release);
            plugin.startReports();
        }
        return;
    }
    programsStale = false;
    synth.readPrograms();
    listPrograms();
    // Told once the library lock is free: a host may call back into any instance.
    displayChanged = true;
}

void W6_Configure::readStalePrograms(bool running) {
    if (!programsStale) return;
    W6_LibraryCalls calls(lock);
    readProgramsAgain(running);
}

void W6_Configure::tellDisplayChanged() {
    if (displayChanged.exchange(false)) plugin.hostUpdateDisplay();
}
