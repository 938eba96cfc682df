/*
 * Hosts one DSSI synth on top of the LADSPA base class: it picks the descriptor, makes and ends
 * the instance, caches the program list and feeds queued MIDI to the run calls. A synth that
 * W6_DssiGroup::needed names is driven through the group member; once that member exists, the
 * life-cycle, port, program and runSynth calls go to it instead of the base class. Per block,
 * beginBlock and nextPiece split the queue into pieces for the run calls, or a run call takes the
 * whole queue by itself. Program changes found in the queue are looked up in the cached table, so
 * readPrograms must have run for them to match.
 */
#include "hosting/W6_Dssi.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "support/W6_ZeroFill.h"

namespace {

// Entries of a new program table, and bytes of its name pool, before they first grow: room
// for a bank of 128 or two without growing; both are cut to what was read.
constexpr uint32_t W6_PROGRAM_TABLE_START = 256;
constexpr uint32_t W6_PROGRAM_POOL_START = 4096;

// Stands in for a missing name, so name lookups never hand out null.
const char emptyName[] = "";

// Grows a realloc'd array to hold at least `needed` elements (doubling, from `start`);
// false when it cannot, the array then kept as it was.
template <typename T>
bool growTo(T*& array, uint32_t& capacity, uint64_t needed, uint32_t start) {
    if (needed <= capacity) return true;
    // Counted in 64 bits so that doubling cannot wrap before the limit check. From an empty array
    // with start 256, a need of 600 goes 256, 512, 1024.
    uint64_t grown = capacity > 0 ? capacity : start;
    while (grown < needed) grown *= 2;
    if (grown > UINT32_MAX) return false;
    auto* bigger = static_cast<T*>(realloc(array, static_cast<size_t>(grown) * sizeof(T)));
    if (bigger == nullptr) return false;
    array = bigger;
    capacity = static_cast<uint32_t>(grown);
    return true;
}

// Cuts a realloc'd array down to `count` elements; kept as it is when that fails.
template <typename T>
void shrinkTo(T*& array, uint32_t count) {
    // The count must not be 0: realloc to no bytes may free the block and return null, leaving the
    // array pointing at freed memory. readPrograms returns before this when it read nothing.
    if (auto* cut = static_cast<T*>(realloc(array, static_cast<size_t>(count) * sizeof(T)))) array = cut;
}

}   // namespace

W6_Dssi::W6_Dssi() : midiEvents{} {
    midi.setEventList(midiEvents);
}

// Hosts create and destroy an instance for every scan; the event queue is cleared once, by
// the allocation.
W6_Dssi::W6_Dssi(W6_ZeroFilledStorage) : midi(W6_MidiQueue::ZeroFilled{}) {
    // Neither the queue nor midiEvents is cleared in this constructor, so the object must be built
    // in storage that is already zero.
    W6_ASSERT_ZERO_FILLED(this);
    midi.setEventList(midiEvents);
}

W6_Dssi::~W6_Dssi() {
    freePrograms();
}

void W6_Dssi::freePrograms() {
    // Pointers, capacity and sizes are all reset along with the count, so lookups find an empty
    // list and a second call frees nothing twice.
    numDssiPrograms = 0;
    free(dssiPrograms);
    free(programNames);
    free(programNameMarks);
    dssiPrograms = nullptr;
    programNames = nullptr;
    programNameMarks = nullptr;
    programCapacity = 0;
    programNameBytes = 0;
}

bool W6_Dssi::load(const char* path) {
    if (!openLibrary(path)) return false;
    dssiDescriptorFunc = reinterpret_cast<DSSI_Descriptor_Function>(getSymbol("dssi_descriptor"));
    // A library that opens but has no dssi_descriptor, such as a plain LADSPA one, also answers
    // false.
    return dssiDescriptorFunc != nullptr;
}

void W6_Dssi::unload() {
    pieceCall = nullptr;
    if (!loaded || handle == nullptr) return;
    // The group member is ended first, while the descriptors are still set and before the base
    // class unloads.
    if (group.member != nullptr) cleanup();
    W6_Ladspa::unload();
    dssiDescriptor = nullptr;
    dssiDescriptorFunc = nullptr;
}

int32_t W6_Dssi::getDescriptorCount() {
    if (dssiDescriptorFunc == nullptr) return 0;
    // The list ends at the first index the library answers with null; the INT32_MAX bound keeps
    // the count from overflowing on a library that never does.
    int32_t count = 0;
    while (count < INT32_MAX && dssiDescriptorFunc(static_cast<unsigned long>(count)) != nullptr) ++count;
    return count;
}

bool W6_Dssi::selectDescriptor(uint32_t index) {
    if (dssiDescriptorFunc == nullptr) return false;
    dssiDescriptor = dssiDescriptorFunc(index);
    if (dssiDescriptor == nullptr) return false;
    const LADSPA_Descriptor* selected = dssiDescriptor->LADSPA_Plugin;
    // A live or parked instance belongs to the old descriptor and cannot serve another one, so it
    // is ended before the switch. Selecting the same descriptor again keeps it.
    if ((instantiated || parkedInstance != nullptr) && selected != descriptor) {
        if (group.member != nullptr)
            cleanup();
        else
            releaseInstance();
    }
    descriptor = selected;
    return descriptor != nullptr;
}

void W6_Dssi::readPrograms() {
    // The plug-in's record is valid only until its next get_program: each is copied at
    // once, in one pass; table and pool grow as they come and are cut to them at the end.
    W6_ProgramInfo* table = nullptr;
    char* pool = nullptr;
    uint32_t* marks = nullptr;
    uint32_t count = 0, tableCapacity = 0, poolCapacity = 0, markCapacity = 0, used = 0;
    while (count < W6_MAX_PROGRAMS) {
        const DSSI_Program_Descriptor* program = getProgram(count);
        if (program == nullptr) break;
        const char* name = program->Name != nullptr ? program->Name : emptyName;
        const size_t length = strnlen(name, W6_PROGRAM_NAME_LENGTH);
        // Room is made before anything is written or counted. When memory runs out, the programs
        // read so far stay complete and the rest are left out.
        if (!growTo(table, tableCapacity, uint64_t{count} + 1, W6_PROGRAM_TABLE_START) ||
            !growTo(pool, poolCapacity, uint64_t{used} + length + 1, W6_PROGRAM_POOL_START))
            break;
        // Every W6_PROGRAM_NAME_STRIDE-th program gets a mark, the offset of its name in the pool,
        // so a lookup need not walk from the start.
        if (count % W6_PROGRAM_NAME_STRIDE == 0) {
            if (!growTo(marks, markCapacity, uint64_t{count / W6_PROGRAM_NAME_STRIDE} + 1,
                        W6_PROGRAM_TABLE_START / W6_PROGRAM_NAME_STRIDE))
                break;
            marks[count / W6_PROGRAM_NAME_STRIDE] = used;
        }
        // Names lie back to back, each with its zero byte. "Piano" then "Bass" take offsets 0 and
        // 6 and leave used at 11. The zero is written here because strnlen may have cut the name
        // short.
        std::memcpy(pool + used, name, length);
        pool[used + length] = 0;
        used += static_cast<uint32_t>(length) + 1;
        table[count++] = {static_cast<uint32_t>(program->Bank), static_cast<uint32_t>(program->Program)};
    }
    // The old list goes even when nothing was read, so a synth without programs, or no instance at
    // all, leaves an empty list.
    freePrograms();
    if (count == 0) {
        free(table);
        free(pool);
        free(marks);
        return;
    }
    shrinkTo(table, count);
    shrinkTo(pool, used);
    // Rounded up so that a last, partly filled stride keeps its mark: with a stride of 16, 33
    // programs need 3 marks.
    shrinkTo(marks, (count + W6_PROGRAM_NAME_STRIDE - 1) / W6_PROGRAM_NAME_STRIDE);
    dssiPrograms = table;
    programNames = pool;
    programNameMarks = marks;
    programCapacity = count;
    programNameBytes = used;
    numDssiPrograms = count;
}

uint32_t W6_Dssi::getProgramCount() {
    return numDssiPrograms;
}

const char* W6_ProgramNameIn(const char* names, uint32_t nameBytes, const uint32_t* marks, uint32_t count,
                             uint32_t index) {
    if (index >= count || names == nullptr || marks == nullptr) return emptyName;
    // Starts at the nearest mark at or before the index and steps over the names between. With a
    // stride of 16, index 35 starts at marks[2] and skips 3 names.
    uint32_t at = marks[index / W6_PROGRAM_NAME_STRIDE];
    // Past the names before it; never past the pool, whatever it holds.
    for (uint32_t skip = index % W6_PROGRAM_NAME_STRIDE; skip > 0 && at < nameBytes; --skip) {
        const void* end = memchr(names + at, 0, nameBytes - at);
        if (end == nullptr) return emptyName;
        at = static_cast<uint32_t>(static_cast<const char*>(end) - names) + 1;
    }
    return at < nameBytes ? names + at : emptyName;
}

int32_t W6_FindProgramIn(const W6_ProgramInfo* entries, uint32_t count, uint32_t bank, uint32_t program) {
    // When two entries share bank and program, the first one wins.
    for (uint32_t k = 0; k < count; ++k)
        if (entries[k].bank == bank && entries[k].program == program) return static_cast<int32_t>(k);
    return -1;
}

const char* W6_Dssi::getProgramName(uint32_t index) const {
    return W6_ProgramNameIn(programNames, programNameBytes, programNameMarks, numDssiPrograms, index);
}

void W6_Dssi::setProgram(uint32_t index) {
    // The index is a position in the cached table, not a program number; one past the end is
    // ignored.
    if (index >= numDssiPrograms) return;
    selectProgram(dssiPrograms[index].bank, dssiPrograms[index].program);
}

void W6_Dssi::programsHook() {}

void W6_Dssi::queueMidiEvent(int32_t offset, uint32_t status, uint32_t data1, uint32_t data2) {
    midi.queue(offset, status, data1, data2);
}

void W6_Dssi::clearMidiEvents() {
    midi.clear();
    numMidiEvents = 0;
}

namespace {

int32_t lookUpProgram(const void* context, uint32_t bank, uint32_t program) {
    // The context must be the W6_Dssi that was passed as this to midi.beginBlock. The answer is a
    // table index, or -1 for no match.
    return static_cast<const W6_Dssi*>(context)->findProgram(bank, program);
}

}   // namespace

void W6_Dssi::beginBlock(uint32_t frames, uint32_t maxPiece) {
    // Events left over from an earlier piece must not reach the new block's first run call.
    numMidiEvents = 0;
    midi.beginBlock(frames, maxPiece, true, lookUpProgram, this);
}

bool W6_Dssi::nextPiece(W6_MidiPiece& piece) {
    // Fills midiEvents and numMidiEvents, which the next run call hands to the synth and then
    // counts as used up.
    return midi.nextPiece(piece, midiEvents, numMidiEvents);
}

int32_t W6_Dssi::findProgram(uint32_t bank, uint32_t program) const {
    return W6_FindProgramIn(dssiPrograms, numDssiPrograms, bank, program);
}

void W6_Dssi::instantiate(uint32_t sampleRate) {
    makeInstance(sampleRate);
    // Comes after makeInstance because the synth is asked through its instance. If none was made,
    // this only drops the old mappings.
    readMidiControllers();
}

W6_MidiMapping W6_ControllerMapping(uint32_t control, const W6_PortInfo& info, int32_t hint) {
    W6_MidiMapping mapping{control, info.lowerBound, info.upperBound, 0};
    // A NaN bound bounds nothing; reversed bounds are taken the right way round.
    if (LADSPA_IS_HINT_BOUNDED_BELOW(hint) && info.lowerBound == info.lowerBound) mapping.shape |= W6_MAP_BOUNDED_BELOW;
    if (LADSPA_IS_HINT_BOUNDED_ABOVE(hint) && info.upperBound == info.upperBound) mapping.shape |= W6_MAP_BOUNDED_ABOVE;
    // Bounds are swapped only when both count, so a NaN never gets this far. A range given as 1 to
    // 0 becomes 0 to 1.
    if ((mapping.shape & W6_MAP_BOUNDED_BELOW) && (mapping.shape & W6_MAP_BOUNDED_ABOVE) &&
        mapping.lower > mapping.upper) {
        mapping.lower = info.upperBound;
        mapping.upper = info.lowerBound;
    }
    if (info.flags & W6_PORT_LOGARITHMIC) mapping.shape |= W6_MAP_LOGARITHMIC;
    if (info.flags & W6_PORT_INTEGER) mapping.shape |= W6_MAP_INTEGER;
    if (info.flags & W6_PORT_TOGGLED) mapping.shape |= W6_MAP_TOGGLED;
    return mapping;
}

void W6_Dssi::readMidiControllers() {
    // Cleared before the checks, so mappings of an earlier instance never outlive it.
    midi.clearMappings();
    if (!instantiated || descriptor == nullptr) return;
    if (dssiDescriptor == nullptr || dssiDescriptor->get_midi_controller_for_port == nullptr) return;
    const LADSPA_PortRangeHint* hints = descriptor->PortRangeHints;
    for (uint32_t k = 0; k < numControlInputs; ++k) {
        const uint32_t port = controlInputs[k];
        const int32_t answer = getMidiController(port);
        if (!DSSI_CONTROLLER_IS_SET(answer)) continue;
        const LADSPA_PortRangeHintDescriptor hint = hints != nullptr ? hints[port].HintDescriptor : 0;
        // The mapping holds the position among the control inputs, not the port number: with
        // control inputs at ports 2 and 5, port 5 is mapped as control 1.
        const W6_MidiMapping mapping = W6_ControllerMapping(k, ports[port], hint);
        midi.mapController(answer, mapping);
    }
}

char* W6_Dssi::configure(const char* key, const char* value) {
    // Null here looks the same as the null a synth returns when it accepts the setting. Any text
    // returned is the caller's to free().
    if (!instantiated || dssiDescriptor == nullptr || dssiDescriptor->configure == nullptr) return nullptr;
    if (key == nullptr || value == nullptr) return nullptr;   // plug-ins compare them unchecked
    return dssiDescriptor->configure(instance, key, value);
}

const DSSI_Program_Descriptor* W6_Dssi::getProgram(uint32_t index) {
    if (!instantiated || dssiDescriptor == nullptr || dssiDescriptor->get_program == nullptr) return nullptr;
    return dssiDescriptor->get_program(instance, index);
}

void W6_Dssi::selectProgram(uint32_t bank, uint32_t program) {
    // A group member takes its selection through the group; the synth's own select_program is
    // called only without one.
    if (group.member != nullptr) {
        group.selectProgram(bank, program);
        return;
    }
    if (!instantiated || dssiDescriptor == nullptr || dssiDescriptor->select_program == nullptr) return;
    dssiDescriptor->select_program(instance, bank, program);
}

int32_t W6_Dssi::getMidiController(uint32_t port) {
    if (!instantiated || dssiDescriptor == nullptr || dssiDescriptor->get_midi_controller_for_port == nullptr)
        return DSSI_NONE;
    // The plug-in's answer is undefined for anything but a control input port.
    if (descriptor == nullptr || port >= descriptor->PortCount || descriptor->PortDescriptors == nullptr)
        return DSSI_NONE;
    const LADSPA_PortDescriptor kind = descriptor->PortDescriptors[port];
    if (!LADSPA_IS_PORT_CONTROL(kind) || !LADSPA_IS_PORT_INPUT(kind)) return DSSI_NONE;
    return dssiDescriptor->get_midi_controller_for_port(instance, port);
}

void W6_Dssi::runSynth(uint32_t sampleCount) {
    if (group.member != nullptr) {
        if (!activated) return;
        // Taken before the run because it may also select a program, which must be in force when
        // the events play.
        takeQueue(sampleCount);
        group.run(sampleCount, midiEvents, numMidiEvents);
        numMidiEvents = 0;
        return;
    }
    if (!activated || dssiDescriptor == nullptr || dssiDescriptor->run_synth == nullptr) return;
    takeQueue(sampleCount);
    dssiDescriptor->run_synth(instance, sampleCount, midiEvents, numMidiEvents);
    // The synth has had these events; without the reset a later call could deliver them again.
    numMidiEvents = 0;
}

void W6_Dssi::runSynthAdding(uint32_t sampleCount) {
    // Checked before the queue is taken, so a synth without run_synth_adding loses no queued
    // events.
    if (!activated || dssiDescriptor == nullptr || dssiDescriptor->run_synth_adding == nullptr) return;
    takeQueue(sampleCount);
    dssiDescriptor->run_synth_adding(instance, sampleCount, midiEvents, numMidiEvents);
    numMidiEvents = 0;
}

// A caller without pieces (outside a block begun here) gets the whole queue in one call.
void W6_Dssi::takeQueue(uint32_t sampleCount) {
    // Inside a block, nextPiece has already filled midiEvents for this call and taking the queue
    // would overwrite them. With no frames to run, the queued events wait for the next call.
    if (midi.inBlock() || midi.count == 0 || sampleCount == 0) return;
    // The piece limit equals the block length, so a call of 512 frames is one piece of 512.
    midi.beginBlock(sampleCount, sampleCount, false, lookUpProgram, this);
    W6_MidiPiece piece;
    midi.nextPiece(piece, midiEvents, numMidiEvents);
    // A program of 0 or more is an index into the cached table, as lookUpProgram answers it; a
    // negative one selects nothing.
    if (piece.program >= 0) setProgram(static_cast<uint32_t>(piece.program));
    midi.clear();
}

// The group is met by the file the loader mapped, whatever path opened it.
bool W6_Dssi::attachGroup() {
    if (!loaded || !W6_DssiGroup::needed(dssiDescriptor)) return false;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(dssiDescriptorFunc), &info) == 0 || info.dli_fname == nullptr) return false;
    return group.attach(info.dli_fname, dssiDescriptor);
}

bool W6_Dssi::wouldStartEngine() {
    // Attaches to the group as a side effect, since only then can it tell whether the engine is
    // up. A synth that needs no group answers false.
    return attachGroup() && !group.engineUp();
}

void W6_Dssi::makeInstance(uint32_t sampleRate) {
    if (!W6_DssiGroup::needed(dssiDescriptor)) {
        W6_Ladspa::instantiate(sampleRate);
        return;
    }
    if (!loaded || descriptor == nullptr || sampleRate == 0) return;
    // The running instance is ended before a new one is made, so it is never overwritten and lost.
    if (instantiated) cleanup();
    if (!attachGroup()) return;
    instance = group.instantiate(sampleRate, numAudioOutputs, audioOutputs, numAudioInputs, audioInputs);
    instantiated = instance != nullptr;
}

void W6_Dssi::connectPort(uint32_t port, LADSPA_Data* data) {
    if (group.member == nullptr) {
        W6_Ladspa::connectPort(port, data);
        return;
    }
    group.connectPort(port, data);
}

void W6_Dssi::activate() {
    if (group.member == nullptr) {
        W6_Ladspa::activate();
        // pieceCall is the synth's own run_synth, set only while it is active outside a group; it
        // stays null for a group member.
        pieceCall = activated && dssiDescriptor != nullptr ? dssiDescriptor->run_synth : nullptr;
        return;
    }
    group.activate();
    // The group decides whether activation worked, and the run calls test this flag.
    activated = group.active;
}

void W6_Dssi::deactivate() {
    // Dropped before the synth is deactivated, so the pointer is never left set for an inactive
    // instance.
    pieceCall = nullptr;
    if (group.member == nullptr) {
        W6_Ladspa::deactivate();
        return;
    }
    group.deactivate();
    activated = false;
}

bool W6_Dssi::park() {
    // A group member is never parked.
    return group.member == nullptr && W6_Ladspa::park();
}

void W6_Dssi::cleanup() {
    pieceCall = nullptr;
    if (group.member == nullptr) {
        W6_Ladspa::cleanup();
        return;
    }
    group.cleanup();
    // The base class cleanup is not called for a group member, so its state is reset here by hand.
    activated = false;
    instantiated = false;
    instance = nullptr;
}
