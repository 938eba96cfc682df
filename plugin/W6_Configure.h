// The synth's configure pairs: the ones an instance holds (from the .cfg, a restored chunk,
// the GUI, a tool), handing them to every instance made, and the program list read again
// when a configure may have changed it. Owns the pair store, the "list read again" flags and
// the pairs the synth refused (with its messages, for the tools). [host] only (the GUI's
// pairs are taken on the host's idle). Makes DSSI's configure and, through readPrograms,
// get_program: control class, under the library lock the caller holds (or takes here where
// said), allowed while the synth plays.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/W6_Plugin.h"
#include "plugin/W6_BlockHot.h"
#include "plugin/W6_ConfigureStore.h"
#include "plugin/W6_LibraryLock.h"
#include "plugin/W6_StateChunk.h"
#include "plugin/W6_Synth.h"
#include "plugin/W6_Tokenizer.h"

// The module's answer to a tool that asks which configure pairs the synth refused:
// effVendorSpecific with this index, value k (0 the first refusal since effOpen), ptr a
// buffer of W6_CONFIGURE_REFUSAL_BYTES, which gets the key, a NUL, the synth's message and a
// NUL (each cut to fit). Answers 1, or 0 past the last one kept.
constexpr int32_t W6_VENDOR_CONFIGURE_REFUSAL = 0x57365246;   // 'W6RF'
constexpr uint32_t W6_CONFIGURE_REFUSAL_BYTES = 1024;
// Refusals kept: the first ones (a .cfg or a chunk of refused pairs would say the same more).
constexpr uint32_t W6_CONFIGURE_REFUSALS_KEPT = 16;

class W6_Configure {
public:
    W6_Configure(W6_Plugin& plugin, W6_Synth& synth, W6_LibraryLock& lock)
        : plugin(plugin), synth(synth), lock(lock), programsStale(false), displayChanged(false) {}
    ~W6_Configure();
    W6_Configure(const W6_Configure&) = delete;
    W6_Configure& operator=(const W6_Configure&) = delete;

    const W6_ConfigureStore& pairs() const { return store; }
    // [host] A pair from a host or a tool: handed to the instance at once when there is one
    // (under the library lock, the program list read again) and kept unless the synth
    // refused it. False for a null text, a refused pair or one that could not be kept.
    bool give(const char* key, const char* value, bool running);
    // [host] The "configure KEY VALUE" entries of the configuration text, in file order.
    void capture(const W6_Config& config);
    // [host] Under the library lock. Every pair to the instance: the project directory
    // first (other values may be paths relative to it). A pair the synth refuses is
    // forgotten: it is neither saved nor handed to the next instance.
    void applyAll();
    // [host] A restored chunk's pairs (read is past its values) become the pairs held, and
    // no others; the ones that differ from those held are handed to the instance (under the
    // library lock), and a refused one is forgotten. DSSI has no way to take a value back: a
    // key held before and missing from the chunk leaves the synth as it is until its next
    // instance, which gets the chunk's pairs only (a new instance here would cut the sound
    // off and load everything again, a soundfont for seconds). -1 when the pairs could not be
    // kept (nothing changed), 1 when a pair differed from the one held (it went to the
    // instance, or goes to the next one), else 0.
    int32_t restore(W6_StateChunkRead& read);
    // [host] A pair the GUI asked for: handed to the instance as it came, under the library
    // lock, kept unless refused, and the program list read again.
    void fromGui(const char* key, const char* value, bool running);

    // [host] The host's program list is the table: only its count is told.
    void listPrograms();
    // [host] Under the library lock: configure may have changed the list. While a block may
    // run (running) the audio thread reads the table: the new one is set aside for it to
    // take at its next block (the timer then tells the host), or, where the synth cannot,
    // read at the next resume.
    void readProgramsAgain(bool running);
    // [host] The last readProgramsAgain set a list aside: table indices the caller holds
    // may not be the ones of the list the audio thread plays next (programs go by bank and
    // number then, see W6_Requests::setUnresolved).
    bool listAside() const { return aside; }
    // [host] At a resume, under the library lock: the list a configure left stale.
    void readStalePrograms(bool running);
    // [host] Outside the library lock: tells the host the list changed, once.
    void tellDisplayChanged();

    // [host] Refusal k (see W6_VENDOR_CONFIGURE_REFUSAL) into out; false past the last.
    bool refusal(uint32_t k, char* out, uint32_t size) const;

private:
    bool applyOne(const char* key, const char* value);
    void noteRefusal(const char* key, const char* message);

    W6_Plugin& plugin;
    W6_Synth& synth;
    W6_LibraryLock& lock;
    // Configure pairs of this instance: from the .cfg, a restored chunk; handed to every
    // instance made.
    W6_ConfigureStore store;
    // configure ran while the synth played: the program list is read at the next resume.
    bool programsStale;
    bool aside = false;
    // The program list was read again; the host is told outside the library lock.
    std::atomic<bool> displayChanged;
    // The refusals kept, W6_CONFIGURE_REFUSAL_BYTES each; made at the first one.
    char* refusals = nullptr;
    uint32_t numRefusals = 0;
};
