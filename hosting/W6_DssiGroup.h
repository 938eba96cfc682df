// Instances of a plug-in that offers only run_multiple_synths share one engine in its
// library, and DSSI requires every call of it to include ALL active instances of that
// plug-in in the process (same library file and label), whichever module copy made them.
// A member whose block finds fewer frames rendered for it than it must give runs the whole
// group: every active member with its pending events, each into buffers of its own, which
// the others take from when their own block comes. Hosts hand each track its events just
// before its block, whatever order or thread the tracks run in, so a member cannot know the
// others' events when it runs them: every member plays its events the group's latency late
// (the largest block any member is handed), the same for all, which hosts compensate once
// told. A member holding more than that (its host skipped it while the others played) drops
// its oldest frames, so its sound never lags its events by more.
//
// Such a plug-in's engine also lives in library-wide state that its authors only tested
// from load to exit (fluidsynth-dssi reuses its freed engine at the first instantiate after
// its last cleanup; after an unload and reload, the libraries under it hang registering
// their types a second time): a library whose plug-in joined a group is kept loaded for
// the process's life, and its last instance is kept (deactivated, never run) until another
// instance of it is made.
#pragma once

#include <atomic>
#include <cstdint>

#include <dssi.h>

struct W6_LibraryMeeting;

constexpr uint32_t W6_GROUP_MAX_MEMBERS = 64;       // active instances of one plug-in played together
constexpr uint32_t W6_GROUP_MAX_CHANNELS = 16;      // audio ports of each direction a member is played with
constexpr uint32_t W6_GROUP_PENDING_EVENTS = 512;   // events a member keeps for the group's next run
constexpr uint32_t W6_GROUP_FRAMES = 16384;         // frames a member can hold rendered ahead of its block
constexpr uint32_t W6_GROUP_MAX_CONTROLS = 256;     // control ports of a member the group keeps a copy of

// One instance's place in its group. Lives inside the instance (in the image of the copy
// that made it); whichever copy runs the group reads and writes it while holding the
// group, except where a field says otherwise.
struct W6_GroupMember {
    LADSPA_Handle handle;
    uint32_t numOutputs;
    uint32_t numInputs;
    uint32_t outputPorts[W6_GROUP_MAX_CHANNELS];
    uint32_t inputPorts[W6_GROUP_MAX_CHANNELS];
    float* rendered;      // numOutputs channels of W6_GROUP_FRAMES, each starting with its oldest frame
    float* silence;       // W6_GROUP_FRAMES zeros that audio inputs read
    uint32_t available;   // frames rendered and not yet taken
    uint32_t numPending;
    snd_seq_event_t pending[W6_GROUP_PENDING_EVENTS];   // ticks from the first frame not rendered yet
    uint32_t numSelects;                                // W6_GROUP_SELECT entries among them
    uint32_t blockFrames;                               // the most frames its host said one block has (0: not said)
    uint32_t largestBlock;                              // the most it was handed in one block since it was started
    // The owner's own (its audio thread's): where its outputs go this block, the rate its
    // waits are measured in, and events of blocks in which the group could not be entered
    // (ticks from the first of those blocks).
    float* destinations[W6_GROUP_MAX_CHANNELS];
    uint32_t sampleRate;
    uint32_t numHeld;
    uint32_t heldFrames;
    snd_seq_event_t held[W6_GROUP_PENDING_EVENTS];
    // A select_program for the frame the owner's next block starts at (W6_PROGRAM_REQUESTED
    // | bank << 32 | program), which that block's run puts among its events.
    std::atomic<uint64_t> programRequest;
    // Control ports. The plug-in reads and writes the group's copy (values), which whichever
    // thread runs the group touches under it; the owner's own values (the owner's audio
    // thread's) are taken in and given back on the owner's thread in its block, under the
    // group: what changed since it last gave them (lastGiven), and what the plug-in wrote.
    // asked: the inputs when the owner last asked for a select; a select made later, in a
    // run, leaves a value the owner set since as the owner set it (the synth's program would
    // overwrite it behind the host's back).
    uint32_t numControls;
    uint32_t controlPorts[W6_GROUP_MAX_CONTROLS];
    float* ownerValues[W6_GROUP_MAX_CONTROLS];
    bool controlIsInput[W6_GROUP_MAX_CONTROLS];
    float values[W6_GROUP_MAX_CONTROLS];
    float lastGiven[W6_GROUP_MAX_CONTROLS];
    std::atomic<float> asked[W6_GROUP_MAX_CONTROLS];
    bool selected;   // a select was made since the owner last took the inputs back
};

constexpr uint64_t W6_PROGRAM_REQUESTED = 1ULL << 63;
// The type of a pending or held entry that is a select_program (bank and program in
// data.raw32.d[0] and d[1]), never handed to the plug-in: the sequencer's "no event",
// which the MIDI a member is given never has.
constexpr snd_seq_event_type_t W6_GROUP_SELECT = SND_SEQ_EVENT_NONE;

// What the members of one plug-in share: in the meeting record, the same for every copy.
struct W6_DssiGroupShared {
    // 0 free; W6_GROUP_RUNNING while an audio thread runs the group; W6_GROUP_HOST while a
    // host thread makes, starts, stops or ends a member (those never overlap a run); with
    // W6_GROUP_WAITERS while a thread sleeps on it (a futex word) until it is left.
    std::atomic<uint32_t> state;
    // Frames every member's events sound late: the most any active member's block has.
    // Written under the group, read by anyone.
    std::atomic<uint32_t> latency;
    uint32_t numMembers;
    W6_GroupMember* members[W6_GROUP_MAX_MEMBERS];
    // The call's arrays, filled by the run that holds the group.
    LADSPA_Handle handles[W6_GROUP_MAX_MEMBERS];
    snd_seq_event_t* events[W6_GROUP_MAX_MEMBERS];
    unsigned long eventCounts[W6_GROUP_MAX_MEMBERS];
    // Instances made and not ended; the last one kept when its owner ended it.
    uint32_t live;
    LADSPA_Handle kept;
    const LADSPA_Descriptor* keptDescriptor;
};

// One instance's side of its group, owned by its W6_Dssi.
class W6_DssiGroup {
public:
    W6_DssiGroup() = default;
    ~W6_DssiGroup();
    W6_DssiGroup(const W6_DssiGroup&) = delete;
    W6_DssiGroup& operator=(const W6_DssiGroup&) = delete;

    // [any] Whether instances of this plug-in are played through a group: it offers
    // run_multiple_synths and no run_synth.
    static bool needed(const DSSI_Descriptor* descriptor);

    // [host] Joins the plug-in's group (label of descriptor in the library at path), so
    // the calls below apply. False when not needed, or no meeting record can be had (the
    // group then stays within this image).
    bool attach(const char* libraryPath, const DSSI_Descriptor* descriptor);
    bool attached() const { return shared != nullptr; }
    // [host] Whether the plug-in's engine is up in the process (some instance of it lives).
    // An engine keeps the rate it was made at: the first instance made decides it.
    bool engineUp() const { return shared != nullptr && shared->live > 0; }

    // [host] The most frames one block of this member will have (the host's block size),
    // before activate: it decides the group's latency from the start. Without it the group
    // learns the block sizes from the blocks, and its latency grows with the first longer one.
    void setBlockFrames(uint32_t frames) { declaredBlock = frames; }
    // [any] Frames by which every member of the group plays its events late, the same for
    // all of them: for the host's delay compensation (0 outside a group). It changes only
    // when a member with a longer block is started or the longest one stopped, or a block
    // longer than any said comes.
    uint32_t latency() const {
        const std::atomic<uint32_t>* source = latencyOf.load(std::memory_order_acquire);
        return source != nullptr ? source->load(std::memory_order_relaxed) : 0;
    }

    // [host] The instantiation-class calls, kept apart from the group's runs. instantiate
    // answers the new handle (null when the plug-in made none); cleanup may keep the
    // instance as the library's last (see above). The caller keeps the library's calls
    // serialised, as for every plug-in.
    LADSPA_Handle instantiate(uint32_t sampleRate, uint32_t numOutputs, const uint32_t* outputPorts, uint32_t numInputs,
                              const uint32_t* inputPorts);
    void activate();
    void deactivate();
    void cleanup();

    // [host] connect_port for a control port, kept apart from the group's runs. Audio ports
    // are the group's to connect: an output's destination is only noted, for the owner's
    // next run.
    void connectPort(uint32_t port, float* data);

    // [any] select_program is an audio-class call of the whole group: while active, it is
    // made at the frame where this member's next block begins, the group's latency late as
    // that block's events (the group's run stops there, selects, and goes on), so that notes
    // still pending from earlier blocks keep the program they were played with, and the
    // block's own notes get this one. Otherwise at once.
    void selectProgram(uint32_t bank, uint32_t program);

    // [audio] One block of frames (at most W6_GROUP_FRAMES) of this member, with its events
    // (in time order, ticks inside the block), into the destinations its outputs were
    // connected to; the events sound latency() frames late. Runs the group first when this
    // member has fewer frames rendered than asked. Another audio thread's run of the group
    // is waited for, at most this block's length in time (a run renders no more than one
    // block of the group). When the group cannot be had (a host thread is starting or ending
    // a member, or that wait ran out), the block is silent and its events are kept for the
    // next.
    void run(uint32_t frames, const snd_seq_event_t* events, uint32_t count);

    const DSSI_Descriptor* dssiDescriptor = nullptr;
    W6_DssiGroupShared* shared = nullptr;
    W6_GroupMember* member = nullptr;   // while an instance exists
    bool active = false;

private:
    void enterAsHost();
    bool enterAsAudio(uint32_t frames);
    void leave();
    void updateLatency();
    void keepEvents(const snd_seq_event_t* events, uint32_t count, int64_t shift);
    uint32_t selectDue(W6_GroupMember& m);
    void selectLate(W6_GroupMember& m, uint32_t bank, uint32_t program);
    bool keepControl(uint32_t port, float* data);
    void takeControls();
    void giveControls();
    void runGroup(uint32_t frames);
    void silence(uint32_t frames);
    void freeMember();

    uint32_t declaredBlock = 0;
    // The group's latency while this member is active (for latency() from any thread).
    std::atomic<const std::atomic<uint32_t>*> latencyOf{nullptr};
};
