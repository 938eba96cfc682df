#include "hosting/W6_Dssi.h"

#include <cstdlib>
#include <cstring>

#include "support/W6_Text.h"

namespace {

const char emptyName[] = "";

constexpr uint32_t MIDI_KIND_MASK = 0xF0;
constexpr uint32_t MIDI_CHANNEL_MASK = 0x0F;
constexpr uint32_t MIDI_NOTE_OFF = 0x80;
constexpr uint32_t MIDI_NOTE_ON = 0x90;
constexpr uint32_t MIDI_CONTROL_CHANGE = 0xB0;

// The plug-in's name may be null or of any length; the table keeps a terminated prefix
// and zeros after it.
void copyProgramName(char* dst, const char* src) {
    static_assert(W6_PROGRAM_NAME_LENGTH < W6_PROGRAM_NAME_SIZE);
    std::memset(dst, 0, W6_PROGRAM_NAME_SIZE);
    W6_CopyText(dst, src, W6_PROGRAM_NAME_LENGTH);
}

}   // namespace

W6_Dssi::W6_Dssi() : midiEvents{} {}

// Hosts create and destroy an instance for every scan; the event queue is cleared once, by
// the allocation.
W6_Dssi::W6_Dssi(W6_ZeroFilledStorage) {}

W6_Dssi::~W6_Dssi() {
    free(dssiPrograms);
}

bool W6_Dssi::load(const char* path) {
    if (!openLibrary(path)) return false;
    dssiDescriptorFunc = reinterpret_cast<DSSI_Descriptor_Function>(getSymbol("dssi_descriptor"));
    return dssiDescriptorFunc != nullptr;
}

void W6_Dssi::unload() {
    if (!loaded || handle == nullptr) return;
    W6_Ladspa::unload();
    dssiDescriptor = nullptr;
    dssiDescriptorFunc = nullptr;
}

int32_t W6_Dssi::getDescriptorCount() {
    if (dssiDescriptorFunc == nullptr) return 0;
    int32_t count = 0;
    while (count < INT32_MAX && dssiDescriptorFunc(static_cast<unsigned long>(count)) != nullptr) ++count;
    return count;
}

bool W6_Dssi::selectDescriptor(uint32_t index) {
    if (dssiDescriptorFunc == nullptr) return false;
    dssiDescriptor = dssiDescriptorFunc(index);
    if (dssiDescriptor == nullptr) return false;
    const LADSPA_Descriptor* selected = dssiDescriptor->LADSPA_Plugin;
    if (instantiated && selected != descriptor) releaseInstance();
    descriptor = selected;
    return descriptor != nullptr;
}

void W6_Dssi::readPrograms(bool keepTable) {
    // The plug-in's record is valid only until its next get_program: count first, then copy.
    uint32_t offered = 0;
    while (offered < W6_MAX_PROGRAMS && getProgram(offered) != nullptr) ++offered;
    if (!keepTable) {
        free(dssiPrograms);
        dssiPrograms = offered > 0 ? static_cast<W6_ProgramInfo*>(calloc(offered, sizeof(W6_ProgramInfo))) : nullptr;
        programCapacity = dssiPrograms != nullptr ? offered : 0;
    }
    uint32_t room = offered < programCapacity ? offered : programCapacity;
    numDssiPrograms = 0;
    while (numDssiPrograms < room) {
        const DSSI_Program_Descriptor* program = getProgram(numDssiPrograms);
        if (program == nullptr) break;
        W6_ProgramInfo& entry = dssiPrograms[numDssiPrograms];
        copyProgramName(entry.name, program->Name);
        entry.bank = static_cast<uint32_t>(program->Bank);
        entry.program = static_cast<uint32_t>(program->Program);
        ++numDssiPrograms;
    }
}

uint32_t W6_Dssi::getProgramCount() {
    return numDssiPrograms;
}

const char* W6_Dssi::getProgramName(uint32_t index) {
    if (index >= numDssiPrograms) return emptyName;
    return dssiPrograms[index].name;
}

void W6_Dssi::setProgram(uint32_t index) {
    if (index >= numDssiPrograms) return;
    selectProgram(dssiPrograms[index].bank, dssiPrograms[index].program);
}

void W6_Dssi::programsHook() {}

void W6_Dssi::queueMidiEvent(int32_t offset, uint32_t status, uint32_t data1, uint32_t data2) {
    if (numMidiEvents >= W6_MAX_MIDI_EVENTS) return;
    const uint32_t kind = status & MIDI_KIND_MASK;
    const auto channel = static_cast<unsigned char>(status & MIDI_CHANNEL_MASK);
    // A negative offset would wrap to a tick billions of frames ahead.
    const auto tick = static_cast<snd_seq_tick_time_t>(offset > 0 ? offset : 0);
    snd_seq_event_t& event = midiEvents[numMidiEvents];
    switch (kind) {
    case MIDI_NOTE_ON:
    case MIDI_NOTE_OFF:
        event.type = kind == MIDI_NOTE_ON ? SND_SEQ_EVENT_NOTEON : SND_SEQ_EVENT_NOTEOFF;
        event.time.tick = tick;
        event.data.note.channel = channel;
        event.data.note.note = static_cast<unsigned char>(data1 & 0xFF);
        event.data.note.velocity = static_cast<unsigned char>(data2 & 0xFF);
        break;
    case MIDI_CONTROL_CHANGE:
        event.type = SND_SEQ_EVENT_CONTROLLER;
        event.time.tick = tick;
        event.data.control.channel = channel;
        event.data.control.param = data1 & 0xFF;
        event.data.control.value = static_cast<int>(data2 & 0xFF);
        break;
    default:
        return;
    }
    ++numMidiEvents;
}

void W6_Dssi::clearMidiEvents() {
    numMidiEvents = 0;
    std::memset(midiEvents, 0, sizeof(midiEvents));
}

char* W6_Dssi::configure(const char* key, const char* value) {
    if (!instantiated || dssiDescriptor == nullptr || dssiDescriptor->configure == nullptr) return nullptr;
    if (key == nullptr || value == nullptr) return nullptr;   // plug-ins compare them unchecked
    return dssiDescriptor->configure(instance, key, value);
}

const DSSI_Program_Descriptor* W6_Dssi::getProgram(uint32_t index) {
    if (!instantiated || dssiDescriptor == nullptr || dssiDescriptor->get_program == nullptr) return nullptr;
    return dssiDescriptor->get_program(instance, index);
}

void W6_Dssi::selectProgram(uint32_t bank, uint32_t program) {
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
    if (!activated || dssiDescriptor == nullptr || dssiDescriptor->run_synth == nullptr) return;
    dssiDescriptor->run_synth(instance, sampleCount, midiEvents, numMidiEvents);
    numMidiEvents = 0;
}

void W6_Dssi::runSynthAdding(uint32_t sampleCount) {
    if (!activated || dssiDescriptor == nullptr || dssiDescriptor->run_synth_adding == nullptr) return;
    dssiDescriptor->run_synth_adding(instance, sampleCount, midiEvents, numMidiEvents);
    numMidiEvents = 0;
}
