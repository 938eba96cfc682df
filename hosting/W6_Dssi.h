#pragma once

#include <cstdint>

#include <dssi.h>

#include "hosting/W6_DssiEvents.h"
#include "hosting/W6_DssiGroup.h"
#include "hosting/W6_Ladspa.h"

constexpr uint32_t W6_MAX_PROGRAMS = 65536;       // programs read of a synth that lists more (or never ends)
constexpr uint32_t W6_PROGRAM_NAME_LENGTH = 24;   // characters kept of a program name
constexpr uint32_t W6_PROGRAM_NAME_SIZE = W6_PROGRAM_NAME_LENGTH + 1;   // bytes of the longest name kept
// Names between two marks of the name pool: finding one reads at most this many less one.
constexpr uint32_t W6_PROGRAM_NAME_STRIDE = 16;

// One program of the hosted plug-in, copied: the plug-in may reuse its own record. Its name
// lies in the table's name pool (getProgramName): synths list thousands of programs, and
// every instance keeps the table.
struct W6_ProgramInfo {
    uint32_t bank;
    uint32_t program;
};

// [any] Name index of a table's name pool (see W6_Dssi's programNames and programNameMarks);
// "" past the table or for a pool that does not hold it.
const char* W6_ProgramNameIn(const char* names, uint32_t nameBytes, const uint32_t* marks, uint32_t count,
                             uint32_t index);
// [any] Table index of bank/program among count entries, -1 when they lack it.
int32_t W6_FindProgramIn(const W6_ProgramInfo* entries, uint32_t count, uint32_t bank, uint32_t program);

// Tag for a W6_Dssi placed in storage that is already zero-filled (inside an instance
// made by the plug-in framework's operator new): its event queue is not cleared again.
struct W6_ZeroFilledStorage {};
inline constexpr W6_ZeroFilledStorage W6_ZERO_FILLED_STORAGE{};

// [any] How a controller mapped to control input `control` (port info, range hint bits hint)
// sets its value: bounds as the hint gives them (a NaN bound bounds nothing, reversed bounds
// are taken the right way round) and the port's shape.
W6_MidiMapping W6_ControllerMapping(uint32_t control, const W6_PortInfo& info, int32_t hint);

// Hosts one DSSI plug-in on top of the LADSPA life cycle: program table, MIDI event
// queue and the synth calls. Queueing and running never allocate or lock.
class W6_Dssi : public W6_Ladspa {
public:
    const DSSI_Descriptor* dssiDescriptor = nullptr;
    DSSI_Descriptor_Function dssiDescriptorFunc = nullptr;
    W6_MidiQueue midi;                                // the block's messages
    uint32_t numMidiEvents = 0;                       // events of the coming synth call
    snd_seq_event_t midiEvents[W6_MAX_MIDI_EVENTS];   // ticks from that call's first frame
    uint32_t numDssiPrograms = 0;
    W6_ProgramInfo* dssiPrograms = nullptr;   // in the plug-in's order; sized to them
    uint32_t programCapacity = 0;
    // Every name of the table, each terminated, in its order; and the pool offset of names
    // 0, W6_PROGRAM_NAME_STRIDE, 2 * W6_PROGRAM_NAME_STRIDE, ...
    char* programNames = nullptr;
    uint32_t programNameBytes = 0;
    uint32_t* programNameMarks = nullptr;

    // [host] Every table cleared.
    W6_Dssi();
    // [host] The event queue keeps the zeros its storage already holds;
    // only for storage known to be zero-filled.
    explicit W6_Dssi(W6_ZeroFilledStorage);

    // [host] Frees the program table; the owner calls cleanup and unload first.
    ~W6_Dssi() override;

    // [host] Opens the library and looks up "dssi_descriptor" only; false without it (the
    // library then stays open). descriptorFunc stays null: DSSI libraries only.
    bool load(const char* path) override;

    // [host] As the LADSPA host's, and forgets the DSSI descriptor too.
    void unload() override;

    // [host] Number of DSSI descriptors; 0 without the entry point.
    int32_t getDescriptorCount() override;

    // [host] Selects DSSI descriptor index and, through it, the LADSPA descriptor. Past the
    // last one: false, dssiDescriptor null, the LADSPA descriptor kept.
    bool selectDescriptor(uint32_t index) override;

    // [host] Copies the instance's programs (at most W6_MAX_PROGRAMS, names cut to
    // W6_PROGRAM_NAME_LENGTH) into a new table sized to them, in place of the one there is;
    // none without an instance. Nothing may be reading the table meanwhile.
    virtual void readPrograms();
    // [any] Programs in the table.
    virtual uint32_t getProgramCount();
    // [any] Name of table entry index; "" past the table.
    virtual const char* getProgramName(uint32_t index) const;
    // [audio] Selects table entry index through selectProgram; ignored past the table. [host]
    // only while no block can run.
    virtual void setProgram(uint32_t index);
    // Extension point without behaviour, kept on purpose for code built on this host; nothing calls it.
    virtual void programsHook();

    // [audio] Queues one MIDI channel message at frame offset of the coming block (see
    // W6_MidiQueue::queue for what is taken and what gives way when it is full).
    virtual void queueMidiEvent(int32_t offset, uint32_t status, uint32_t data1, uint32_t data2);
    // [any] Empties the queue and the events of the coming call.
    virtual void clearMidiEvents();
    // [audio] Starts handing out a block of frames in pieces of at most maxPiece frames, cut
    // where a MIDI program change or a mapped controller must act between synth calls.
    void beginBlock(uint32_t frames, uint32_t maxPiece);
    // [audio] The block's next piece; its events become those of the coming synth call.
    // The caller selects piece.program, applies piece.changes, then runs the synth.
    bool nextPiece(W6_MidiPiece& piece);
    // [any] Table index of bank/program, -1 when the table lacks it.
    int32_t findProgram(uint32_t bank, uint32_t program) const;
    // [host] Asks the instance which controller drives each control input, once per
    // instance: a control-class call, made where instantiate is (the caller holds the
    // library's lock across both, never the audio thread).
    void readMidiControllers();
    // [host] As the LADSPA host's, then reads the instance's controller map.
    void instantiate(uint32_t sampleRate) override;

    // [host] The plug-in's configure; its answer (an error text or null) belongs to the
    // caller, who frees it with free(). Null without an instance or with a null key/value.
    virtual char* configure(const char* key, const char* value);
    // [host] The plug-in's program record index, valid until its next get_program,
    // deactivate or configure; null without an instance.
    virtual const DSSI_Program_Descriptor* getProgram(uint32_t index);
    // [audio] Selects bank/program on the instance (audio class); [host] only while no block can run.
    virtual void selectProgram(uint32_t bank, uint32_t program);
    // [host] MIDI controller mapped to a control input port, -1 (DSSI_NONE) without an
    // instance or for a port that is no control input.
    virtual int32_t getMidiController(uint32_t port);
    // [audio] One synth call with the current piece's events, which are then consumed.
    // Outside a block begun here, the queue is taken as one piece of sampleCount frames (its
    // program change selected first; mapped controllers have no port to go to here). Does
    // nothing (events stay queued) unless activated and the plug-in has the call.
    virtual void runSynth(uint32_t sampleCount);
    virtual void runSynthAdding(uint32_t sampleCount);
    // [audio] runSynth for a piece just handed out by nextPiece (or with nothing queued):
    // straight to the synth call kept at activate.
    void runPiece(uint32_t sampleCount) {
        if (activated && pieceCall != nullptr) {
            pieceCall(instance, sampleCount, midiEvents, numMidiEvents);
            numMidiEvents = 0;
            return;
        }
        runSynth(sampleCount);
    }

    // [any] The synth call runPiece makes straight away: run_synth while the instance is
    // active (not through a group), else null.
    auto synthCall() const { return pieceCall; }

    // A plug-in with run_multiple_synths and no run_synth is played through its group
    // (W6_DssiGroup.h): its instances are made, started, stopped and ended through it, and
    // its audio ports are the group's to connect. Other plug-ins: as the LADSPA host's.
    W6_DssiGroup group;
    // [host] True when an instance made now would start such a plug-in's engine, which then
    // keeps that rate for the process's life.
    bool wouldStartEngine();
    void connectPort(uint32_t port, LADSPA_Data* data) override;
    void activate() override;
    void deactivate() override;
    void cleanup() override;
    // A member of an instance group is never parked: the group's engine plays every member
    // it holds.
    bool park() override;

private:
    void freePrograms();
    // The plug-in's run_synth while its instance is active (not through a group), else null.
    void (*pieceCall)(LADSPA_Handle, unsigned long, snd_seq_event_t*, unsigned long) = nullptr;
    bool attachGroup();
    void makeInstance(uint32_t sampleRate);
    void takeQueue(uint32_t sampleCount);
};
