/*
 * Opens a LADSPA library, files the chosen descriptor's ports and takes a plug-in instance through
 * its life. The usual order is load, selectDescriptor, readPorts, instantiate, connectPort,
 * activate and then run. The instantiated and activated flags guard these steps, so running before
 * activation does nothing. Beside the live instance, one deactivated instance can be parked and
 * brought back later. Descriptors and port names belong to the library, so instances are released
 * before it is unloaded.
 */
#include "hosting/W6_Ladspa.h"

#include <climits>
#include <cstdlib>

namespace {

// Stands in for a null PortNames array or entry, so every filed port has a name.
const char emptyName[] = "";

// With bounds 0 and 10, low gives 2.5, middle 5 and high 7.5. The fixed defaults (0, 1, 100, 440)
// are returned as they are, without being held to the bounds.
float defaultFromHint(LADSPA_PortRangeHintDescriptor hint, float lower, float upper) {
    // Interpolated linearly even for logarithmic ports, and sample-rate bounds are used as
    // the plain numbers given: the wrapper deliberately ignores both hints. Its parameters
    // map linearly onto the port's range, which saved projects rely on, and are made before
    // a host names its rate. The flags are still filed on the port.
    switch (hint & LADSPA_HINT_DEFAULT_MASK) {
    case LADSPA_HINT_DEFAULT_MINIMUM:
        return lower;
    case LADSPA_HINT_DEFAULT_LOW:
        return 0.75f * lower + 0.25f * upper;
    case LADSPA_HINT_DEFAULT_MIDDLE:
        return 0.5f * lower + 0.5f * upper;
    case LADSPA_HINT_DEFAULT_HIGH:
        return 0.25f * lower + 0.75f * upper;
    case LADSPA_HINT_DEFAULT_MAXIMUM:
        return upper;
    case LADSPA_HINT_DEFAULT_0:
        return 0.0f;
    case LADSPA_HINT_DEFAULT_1:
        return 1.0f;
    case LADSPA_HINT_DEFAULT_100:
        return 100.0f;
    case LADSPA_HINT_DEFAULT_440:
        return 440.0f;
    default:
        return 0.0f;
    }
}

// A port beyond the capacity is left out of the list but keeps its entry in ports.
void fileIn(uint32_t* list, uint32_t& count, uint32_t capacity, uint32_t port) {
    if (count < capacity) list[count++] = port;
}

}   // namespace

W6_Ladspa::~W6_Ladspa() {
    clearPorts();
}

// True says only that the library opened. A null entry point shows later, as a descriptor count of
// 0 and a failing selectDescriptor().
bool W6_Ladspa::load(const char* path) {
    if (!openLibrary(path)) return false;
    descriptorFunc = reinterpret_cast<LADSPA_Descriptor_Function>(getSymbol("ladspa_descriptor"));
    return true;
}

void W6_Ladspa::unload() {
    if (!loaded || handle == nullptr) return;
    // Must come before the library goes: the plug-in's deactivate and cleanup are code inside it.
    releaseInstance();
    W6_Library::unload();
    // Descriptors, port names and the descriptor function all lived in the library.
    descriptor = nullptr;
    descriptorFunc = nullptr;
    clearPorts();
}

// LADSPA numbers descriptors from 0 without gaps, and the first null ends them. The INT32_MAX
// limit keeps count from overflowing if no null ever comes.
int32_t W6_Ladspa::getDescriptorCount() {
    if (descriptorFunc == nullptr) return 0;
    int32_t count = 0;
    while (count < INT32_MAX && descriptorFunc(static_cast<unsigned long>(count)) != nullptr) ++count;
    return count;
}

// Choosing the same descriptor again keeps the instance. An index past the end leaves none
// selected. The port lists are not touched, so readPorts() has to follow.
bool W6_Ladspa::selectDescriptor(uint32_t index) {
    if (descriptorFunc == nullptr) return false;
    const LADSPA_Descriptor* selected = descriptorFunc(index);
    // Released while descriptor still names the old plug-in, because its cleanup is called through
    // that pointer.
    if ((instantiated || parkedInstance != nullptr) && selected != descriptor) releaseInstance();
    descriptor = selected;
    return descriptor != nullptr;
}

void W6_Ladspa::clearPorts() {
    numAudioInputs = 0;
    numAudioOutputs = 0;
    numControlInputs = 0;
    numControlOutputs = 0;
    properties = 0;
    // The four index lists lie inside this same block, so this one free covers them too.
    free(ports);
    ports = nullptr;
    audioInputs = audioOutputs = controlInputs = controlOutputs = nullptr;
}

void W6_Ladspa::readPorts() {
    clearPorts();
    if (descriptor == nullptr) return;
    properties = static_cast<uint32_t>(descriptor->Properties) & W6_LADSPA_PROPERTIES_KEPT;

    // Compared at full width before narrowing, so a huge PortCount is capped rather than wrapped
    // to a small number.
    const uint32_t portCount =
        descriptor->PortCount < W6_MAX_PORTS ? static_cast<uint32_t>(descriptor->PortCount) : W6_MAX_PORTS;
    if (portCount == 0) return;
    // No list can need more entries than there are ports, so a small plug-in gets a small block.
    const uint32_t audioRoom = portCount < W6_MAX_AUDIO_PORTS ? portCount : W6_MAX_AUDIO_PORTS;
    const uint32_t controlRoom = portCount < W6_MAX_CONTROL_PORTS ? portCount : W6_MAX_CONTROL_PORTS;
    // One block holds the port records and then four index lists. With 10 ports and capacities of
    // at least 10, that is 10 records and 40 indexes. The records come first because their
    // pointers need the stricter alignment.
    void* block = calloc(1, portCount * sizeof(W6_PortInfo) + 2 * (audioRoom + controlRoom) * sizeof(uint32_t));
    // The counts are still 0 here, so running out of memory looks like a plug-in without ports.
    if (block == nullptr) return;
    ports = static_cast<W6_PortInfo*>(block);
    audioInputs = reinterpret_cast<uint32_t*>(ports + portCount);
    audioOutputs = audioInputs + audioRoom;
    controlInputs = audioOutputs + audioRoom;
    controlOutputs = controlInputs + controlRoom;
    for (uint32_t i = 0; i < portCount; ++i) {
        W6_PortInfo& port = ports[i];
        const char* name = descriptor->PortNames != nullptr ? descriptor->PortNames[i] : nullptr;
        port.name = name != nullptr ? name : emptyName;
        port.flags = 0;
        port.defaultValue = 0.0f;
        port.lowerBound = 0.0f;
        port.upperBound = 1.0f;

        // Without a descriptor array the kind is 0: the port gets its record but appears in no
        // list.
        const LADSPA_PortDescriptor kind = descriptor->PortDescriptors != nullptr ? descriptor->PortDescriptors[i] : 0;
        if (LADSPA_IS_PORT_AUDIO(kind)) port.flags |= W6_PORT_AUDIO;
        if (LADSPA_IS_PORT_CONTROL(kind)) port.flags |= W6_PORT_CONTROL;
        if (LADSPA_IS_PORT_INPUT(kind)) port.flags |= W6_PORT_INPUT;
        if (LADSPA_IS_PORT_OUTPUT(kind)) port.flags |= W6_PORT_OUTPUT;

        if (descriptor->PortRangeHints != nullptr) {
            const LADSPA_PortRangeHint& range = descriptor->PortRangeHints[i];
            const LADSPA_PortRangeHintDescriptor hint = range.HintDescriptor;
            // A bound that is not hinted keeps its 0 or 1 from above. Both must be settled before
            // the default is worked out: bounded above by 4 only, a middle default is 2.
            if (LADSPA_IS_HINT_BOUNDED_BELOW(hint)) port.lowerBound = range.LowerBound;
            if (LADSPA_IS_HINT_BOUNDED_ABOVE(hint)) port.upperBound = range.UpperBound;
            if (LADSPA_IS_HINT_TOGGLED(hint)) port.flags |= W6_PORT_TOGGLED;
            if (LADSPA_IS_HINT_SAMPLE_RATE(hint)) port.flags |= W6_PORT_SAMPLERATE;
            if (LADSPA_IS_HINT_LOGARITHMIC(hint)) port.flags |= W6_PORT_LOGARITHMIC;
            if (LADSPA_IS_HINT_INTEGER(hint)) port.flags |= W6_PORT_INTEGER;
            port.defaultValue = defaultFromHint(hint, port.lowerBound, port.upperBound);
        }

        // The lists hold port numbers in ascending order, so a place in a list follows the
        // plug-in's own port order.
        if (port.flags & W6_PORT_AUDIO) {
            if (port.flags & W6_PORT_INPUT) fileIn(audioInputs, numAudioInputs, audioRoom, i);
            if (port.flags & W6_PORT_OUTPUT) fileIn(audioOutputs, numAudioOutputs, audioRoom, i);
        }
        if (port.flags & W6_PORT_CONTROL) {
            if (port.flags & W6_PORT_INPUT) fileIn(controlInputs, numControlInputs, controlRoom, i);
            if (port.flags & W6_PORT_OUTPUT) fileIn(controlOutputs, numControlOutputs, controlRoom, i);
        }
    }
}

void W6_Ladspa::portsHook() {}

// A parked instance is released here as well; to get that one back, call unpark() instead. If the
// plug-in returns null, the object simply stays without an instance.
void W6_Ladspa::instantiate(uint32_t sampleRate) {
    if (!loaded || descriptor == nullptr || descriptor->instantiate == nullptr || sampleRate == 0) return;
    // A second instance on top of the first would orphan it, still activated.
    releaseInstance();
    instance = descriptor->instantiate(descriptor, sampleRate);
    instantiated = instance != nullptr;
}

// The plug-in keeps the address, so data must stay valid for as long as it may run with it.
void W6_Ladspa::connectPort(uint32_t port, LADSPA_Data* data) {
    if (!instantiated || descriptor == nullptr || descriptor->connect_port == nullptr) return;
    if (port >= descriptor->PortCount) return;   // plug-ins index their port arrays with it
    descriptor->connect_port(instance, port, data);
}

void W6_Ladspa::activate() {
    // LADSPA: no second activate without a deactivate in between.
    if (!instantiated || activated || descriptor == nullptr) return;
    // LADSPA lets a plug-in leave activate null. The flag is set all the same, or run() would
    // refuse to play it.
    if (descriptor->activate != nullptr) descriptor->activate(instance);
    activated = true;
}

void W6_Ladspa::run(uint32_t sampleCount) {
    if (!activated || descriptor == nullptr || descriptor->run == nullptr) return;
    descriptor->run(instance, sampleCount);
}

// run_adding is optional in LADSPA: without it nothing is added to the outputs, and the caller is
// not told.
void W6_Ladspa::runAdding(uint32_t sampleCount) {
    if (!activated || descriptor == nullptr || descriptor->run_adding == nullptr) return;
    descriptor->run_adding(instance, sampleCount);
}

void W6_Ladspa::setRunAddingGain(float gain) {
    if (!activated || descriptor == nullptr || descriptor->set_run_adding_gain == nullptr) return;
    descriptor->set_run_adding_gain(instance, gain);
}

void W6_Ladspa::deactivateInstance() {
    if (!activated) return;
    if (descriptor != nullptr && descriptor->deactivate != nullptr) descriptor->deactivate(instance);
    activated = false;
}

void W6_Ladspa::deactivate() {
    deactivateInstance();
}

void W6_Ladspa::cleanup() {
    releaseParked();
    if (!instantiated || descriptor == nullptr || descriptor->cleanup == nullptr) return;
    deactivateInstance();   // LADSPA: an activated instance is deactivated before cleanup
    descriptor->cleanup(instance);
    instantiated = false;
}

// Sets the instance aside without cleaning it up, so unpark() can restore it. It must be
// deactivated first. Only one place exists, so an instance parked earlier is cleaned up.
bool W6_Ladspa::park() {
    if (!instantiated || activated) return false;
    releaseParked();
    parkedInstance = instance;
    instance = nullptr;
    instantiated = false;
    return true;
}

// The instance comes back deactivated, so activate() is needed before run(). Refused while another
// is live, since its handle would be overwritten and lost.
bool W6_Ladspa::unpark() {
    if (parkedInstance == nullptr || instantiated) return false;
    instance = parkedInstance;
    parkedInstance = nullptr;
    instantiated = true;
    return true;
}

void W6_Ladspa::releaseParked() {
    if (parkedInstance == nullptr) return;
    if (descriptor != nullptr && descriptor->cleanup != nullptr) descriptor->cleanup(parkedInstance);
    parkedInstance = nullptr;
}

// Lets go of both the parked and the live instance. It relies on descriptor still being the one
// that made them, so callers change or clear descriptor only afterwards.
void W6_Ladspa::releaseInstance() {
    releaseParked();
    if (!instantiated) return;
    deactivateInstance();
    if (descriptor != nullptr && descriptor->cleanup != nullptr) descriptor->cleanup(instance);
    instantiated = false;
}
