// A DSSI plug-in with one engine for all its instances, played only through
// run_multiple_synths, as fluidsynth-dssi is, and strict about DSSI's rules for it. It
// counts as a violation: any two of its calls overlapping (they are all of the
// instantiation or audio class of one instance group), a run_multiple_synths call that
// leaves out an active instance or names an inactive one, events out of order or past the
// block, and an instantiate after the last cleanup while the library stayed loaded (the
// engine is gone then, as fluidsynth-dssi's is).
//
// Out L of an instance is the velocity / 127 of its sounding note (0 when none), changing
// at the event's frame; Out R is the engine's clock plus one: frames the engine has run, so
// an instance's blocks continue it frame by frame exactly when the engine ran once per
// block, and a block of zeros is one the engine never rendered. Each note-on is logged with
// the instance, engine frame and program it played at; a test may make every run take time.
// As fluidsynth-dssi does after loading its soundfont, a new instance takes its first
// program (0) at its first run, whatever was selected before it.
#include <dssi.h>
#include <ladspa.h>

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tests/hosting/group_fixture.h"

namespace {

constexpr unsigned long OUT_L = 0, OUT_R = 1;
constexpr int MAX_INSTANCES = 64;

struct Instance {
    bool active;
    float* out[2];
    float level;
    int number;
    int program;
    bool ran;
};

std::atomic<int> inFlight{0};
Instance* instances[MAX_INSTANCES];
int numInstances = 0;
bool engineUp = false;
bool engineGone = false;
unsigned long engineClock = 0;
W6grp_Stats stats;
int made = 0;

// Every call enters here: a second call inside is an overlap.
struct Call {
    Call() {
        if (inFlight.fetch_add(1) != 0) stats.overlaps.fetch_add(1);
        stats.calls.fetch_add(1);
    }
    ~Call() { inFlight.fetch_sub(1); }
};

void burn() {
    // Widens the window in which an overlapping call would be seen.
    std::atomic<int> spins{0};
    while (spins.fetch_add(1, std::memory_order_relaxed) < 2000) {
    }
}

int activeCount() {
    int n = 0;
    for (int i = 0; i < numInstances; ++i) n += instances[i]->active ? 1 : 0;
    return n;
}

LADSPA_Handle instantiate(const LADSPA_Descriptor*, unsigned long) {
    Call call;
    if (engineGone) stats.reusedEngine.fetch_add(1);
    if (numInstances >= MAX_INSTANCES) return nullptr;
    auto* instance = static_cast<Instance*>(calloc(1, sizeof(Instance)));
    instance->number = ++made;
    instances[numInstances++] = instance;
    engineUp = true;
    stats.live.store(numInstances);
    if (numInstances > stats.mostLive.load()) stats.mostLive.store(numInstances);
    return instance;
}

void connectPort(LADSPA_Handle h, unsigned long port, LADSPA_Data* data) {
    Call call;
    auto* instance = static_cast<Instance*>(h);
    if (port <= OUT_R) instance->out[port] = data;
}

void activate(LADSPA_Handle h) {
    Call call;
    burn();
    static_cast<Instance*>(h)->active = true;
    static_cast<Instance*>(h)->level = 0;
}

void deactivate(LADSPA_Handle h) {
    Call call;
    burn();
    static_cast<Instance*>(h)->active = false;
}

void cleanup(LADSPA_Handle h) {
    Call call;
    for (int i = 0; i < numInstances; ++i) {
        if (instances[i] != h) continue;
        instances[i] = instances[--numInstances];
        break;
    }
    free(h);
    stats.live.store(numInstances);
    // The engine goes with the last instance and is never made again in this mapping.
    if (numInstances == 0 && engineUp) engineGone = true;
}

void selectProgram(LADSPA_Handle h, unsigned long bank, unsigned long program) {
    Call call;
    stats.selects.fetch_add(1);
    static_cast<Instance*>(h)->program = static_cast<int>(bank * 128 + program);
}

void runMultipleSynths(unsigned long count, LADSPA_Handle* handles, unsigned long frames, snd_seq_event_t** events,
                       unsigned long* eventCounts) {
    Call call;
    stats.runs.fetch_add(1);
    if (static_cast<int>(count) != activeCount()) stats.wrongMembers.fetch_add(1);
    for (unsigned long i = 0; i < count; ++i) {
        auto* instance = static_cast<Instance*>(handles[i]);
        if (!instance->active) stats.wrongMembers.fetch_add(1);
        if (!instance->ran) instance->program = 0;
        instance->ran = true;
        unsigned long e = 0;
        for (unsigned long f = 0; f < frames; ++f) {
            for (; e < eventCounts[i] && events[i][e].time.tick <= f; ++e) {
                const snd_seq_event_t& event = events[i][e];
                if (event.type == SND_SEQ_EVENT_NOTEON) {
                    instance->level = static_cast<float>(event.data.note.velocity) / 127.0f;
                    stats.noteOns.fetch_add(1);
                    int at = stats.numPlayed.load();
                    if (at < W6grp_Stats::MAX_PLAYED) {
                        stats.played[at] = {instance->number, engineClock + f, event.data.note.velocity,
                                            instance->program};
                        stats.numPlayed.store(at + 1);
                    }
                } else if (event.type == SND_SEQ_EVENT_NOTEOFF) {
                    instance->level = 0;
                }
            }
            if (instance->out[OUT_L] != nullptr) instance->out[OUT_L][f] = instance->level;
            if (instance->out[OUT_R] != nullptr) instance->out[OUT_R][f] = static_cast<float>(engineClock + f + 1);
        }
        for (unsigned long k = 1; k < eventCounts[i]; ++k)
            if (events[i][k].time.tick < events[i][k - 1].time.tick) stats.badEvents.fetch_add(1);
        if (eventCounts[i] > 0 && events[i][eventCounts[i] - 1].time.tick >= frames) stats.badEvents.fetch_add(1);
    }
    burn();
    if (long cost = stats.runNsPerFrame.load(); cost > 0) {
        long ns = cost * static_cast<long>(frames);
        timespec pause{ns / 1000000000L, ns % 1000000000L};
        nanosleep(&pause, nullptr);
    }
    engineClock += frames;
}

const LADSPA_PortDescriptor portKinds[2] = {LADSPA_PORT_AUDIO | LADSPA_PORT_OUTPUT,
                                            LADSPA_PORT_AUDIO | LADSPA_PORT_OUTPUT};
const char* const portNames[2] = {"Out L", "Out R"};
const LADSPA_PortRangeHint portHints[2] = {{0, 0, 0}, {0, 0, 0}};

const LADSPA_Descriptor ladspa = {
    9101,    "group_engine", 0,           "Group engine", "w6",    "none",  2,       portKinds,  portNames, portHints,
    nullptr, instantiate,    connectPort, activate,       nullptr, nullptr, nullptr, deactivate, cleanup};

// No configure, program list, controllers, run_synth or run_synth_adding: run_multiple_synths only.
const DSSI_Descriptor dssi = {1,       &ladspa, nullptr, nullptr,           selectProgram,
                              nullptr, nullptr, nullptr, runMultipleSynths, nullptr};

}   // namespace

extern "C" __attribute__((visibility("default"))) const DSSI_Descriptor* dssi_descriptor(unsigned long index) {
    return index == 0 ? &dssi : nullptr;
}

extern "C" __attribute__((visibility("default"))) W6grp_Stats* w6grp_stats() {
    return &stats;
}
