#include "hosting/W6_DssiGroup.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "hosting/W6_Meeting.h"
#include "support/W6_LateBound.h"

namespace {

// Only a host thread that finds the group busy waits.
namespace late {
W6_LATE_BOUND(sched_yield, 0)
W6_LATE_BOUND(nanosleep, 0)
}   // namespace late

constexpr uint32_t W6_GROUP_FREE = 0;
constexpr uint32_t W6_GROUP_RUNNING = 1;
constexpr uint32_t W6_GROUP_HOST = 2;

// An audio thread waits this long for another audio thread's run of the group (it renders
// one block of every member) before its own block falls back to silence.
constexpr long W6_GROUP_AUDIO_WAIT_NS = 2L * 1000 * 1000;
constexpr long W6_GROUP_HOST_POLL_NS = 100L * 1000;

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

long nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);   // answered in user space, no system call
    return t.tv_sec * 1000000000L + t.tv_nsec;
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

void W6_DssiGroup::enterAsHost() {
    timespec pause{0, W6_GROUP_HOST_POLL_NS};
    for (;;) {
        uint32_t expected = W6_GROUP_FREE;
        if (shared->state.compare_exchange_weak(expected, W6_GROUP_HOST, std::memory_order_acquire)) return;
        // An audio run ends within a block; another host thread may take longer.
        if (expected == W6_GROUP_RUNNING)
            late::sched_yield();
        else
            late::nanosleep(&pause, nullptr);
    }
}

void W6_DssiGroup::leaveAsHost() {
    shared->state.store(W6_GROUP_FREE, std::memory_order_release);
}

bool W6_DssiGroup::enterAsAudio() {
    long deadline = 0;
    for (;;) {
        uint32_t expected = W6_GROUP_FREE;
        if (shared->state.compare_exchange_weak(expected, W6_GROUP_RUNNING, std::memory_order_acquire)) return true;
        if (expected == W6_GROUP_HOST) return false;   // a member is being made or ended: no waiting for it
        if (expected == W6_GROUP_RUNNING) {
            long now = nowNs();
            if (deadline == 0) deadline = now + W6_GROUP_AUDIO_WAIT_NS;
            if (now > deadline) return false;
        }
    }
}

void W6_DssiGroup::leave() {
    shared->state.store(W6_GROUP_FREE, std::memory_order_release);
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
    leaveAsHost();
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
        shared->members[shared->numMembers++] = member;
        active = true;
    }
    leaveAsHost();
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
    if (plugin->deactivate != nullptr) plugin->deactivate(member->handle);
    active = false;
    member->numHeld = 0;
    leaveAsHost();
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
    leaveAsHost();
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
    plugin->connect_port(member->handle, port, data);
    leaveAsHost();
}

void W6_DssiGroup::selectProgram(uint32_t bank, uint32_t program) {
    if (member == nullptr || dssiDescriptor->select_program == nullptr) return;
    if (active) {
        member->programRequest.store(W6_PROGRAM_REQUESTED | uint64_t{bank & 0x7FFFFFFFu} << 32 | program,
                                     std::memory_order_release);
        return;
    }
    enterAsHost();
    dssiDescriptor->select_program(member->handle, bank, program);
    leaveAsHost();
}

void W6_DssiGroup::silence(uint32_t frames) {
    for (uint32_t k = 0; k < member->numOutputs; ++k)
        if (member->destinations[k] != nullptr) memset(member->destinations[k], 0, frames * sizeof(float));
}

// Appends to the member's pending events with ticks counted from its first frame not yet
// rendered: minus `subtract`, at least 0, never before the event appended last (the list
// stays in time order). Past the room left, events are dropped.
void W6_DssiGroup::keepEvents(const snd_seq_event_t* events, uint32_t count, uint32_t subtract) {
    W6_GroupMember& m = *member;
    for (uint32_t e = 0; e < count && m.numPending < W6_GROUP_PENDING_EVENTS; ++e) {
        snd_seq_event_t& kept = m.pending[m.numPending];
        kept = events[e];
        uint32_t tick = kept.time.tick > subtract ? kept.time.tick - subtract : 0;
        if (m.numPending > 0 && tick < m.pending[m.numPending - 1].time.tick)
            tick = m.pending[m.numPending - 1].time.tick;
        kept.time.tick = tick;
        ++m.numPending;
    }
}

void W6_DssiGroup::runGroup(uint32_t frames) {
    W6_DssiGroupShared& g = *shared;
    const LADSPA_Descriptor* plugin = dssiDescriptor->LADSPA_Plugin;
    while (frames > 0) {
        uint32_t chunk = frames < W6_GROUP_FRAMES ? frames : W6_GROUP_FRAMES;
        uint32_t count = 0;
        for (uint32_t i = 0; i < g.numMembers; ++i) {
            W6_GroupMember& m = *g.members[i];
            // A member whose blocks stopped coming (its host skips it) loses its oldest frames.
            if (m.available + chunk > W6_GROUP_FRAMES) {
                uint32_t drop = m.available + chunk - W6_GROUP_FRAMES;
                for (uint32_t k = 0; k < m.numOutputs; ++k) {
                    float* channel = m.rendered + size_t{k} * W6_GROUP_FRAMES;
                    memmove(channel, channel + drop, (m.available - drop) * sizeof(float));
                }
                m.available -= drop;
            }
            for (uint32_t k = 0; k < m.numOutputs; ++k)
                plugin->connect_port(m.handle, m.outputPorts[k],
                                     m.rendered + size_t{k} * W6_GROUP_FRAMES + m.available);
            for (uint32_t k = 0; k < m.numInputs; ++k) plugin->connect_port(m.handle, m.inputPorts[k], m.silence);
            uint64_t request = m.programRequest.exchange(0, std::memory_order_acquire);
            if ((request & W6_PROGRAM_REQUESTED) != 0 && dssiDescriptor->select_program != nullptr)
                dssiDescriptor->select_program(m.handle, static_cast<unsigned long>(request >> 32 & 0x7FFFFFFFu),
                                               static_cast<unsigned long>(request & 0xFFFFFFFFu));
            uint32_t due = 0;
            while (due < m.numPending && m.pending[due].time.tick < chunk) ++due;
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
            for (uint32_t e = 0; e < m.numPending; ++e) m.pending[e].time.tick -= chunk;
        }
        frames -= chunk;
    }
}

void W6_DssiGroup::run(uint32_t frames, const snd_seq_event_t* events, uint32_t count) {
    if (member == nullptr) return;
    if (frames > W6_GROUP_FRAMES) frames = W6_GROUP_FRAMES;
    if (!active || !enterAsAudio()) {
        for (uint32_t e = 0; e < count && member->numHeld < W6_GROUP_PENDING_EVENTS; ++e)
            member->held[member->numHeld++] = events[e];
        silence(frames);
        return;
    }
    W6_GroupMember& m = *member;
    // Events of silent blocks before this one come first, at once.
    keepEvents(m.held, m.numHeld, UINT32_MAX);
    m.numHeld = 0;
    // With frames rendered ahead (another member ran the group this cycle), events at or
    // past them are still on time; a block with any earlier one is played whole one
    // stretch late, which keeps its rhythm.
    uint32_t ahead = m.available;
    bool onTime = ahead == 0 || (count > 0 && events[0].time.tick >= ahead);
    keepEvents(events, count, onTime ? ahead : 0);
    if (frames > ahead) runGroup(frames - ahead);
    for (uint32_t k = 0; k < m.numOutputs; ++k) {
        float* channel = m.rendered + size_t{k} * W6_GROUP_FRAMES;
        if (m.destinations[k] != nullptr) memcpy(m.destinations[k], channel, frames * sizeof(float));
        memmove(channel, channel + frames, (m.available - frames) * sizeof(float));
    }
    m.available -= frames;
    leave();
}
