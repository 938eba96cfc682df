#include "hosting/W6_DssiGroup.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hosting/W6_Meeting.h"

namespace {

// Values as bits: a NaN the owner set is a value like any other, and -0 is not 0.
bool sameBits(float a, float b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

constexpr uint32_t W6_GROUP_FREE = 0;
constexpr uint32_t W6_GROUP_RUNNING = 1;
constexpr uint32_t W6_GROUP_HOST = 2;
constexpr uint32_t W6_GROUP_HOLDER = 3;
constexpr uint32_t W6_GROUP_WAITERS = 4;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the state is a futex word");

// Sleeps while the state still reads `seen`, until woken or (when deadline is not null) the
// CLOCK_MONOTONIC time passes. Every copy's members live in this process: a private futex.
void sleepWhile(std::atomic<uint32_t>& state, uint32_t seen, const timespec* deadline) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, deadline,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wakeAll(std::atomic<uint32_t>& state) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr,
            0);
}

// Marks the state as waited for, so that whoever leaves wakes the sleepers; false when it
// changed meanwhile (look again).
bool markWaiting(std::atomic<uint32_t>& state, uint32_t& seen) {
    if ((seen & W6_GROUP_WAITERS) != 0) return true;
    uint32_t marked = seen | W6_GROUP_WAITERS;
    if (!state.compare_exchange_weak(seen, marked, std::memory_order_relaxed)) return false;
    seen = marked;
    return true;
}

// The oldest `drop` of a member's rendered frames go: its host never asked for them.
void dropOldest(W6_GroupMember& m, uint32_t drop) {
    for (uint32_t k = 0; k < m.numOutputs; ++k) {
        float* channel = m.rendered + size_t{k} * W6_GROUP_FRAMES;
        memmove(channel, channel + drop, (m.available - drop) * sizeof(float));
    }
    m.available -= drop;
}

// Groups of plug-ins whose library no meeting record could be had for: within this image.
// Only pointers in the image, the groups made when first needed: a table of the groups
// themselves would take the module's zero-filled data past the page the loader maps from
// the file, and cost an extra mapping at every load.
constexpr uint32_t W6_IMAGE_GROUPS = 8;
struct ImageGroup {
    const DSSI_Descriptor* descriptor;
    W6_DssiGroupShared* shared;
};
constinit ImageGroup imageGroups[W6_IMAGE_GROUPS]{};
pthread_mutex_t imageGroupsLock = PTHREAD_MUTEX_INITIALIZER;

W6_DssiGroupShared* imageGroup(const DSSI_Descriptor* descriptor) {
    pthread_mutex_lock(&imageGroupsLock);
    W6_DssiGroupShared* found = nullptr;
    for (auto& group : imageGroups) {
        if (group.descriptor == nullptr) {
            // Zero-filled, as the meeting's records are: a free group with no members.
            group.shared = static_cast<W6_DssiGroupShared*>(std::calloc(1, sizeof(W6_DssiGroupShared)));
            if (group.shared == nullptr) break;
            group.descriptor = descriptor;
        }
        if (group.descriptor == descriptor) {
            found = group.shared;
            break;
        }
    }
    pthread_mutex_unlock(&imageGroupsLock);
    return found;
}

// They go with the image, as a table in it would.
__attribute__((destructor)) void freeImageGroups() {
    for (auto& group : imageGroups) std::free(group.shared);
}

}   // namespace

// An instance its owner never ended must still leave the group: another member's run would
// reach it. The library is never unloaded (see attach), so its code is still there.
W6_DssiGroup::~W6_DssiGroup() {
    cleanup();
}

bool W6_DssiGroup::needed(const DSSI_Descriptor* descriptor) {
    return descriptor != nullptr && descriptor->LADSPA_Plugin != nullptr && descriptor->run_synth == nullptr &&
           descriptor->run_multiple_synths != nullptr;
}

bool W6_DssiGroup::attach(const char* libraryPath, const DSSI_Descriptor* descriptor) {
    if (!needed(descriptor)) return false;
    if (shared != nullptr && dssiDescriptor == descriptor) return true;
    const char* label = descriptor->LADSPA_Plugin->Label;
    W6_LibraryMeeting* meeting = W6_MeetLibrary(libraryPath);
    shared = static_cast<W6_DssiGroupShared*>(
        W6_MeetPlugin(meeting, label != nullptr ? label : "", sizeof(W6_DssiGroupShared)));
    if (shared == nullptr) shared = imageGroup(descriptor);
    if (shared == nullptr) return false;
    dssiDescriptor = descriptor;
    // Kept loaded for the process's life: its engine does not survive an unload (see the
    // header). The flag sticks to the library the loader already has.
    if (void* pin = dlopen(libraryPath, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pin);
    return true;
}

// A host thread sleeps until the group is free, however long another host thread or a run
// holds it.
void W6_DssiGroup::enterAsHost() {
    uint32_t seen = shared->state.load(std::memory_order_relaxed);
    for (;;) {
        if ((seen & W6_GROUP_HOLDER) == W6_GROUP_FREE) {
            if (shared->state.compare_exchange_weak(seen, seen | W6_GROUP_HOST, std::memory_order_acquire)) return;
            continue;
        }
        if (!markWaiting(shared->state, seen)) continue;
        sleepWhile(shared->state, seen, nullptr);
        seen = shared->state.load(std::memory_order_relaxed);
    }
}

// An audio thread never waits for a host thread (it may take any time to make a member), but
// does wait for another audio thread's run: that renders at most one block of the group, and
// this member's frames with it. The wait is bounded by this block's own length in time,
// which is what a real-time host gives the whole cycle: a run still going then has missed
// the cycle anyway, and this block is better silent than later still (an offline render,
// faster than real time, only gets there when the running thread was kept off the processor
// for a whole block). It sleeps on the state (no spinning that would keep the running
// thread off a core) and the run's leave wakes it.
bool W6_DssiGroup::enterAsAudio(uint32_t frames) {
    timespec deadline{-1, 0};
    uint32_t seen = shared->state.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t holder = seen & W6_GROUP_HOLDER;
        if (holder == W6_GROUP_FREE) {
            if (shared->state.compare_exchange_weak(seen, seen | W6_GROUP_RUNNING, std::memory_order_acquire))
                return true;
            continue;
        }
        if (holder == W6_GROUP_HOST) return false;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);   // answered in user space, no system call
        if (deadline.tv_sec < 0) {
            uint32_t rate = member->sampleRate > 0 ? member->sampleRate : 1;
            // A piece of a longer block (cut at an event) may wait as long as its whole block.
            uint32_t block = std::max(frames, member->blockFrames);
            long long ns = now.tv_nsec + static_cast<long long>(block) * 1000000000LL / rate;
            deadline.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000LL);
            deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
        } else if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            return false;
        }
        if (!markWaiting(shared->state, seen)) continue;
        sleepWhile(shared->state, seen, &deadline);
        seen = shared->state.load(std::memory_order_relaxed);
    }
}

// Whoever leaves wakes every sleeper: the next holder is whoever takes it first, and the
// others mark it again.
void W6_DssiGroup::leave() {
    uint32_t was = shared->state.exchange(W6_GROUP_FREE, std::memory_order_release);
    if ((was & W6_GROUP_WAITERS) != 0) wakeAll(shared->state);
}

// Under the group: the longest block of any active member, said or seen.
void W6_DssiGroup::updateLatency() {
    uint32_t longest = 0;
    for (uint32_t i = 0; i < shared->numMembers; ++i) {
        const W6_GroupMember& m = *shared->members[i];
        longest = std::max({longest, m.blockFrames, m.largestBlock});
    }
    shared->latency.store(std::min(longest, W6_GROUP_FRAMES), std::memory_order_relaxed);
}

LADSPA_Handle W6_DssiGroup::instantiate(uint32_t sampleRate, uint32_t numOutputs, const uint32_t* outputPorts,
                                        uint32_t numInputs, const uint32_t* inputPorts) {
    const LADSPA_Descriptor* plugin = dssiDescriptor != nullptr ? dssiDescriptor->LADSPA_Plugin : nullptr;
    if (shared == nullptr || plugin == nullptr || plugin->instantiate == nullptr || member != nullptr) return nullptr;
    if (numOutputs > W6_GROUP_MAX_CHANNELS || numInputs > W6_GROUP_MAX_CHANNELS) return nullptr;
    // Everything a run touches is made here, on the host thread.
    auto* made = static_cast<W6_GroupMember*>(calloc(1, sizeof(W6_GroupMember)));
    float* rendered = static_cast<float*>(calloc(size_t{W6_GROUP_FRAMES} * (numOutputs + 1), sizeof(float)));
    if (made == nullptr || rendered == nullptr) {
        free(made);
        free(rendered);
        return nullptr;
    }
    made->sampleRate = sampleRate;
    made->numOutputs = numOutputs;
    made->numInputs = numInputs;
    for (uint32_t k = 0; k < numOutputs; ++k) made->outputPorts[k] = outputPorts[k];
    for (uint32_t k = 0; k < numInputs; ++k) made->inputPorts[k] = inputPorts[k];
    made->rendered = rendered;
    made->silence = rendered + size_t{W6_GROUP_FRAMES} * numOutputs;

    enterAsHost();
    LADSPA_Handle handle = plugin->instantiate(plugin, sampleRate);
    if (handle != nullptr) {
        ++shared->live;
        // The new instance keeps the engine up: the kept one can go now.
        if (shared->kept != nullptr) {
            if (shared->keptDescriptor->cleanup != nullptr) shared->keptDescriptor->cleanup(shared->kept);
            shared->kept = nullptr;
            shared->keptDescriptor = nullptr;
            --shared->live;
        }
    }
    leave();
    if (handle == nullptr) {
        free(rendered);
        free(made);
        return nullptr;
    }
    made->handle = handle;
    member = made;
    return handle;
}

void W6_DssiGroup::activate() {
    if (member == nullptr || active) return;
    const LADSPA_Descriptor* plugin = dssiDescriptor->LADSPA_Plugin;
    enterAsHost();
    // Every active instance must be in every call: one that cannot join is not activated.
    if (shared->numMembers < W6_GROUP_MAX_MEMBERS) {
        if (plugin->activate != nullptr) plugin->activate(member->handle);
        member->available = 0;
        member->numPending = 0;
        member->numSelects = 0;
        member->programRequest.store(0, std::memory_order_relaxed);
        member->blockFrames = declaredBlock;
        member->largestBlock = 0;
        shared->members[shared->numMembers++] = member;
        updateLatency();
        active = true;
        latencyOf.store(&shared->latency, std::memory_order_release);
    }
    leave();
}

void W6_DssiGroup::deactivate() {
    if (member == nullptr || !active) return;
    const LADSPA_Descriptor* plugin = dssiDescriptor->LADSPA_Plugin;
    enterAsHost();
    for (uint32_t k = 0; k < shared->numMembers; ++k) {
        if (shared->members[k] != member) continue;
        shared->members[k] = shared->members[--shared->numMembers];
        shared->members[shared->numMembers] = nullptr;
        break;
    }
    updateLatency();
    if (plugin->deactivate != nullptr) plugin->deactivate(member->handle);
    active = false;
    latencyOf.store(nullptr, std::memory_order_release);
    member->numHeld = 0;
    member->heldFrames = 0;
    leave();
}

void W6_DssiGroup::cleanup() {
    if (member == nullptr) return;
    deactivate();
    const LADSPA_Descriptor* plugin = dssiDescriptor->LADSPA_Plugin;
    enterAsHost();
    if (shared->live == 1 && shared->kept == nullptr) {
        shared->kept = member->handle;
        shared->keptDescriptor = plugin;
    } else {
        if (plugin->cleanup != nullptr) plugin->cleanup(member->handle);
        --shared->live;
    }
    leave();
    freeMember();
}

void W6_DssiGroup::freeMember() {
    if (member == nullptr) return;
    free(member->rendered);
    free(member);
    member = nullptr;
}

void W6_DssiGroup::connectPort(uint32_t port, float* data) {
    if (member == nullptr) return;
    for (uint32_t k = 0; k < member->numOutputs; ++k) {
        if (member->outputPorts[k] != port) continue;
        member->destinations[k] = data;
        return;
    }
    for (uint32_t k = 0; k < member->numInputs; ++k)
        if (member->inputPorts[k] == port) return;
    const LADSPA_Descriptor* plugin = dssiDescriptor->LADSPA_Plugin;
    if (plugin->connect_port == nullptr || port >= plugin->PortCount) return;
    enterAsHost();
    if (!keepControl(port, data)) plugin->connect_port(member->handle, port, data);
    leave();
}

// Under the group, as a host: a control port reads and writes the group's copy, starting from
// the owner's value. False when it is no control port, or past the copies the group keeps
// (it then reads the owner's memory itself, as a plug-in outside a group does).
bool W6_DssiGroup::keepControl(uint32_t port, float* data) {
    const LADSPA_PortDescriptor kind = dssiDescriptor->LADSPA_Plugin->PortDescriptors[port];
    if (!LADSPA_IS_PORT_CONTROL(kind) || data == nullptr) return false;
    W6_GroupMember& m = *member;
    uint32_t k = 0;
    while (k < m.numControls && m.controlPorts[k] != port) ++k;
    if (k == W6_GROUP_MAX_CONTROLS) return false;
    if (k == m.numControls) m.controlPorts[m.numControls++] = port;
    m.ownerValues[k] = data;
    m.controlIsInput[k] = LADSPA_IS_PORT_INPUT(kind);
    m.values[k] = m.lastGiven[k] = *data;
    m.asked[k].store(*data, std::memory_order_relaxed);
    dssiDescriptor->LADSPA_Plugin->connect_port(m.handle, port, &m.values[k]);
    return true;
}

// [audio] The owner's, under the group: the inputs it changed since it last gave them.
void W6_DssiGroup::takeControls() {
    W6_GroupMember& m = *member;
    for (uint32_t k = 0; k < m.numControls; ++k) {
        if (!m.controlIsInput[k]) continue;
        const float now = *m.ownerValues[k];
        if (!sameBits(now, m.lastGiven[k])) m.values[k] = m.lastGiven[k] = now;
    }
}

// [audio] The owner's, under the group: what the plug-in wrote, its outputs and, after a
// select, its inputs (the program's values, as a plug-in outside a group leaves them).
void W6_DssiGroup::giveControls() {
    W6_GroupMember& m = *member;
    for (uint32_t k = 0; k < m.numControls; ++k) {
        if (!m.controlIsInput[k])
            *m.ownerValues[k] = m.values[k];
        else if (m.selected)
            *m.ownerValues[k] = m.lastGiven[k] = m.values[k];
    }
    m.selected = false;
}

void W6_DssiGroup::selectProgram(uint32_t bank, uint32_t program) {
    if (member == nullptr || dssiDescriptor->select_program == nullptr) return;
    if (active) {
        // The caller is the one that writes the values (the owner's audio thread, or a host
        // thread while no block runs): they are as the owner left them.
        for (uint32_t k = 0; k < member->numControls; ++k)
            if (member->controlIsInput[k]) member->asked[k].store(*member->ownerValues[k], std::memory_order_relaxed);
        member->programRequest.store(W6_PROGRAM_REQUESTED | uint64_t{bank & 0x7FFFFFFFu} << 32 | program,
                                     std::memory_order_release);
        return;
    }
    enterAsHost();
    dssiDescriptor->select_program(member->handle, bank, program);
    // No block runs (the caller's word): the program's values are the owner's at once.
    member->selected = true;
    giveControls();
    leave();
}

void W6_DssiGroup::silence(uint32_t frames) {
    for (uint32_t k = 0; k < member->numOutputs; ++k)
        if (member->destinations[k] != nullptr) memset(member->destinations[k], 0, frames * sizeof(float));
}

// Appends to the member's pending events with ticks counted from its first frame not yet
// rendered: the event's tick plus `shift`, at least 0, never before the event appended last
// (the list stays in time order). Past the room left, events are dropped.
void W6_DssiGroup::keepEvents(const snd_seq_event_t* events, uint32_t count, int64_t shift) {
    W6_GroupMember& m = *member;
    for (uint32_t e = 0; e < count && m.numPending < W6_GROUP_PENDING_EVENTS; ++e) {
        snd_seq_event_t& kept = m.pending[m.numPending];
        kept = events[e];
        int64_t at = static_cast<int64_t>(kept.time.tick) + shift;
        uint32_t tick = at > 0 ? static_cast<uint32_t>(at) : 0;
        if (m.numPending > 0 && tick < m.pending[m.numPending - 1].time.tick)
            tick = m.pending[m.numPending - 1].time.tick;
        kept.time.tick = tick;
        if (kept.type == W6_GROUP_SELECT) ++m.numSelects;
        ++m.numPending;
    }
}

// Makes the selects the member's pending list begins with at its first frame not rendered,
// and answers how many frames the group may render before the next one (UINT32_MAX: none):
// up to its frame, or one past it when events of that frame come before it in the list (a
// run of no frames is not a DSSI call to make).
uint32_t W6_DssiGroup::selectDue(W6_GroupMember& m) {
    uint32_t made = 0;
    while (made < m.numPending && m.pending[made].type == W6_GROUP_SELECT && m.pending[made].time.tick == 0) {
        const snd_seq_event_t& select = m.pending[made++];
        selectLate(m, select.data.raw32.d[0], select.data.raw32.d[1]);
    }
    if (made > 0) {
        m.numPending -= made;
        m.numSelects -= made;
        memmove(m.pending, m.pending + made, m.numPending * sizeof(snd_seq_event_t));
    }
    for (uint32_t e = 0; e < m.numPending && m.numSelects > 0; ++e) {
        if (m.pending[e].type != W6_GROUP_SELECT) continue;
        uint32_t at = m.pending[e].time.tick;
        return e > 0 && m.pending[e - 1].time.tick == at ? at + 1 : at;
    }
    return UINT32_MAX;
}

void W6_DssiGroup::selectLate(W6_GroupMember& m, uint32_t bank, uint32_t program) {
    bool changed[W6_GROUP_MAX_CONTROLS];
    for (uint32_t k = 0; k < m.numControls; ++k) {
        changed[k] = m.controlIsInput[k] && !sameBits(m.lastGiven[k], m.asked[k].load(std::memory_order_relaxed));
    }
    dssiDescriptor->select_program(m.handle, bank, program);
    for (uint32_t k = 0; k < m.numControls; ++k)
        if (changed[k]) m.values[k] = m.lastGiven[k];
    m.selected = true;
}

void W6_DssiGroup::runGroup(uint32_t frames) {
    W6_DssiGroupShared& g = *shared;
    const LADSPA_Descriptor* plugin = dssiDescriptor->LADSPA_Plugin;
    while (frames > 0) {
        uint32_t chunk = frames < W6_GROUP_FRAMES ? frames : W6_GROUP_FRAMES;
        for (uint32_t i = 0; i < g.numMembers; ++i)
            if (g.members[i]->numSelects > 0) chunk = std::min(chunk, selectDue(*g.members[i]));
        uint32_t count = 0;
        for (uint32_t i = 0; i < g.numMembers; ++i) {
            W6_GroupMember& m = *g.members[i];
            // A member whose blocks stopped coming (its host skips it) loses its oldest frames.
            if (m.available + chunk > W6_GROUP_FRAMES) dropOldest(m, m.available + chunk - W6_GROUP_FRAMES);
            for (uint32_t k = 0; k < m.numOutputs; ++k)
                plugin->connect_port(m.handle, m.outputPorts[k],
                                     m.rendered + size_t{k} * W6_GROUP_FRAMES + m.available);
            for (uint32_t k = 0; k < m.numInputs; ++k) plugin->connect_port(m.handle, m.inputPorts[k], m.silence);
            // Events after a select wait for the next piece, which it begins.
            uint32_t due = 0;
            while (due < m.numPending && m.pending[due].time.tick < chunk && m.pending[due].type != W6_GROUP_SELECT)
                ++due;
            g.handles[count] = m.handle;
            g.events[count] = m.pending;
            g.eventCounts[count] = due;
            ++count;
        }
        dssiDescriptor->run_multiple_synths(count, g.handles, chunk, g.events, g.eventCounts);
        for (uint32_t i = 0; i < count; ++i) {
            W6_GroupMember& m = *g.members[i];
            m.available += chunk;
            auto due = static_cast<uint32_t>(g.eventCounts[i]);
            m.numPending -= due;
            memmove(m.pending, m.pending + due, m.numPending * sizeof(snd_seq_event_t));
            // Those of a select's frame that came after it (then cut one frame later) are due at once.
            for (uint32_t e = 0; e < m.numPending; ++e)
                m.pending[e].time.tick = m.pending[e].time.tick > chunk ? m.pending[e].time.tick - chunk : 0;
        }
        frames -= chunk;
    }
}

void W6_DssiGroup::run(uint32_t frames, const snd_seq_event_t* events, uint32_t count) {
    if (member == nullptr) return;
    if (frames > W6_GROUP_FRAMES) frames = W6_GROUP_FRAMES;
    W6_GroupMember& m = *member;
    // A select made since the last block acts where this block begins, before its events.
    snd_seq_event_t select{};
    const uint64_t request = m.programRequest.exchange(0, std::memory_order_acquire);
    const uint32_t selects = (request & W6_PROGRAM_REQUESTED) != 0 ? 1 : 0;
    select.type = W6_GROUP_SELECT;
    select.data.raw32.d[0] = static_cast<uint32_t>(request >> 32 & 0x7FFFFFFFu);
    select.data.raw32.d[1] = static_cast<uint32_t>(request & 0xFFFFFFFFu);
    if (!active || !enterAsAudio(frames)) {
        if (selects > 0 && m.numHeld < W6_GROUP_PENDING_EVENTS) {
            m.held[m.numHeld] = select;
            m.held[m.numHeld++].time.tick = m.heldFrames;
        }
        for (uint32_t e = 0; e < count && m.numHeld < W6_GROUP_PENDING_EVENTS; ++e) {
            m.held[m.numHeld] = events[e];
            m.held[m.numHeld++].time.tick += m.heldFrames;
        }
        if (m.heldFrames < W6_GROUP_FRAMES) m.heldFrames += frames;
        silence(frames);
        return;
    }
    takeControls();
    if (frames > m.largestBlock) {
        m.largestBlock = frames;
        if (frames > shared->latency.load(std::memory_order_relaxed)) updateLatency();
    }
    uint32_t latency = shared->latency.load(std::memory_order_relaxed);
    // More frames rendered than the latency: blocks of this member were skipped (or silent)
    // while the others played. Their frames were never asked for; keeping them would make
    // every later event of this member late by as much.
    if (m.available > latency) dropOldest(m, m.available - latency);
    // An event at tick t sounds at t + latency of this block: `available` frames are
    // rendered already, so it is due that much less after the first frame not rendered.
    int64_t shift = static_cast<int64_t>(latency) - m.available;
    // Events of silent blocks before this one first, where they would have been.
    keepEvents(m.held, m.numHeld, shift - m.heldFrames);
    m.numHeld = 0;
    m.heldFrames = 0;
    keepEvents(&select, selects, shift);
    keepEvents(events, count, shift);
    if (frames > m.available) runGroup(frames - m.available);
    for (uint32_t k = 0; k < m.numOutputs; ++k) {
        float* channel = m.rendered + size_t{k} * W6_GROUP_FRAMES;
        if (m.destinations[k] != nullptr) memcpy(m.destinations[k], channel, frames * sizeof(float));
        memmove(channel, channel + frames, (m.available - frames) * sizeof(float));
    }
    m.available -= frames;
    giveControls();
    leave();
}
