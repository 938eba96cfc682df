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

// A synth's message goes to the user.
void report(const char* key, char* message) {
    if (message == nullptr) return;
    late::dprintf(STDERR_FILENO, "w6dssi: configure %s: %s\n", key, message);
    free(message);
}

}   // namespace

void W6_Configure::capture(const W6_Config& config) {
    for (uint32_t k = 0; k < config.numConfigure; ++k) store.set(config.configure[k].key, config.configure[k].value);
}

void W6_Configure::applyAll() {
    if (!synth.instantiated()) return;
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t k = 0; k < store.count(); ++k) {
            bool project = strcmp(store.key(k), W6_SYNTH_PROJECT_DIRECTORY_KEY) == 0;
            if (project == (pass == 0)) applyOne(store.key(k), store.value(k));
        }
    }
}

void W6_Configure::applyOne(const char* key, const char* value) {
    if (strncmp(key, W6_SYNTH_RESERVED_CONFIGURE_PREFIX, strlen(W6_SYNTH_RESERVED_CONFIGURE_PREFIX)) == 0 &&
        strcmp(key, W6_SYNTH_PROJECT_DIRECTORY_KEY) != 0)
        return;
    report(key, synth.configure(key, value));
}

bool W6_Configure::restore(const char* key, uint32_t keyLength, const char* value, uint32_t valueLength) {
    char* keyText = late::strndup(key, keyLength);
    char* valueText = late::strndup(value, valueLength);
    bool same = false;
    for (uint32_t j = 0; keyText != nullptr && valueText != nullptr && j < store.count(); ++j)
        same = same || (strcmp(store.key(j), keyText) == 0 && strcmp(store.value(j), valueText) == 0);
    bool changed = false;
    if (!same && store.set(keyText, valueText)) {
        changed = true;
        // Only what changed goes to the synth (a soundfont is not loaded twice).
        if (synth.instantiated()) {
            W6_LibraryCalls calls(lock);
            applyOne(keyText, valueText);
        }
    }
    free(keyText);
    free(valueText);
    return changed;
}

void W6_Configure::fromGui(const char* key, const char* value, bool running) {
    // Kept in the store, so the state saves it and every new instance gets it.
    if (!store.set(key, value) || !synth.instantiated()) return;
    W6_LibraryCalls calls(lock);
    report(key, synth.configure(key, value));
    // The synth's program list is no longer what it was (hexter's patch banks).
    readProgramsAgain(running);
}

void W6_Configure::listPrograms() {
    plugin.effect.numPrograms = static_cast<int32_t>(synth.programCount());
}

void W6_Configure::readProgramsAgain(bool running) {
    if (running) {
        programsStale = true;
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
