// The synth as the wrapper sees it: the one seam between the parts of the wrapper and the
// hosted DSSI synth. Everything above it speaks in these terms and in W6_MidiQueue's; no part
// above it sees a DSSI or LADSPA type. W6_LocalSynth plays the synth in this process (through
// W6_Dssi and its instance group); another implementation may forward the same operations to
// a helper process over shared memory.
//
// Threads and blocking, for every implementation:
// - [host] set-up calls (load, instantiate, park/unpark, activate, deactivate, cleanup,
//   unload, configure, readPrograms, findGui) are DSSI's instantiation and control classes;
//   the caller holds the library lock (W6_LibraryLock) around the synth calls among them, and
//   no block runs while instantiate, activate, deactivate, cleanup or a connect* runs. They
//   may block: in-process for as long as the synth's own call takes (a soundfont load in
//   configure, an engine start in instantiate: up to seconds); out of process as long as
//   that plus the helper's answer, bounded by the implementation's own time-out.
// - [audio] selectProgram, the connect* calls on the audio path, the MIDI queue, beginBlock,
//   nextPiece and runPiece never allocate, lock or log. In-process they never block (their
//   time is the synth's); out of process runPiece may wait for the helper's block, at most
//   one block's duration, and answers silence past it.
// - [any] the description (counts, ports, programs, failure, libraryId) never blocks and
//   changes only in load/readPorts/readPrograms, which no other thread overlaps; the one
//   exception is a program table read aside and taken by the audio thread (takePrograms).
//
// The audio path: the wrapper queues MIDI into midi() (host and GUI notes), connects the
// control inputs once to its value array and the first two outputs to the host's channels
// when they change, then per block either calls fastRun() straight away (the usual block:
// one piece, events already in the list) or cuts the block with beginBlock/nextPiece and per
// piece selects its program, writes its control changes and calls runPiece. One synth call is
// thus: the control values and the piece's events in, the outputs out. The control inputs'
// memory is read at every runPiece (the synth reads it in place; a helper process gets a copy
// of the values, or of those that changed), the outputs are written before runPiece returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosting/W6_DssiEvents.h"
#include "hosting/W6_Library.h"

// The ALSA sequencer event DSSI hands with each synth call, opaque above the seam.
struct snd_seq_event;

// The synth's run_synth with its instance: what the usual block calls straight away.
using W6_SynthRunCall = void (*)(void* instance, unsigned long frames, snd_seq_event* events, unsigned long count);

// What the usual block needs to call the synth without going through the seam: null call when
// every block must go through runPiece (no active instance, an instance group, a synth in
// another process). Valid until the next [host] life-cycle call.
struct W6_SynthFastRun {
    W6_SynthRunCall call;
    void* instance;
    snd_seq_event* events;   // the list midi() fills in place for that call
};

// Control ports the synth's description holds at the most.
constexpr uint32_t W6_SYNTH_MAX_CONTROL_PORTS = 512;

// Flags of W6_SynthPort::flags (as the port's descriptor and range hint say).
constexpr uint32_t W6_SYNTH_PORT_TOGGLED = 0x10;
constexpr uint32_t W6_SYNTH_PORT_INTEGER = 0x80;

// One control port of the synth: its number, name (valid while the synth is loaded), its
// default worked out from the hint, its bounds (0 and 1 where the hint names none) and
// whether the hint gives each bound.
struct W6_SynthPort {
    uint32_t port;
    const char* name;
    uint32_t flags;
    float defaultValue;
    float lowerBound;
    float upperBound;
    bool boundedBelow;
    bool boundedAbove;
};

// DSSI's reserved configure keys: the project directory, and the prefix of keys meant for the
// host rather than the synth.
constexpr const char* W6_SYNTH_PROJECT_DIRECTORY_KEY = "DSSI:PROJECT_DIRECTORY";
constexpr const char* W6_SYNTH_RESERVED_CONFIGURE_PREFIX = "DSSI:";

// Why nothing can be played, for the unconfigured copy's name.
enum class W6_SynthMissing : uint8_t {
    none,         // a playable descriptor
    library,      // the library did not load: see loadFailure()
    notDssi,      // it loaded but has no DSSI entry point
    descriptor,   // it has no descriptor at the configured index
};

class W6_Synth {
public:
    virtual ~W6_Synth() = default;

    // ---- Description -------------------------------------------------------------------
    // [host] Opens the library, selects descriptor index and reads its ports; MIDI of
    // channel (0 all, 1..16 one) is taken. Blocks for the library's load (dlopen). True when
    // a DSSI library was opened (its instances then go under the library lock).
    virtual bool load(const char* path, uint32_t descriptorIndex, uint32_t channel) = 0;
    // [host] Closes the library; the instance is cleaned up first (under the library lock).
    virtual void unload() = 0;
    // [any] Whether the library is loaded, and the file it is (for the library lock).
    virtual bool loaded() const = 0;
    virtual W6_FileId libraryId() const = 0;
    // [any] What stops the synth from being described, and why the library did not load.
    virtual W6_SynthMissing missing() const = 0;
    virtual W6_LoadFailure loadFailure() const = 0;
    // [any] The descriptor's name, maker and label (null without one), its unique id.
    virtual const char* name() const = 0;
    virtual const char* maker() const = 0;
    virtual const char* label() const = 0;
    virtual uint64_t uniqueId() const = 0;
    // [any] The descriptor can be played (run_synth or run_multiple_synths, the calls it needs).
    virtual bool playable() const = 0;
    // [any] The synth lists programs (get_program): a set-up instance is worth making.
    virtual bool hasPrograms() const = 0;
    // [any] Port counts; control input k and control output k (k below the count).
    virtual uint32_t numAudioInputs() const = 0;
    virtual uint32_t numAudioOutputs() const = 0;
    virtual uint32_t numControlInputs() const = 0;
    virtual uint32_t numControlOutputs() const = 0;
    virtual W6_SynthPort controlInput(uint32_t k) const = 0;
    // [any] The port numbers of the control outputs, ascending (numControlOutputs entries).
    virtual const uint32_t* controlOutputPorts() const = 0;
    // [any] Control input k's port number; 0 past the list.
    virtual uint32_t controlInputPort(uint32_t k) const = 0;

    // ---- Programs ----------------------------------------------------------------------
    // [host] Reads the instance's program list into the table (control class: under the
    // library lock; nothing may read the table meanwhile). No instance: an empty table.
    virtual void readPrograms() = 0;
    // [host] Under the library lock, while a block may run: reads the list into a table set
    // aside; the one in use stays until takePrograms. False when this implementation cannot
    // (the caller then reads the list with readPrograms once no block runs).
    virtual bool readProgramsAside() = 0;
    // [audio] At the start of a block, or [host] while no block runs: the table set aside
    // becomes the one in use (nothing is freed here). True when there was one.
    virtual bool takePrograms() = 0;
    // [any] The table: count, entry k's name ("" past it), bank and number; table index of
    // bank/number, -1 without it.
    virtual uint32_t programCount() const = 0;
    virtual const char* programName(uint32_t k) const = 0;
    // [any] Entry k's name copied into out (size bytes, terminated); false past the table. A
    // thread other than the one that reads the list uses this rather than programName,
    // whose answer lasts only until the list changes.
    virtual bool copyProgramName(uint32_t k, char* out, size_t size) const = 0;
    virtual uint32_t programBank(uint32_t k) const = 0;
    virtual uint32_t programNumber(uint32_t k) const = 0;
    virtual int32_t findProgram(uint32_t bank, uint32_t number) const = 0;
    // [audio] select_program of table entry k (ignored past the table); [host] only while no
    // block can run. Under the library lock: some synths share program data.
    virtual void selectProgram(uint32_t k) = 0;

    // ---- Instance life -----------------------------------------------------------------
    // [host] Whether an instance made now would start an engine shared by the process
    // (which then keeps that rate).
    virtual bool wouldStartEngine() = 0;
    // [host] An instance at rate (a live one is cleaned up first); the synth's controller
    // map is read with it.
    virtual void instantiate(uint32_t rate) = 0;
    // [host] Sets a never-activated instance aside / brings it back (see W6_Ladspa::park).
    virtual bool park() = 0;
    virtual bool unpark() = 0;
    virtual bool hasParked() const = 0;
    virtual void activate() = 0;
    virtual void deactivate() = 0;
    // [host] Ends the instance (deactivating it first) and a parked one.
    virtual void cleanup() = 0;
    // [any] An instance exists; it is active.
    virtual bool instantiated() const = 0;
    virtual bool activated() const = 0;
    // [host] configure; the synth's answer (an error text or null) is the caller's to free().
    virtual char* configure(const char* key, const char* value) = 0;
    // [host] Before activate: the longest block the host said it hands (its block size).
    virtual void setBlockFrames(uint32_t frames) = 0;
    // [any] Frames by which the synth's sound lags its events, for the host's delay
    // compensation: a synth whose instances play as one group plays them in step one block
    // late. Never blocks; 0 for a synth that plays each block as it comes.
    virtual uint32_t latency() const = 0;

    // ---- Ports -------------------------------------------------------------------------
    // Where each port reads or writes: the memory stays the wrapper's and lives as long as
    // the instance. [host] while no block runs; the two first audio outputs also [audio].
    virtual void connectControlInput(uint32_t k, float* value) = 0;
    virtual void connectControlOutput(uint32_t k, float* value) = 0;
    virtual void connectAudioInput(uint32_t k, float* channel) = 0;
    virtual void connectAudioOutput(uint32_t k, float* channel) = 0;

    // ---- Running -----------------------------------------------------------------------
    // [any] The queue the block's MIDI goes into ([audio] queue, [host] clear at resume).
    virtual W6_MidiQueue& midi() = 0;
    // [host] while no block runs: empties the queue and the events of the coming call.
    virtual void clearMidi() = 0;
    // [audio] Cuts a block of frames into pieces of at most maxPiece frames, where a program
    // change or a mapped controller acts; nextPiece hands each out (false at the end).
    virtual void beginBlock(uint32_t frames, uint32_t maxPiece) = 0;
    virtual bool nextPiece(W6_MidiPiece& piece) = 0;
    // [audio] One synth call of frames with the current piece's events (none outside a block).
    virtual void runPiece(uint32_t frames) = 0;
    // [host] The usual block's straight call (see W6_SynthFastRun); read after each life-cycle call.
    virtual W6_SynthFastRun fastRun() = 0;

    // ---- The synth's GUI ---------------------------------------------------------------
    // [host] The library's path as the loader resolved it (where its GUI folder is), and the
    // GUI program for this descriptor: false for none. One directory read, nothing started.
    virtual bool libraryPath(char* out, size_t size) const = 0;
    virtual bool findGui(char* out, size_t size) const = 0;
};
