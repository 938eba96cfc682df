// The synth's configure pairs: the ones an instance holds (from the .cfg, a restored chunk,
// the GUI, a tool), handing them to every instance made, and the program list read again
// when a configure may have changed it. Owns the pair store and the "list read again" flags.
// [host] only (the GUI's pairs are taken on the host's idle). Makes DSSI's configure and,
// through readPrograms, get_program: control class, under the library lock the caller holds
// (or takes here where said), allowed while the synth plays.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/W6_Plugin.h"
#include "plugin/W6_ConfigureStore.h"
#include "plugin/W6_LibraryLock.h"
#include "plugin/W6_Synth.h"
#include "plugin/W6_Tokenizer.h"

class W6_Configure {
public:
    W6_Configure(W6_Plugin& plugin, W6_Synth& synth, W6_LibraryLock& lock)
        : plugin(plugin), synth(synth), lock(lock), programsStale(false), displayChanged(false) {}

    const W6_ConfigureStore& pairs() const { return store; }
    // [host] Keeps a pair; false for a null text or when nothing could be stored.
    bool keep(const char* key, const char* value) {
        return key != nullptr && value != nullptr && store.set(key, value);
    }
    // [host] The "configure KEY VALUE" entries of the configuration text, in file order.
    void capture(const W6_Config& config);
    // [host] Under the library lock. Every pair to the instance: the project directory
    // first (other values may be paths relative to it).
    void applyAll();
    // [host] Under the library lock: one pair to the instance; keys of DSSI's reserved
    // prefix other than the project directory mean nothing to a synth yet and are not passed.
    void applyOne(const char* key, const char* value);
    // [host] A pair of a restored chunk (texts not terminated): kept, and handed to the
    // instance (under the library lock) only when it differs from the one held. True when it
    // changed the store.
    bool restore(const char* key, uint32_t keyLength, const char* value, uint32_t valueLength);
    // [host] A pair the GUI asked for: kept and handed to the instance as it came, under the
    // library lock, and the program list read again.
    void fromGui(const char* key, const char* value, bool running);

    // [host] The host's program list is the table: only its count is told.
    void listPrograms();
    // [host] Under the library lock: configure may have changed the list. While a block may
    // run (running) the audio thread reads the table, so it is read at the next resume.
    void readProgramsAgain(bool running);
    // [host] At a resume, under the library lock: the list a configure left stale.
    void readStalePrograms(bool running);
    // [host] Outside the library lock: tells the host the list changed, once.
    void tellDisplayChanged();

private:
    W6_Plugin& plugin;
    W6_Synth& synth;
    W6_LibraryLock& lock;
    // Configure pairs of this instance: from the .cfg, a restored chunk; handed to every
    // instance made.
    W6_ConfigureStore store;
    // configure ran while the synth played: the program list is read at the next resume.
    bool programsStale;
    // The program list was read again; the host is told outside the library lock.
    std::atomic<bool> displayChanged;
};
