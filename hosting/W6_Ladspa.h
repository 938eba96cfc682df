#pragma once

#include <cstdint>

#include <ladspa.h>

#include "hosting/W6_Library.h"

// Capacities of the port table and of each of the four port lists.
constexpr uint32_t W6_MAX_PORTS = 512;
constexpr uint32_t W6_MAX_AUDIO_PORTS = 32;
constexpr uint32_t W6_MAX_CONTROL_PORTS = 512;

// Port flags of W6_PortInfo::flags.
constexpr uint32_t W6_PORT_AUDIO = 0x01;
constexpr uint32_t W6_PORT_CONTROL = 0x02;
constexpr uint32_t W6_PORT_INPUT = 0x04;
constexpr uint32_t W6_PORT_OUTPUT = 0x08;
constexpr uint32_t W6_PORT_TOGGLED = 0x10;
constexpr uint32_t W6_PORT_SAMPLERATE = 0x20;
constexpr uint32_t W6_PORT_LOGARITHMIC = 0x40;
constexpr uint32_t W6_PORT_INTEGER = 0x80;

// The descriptor Properties bits that are kept (realtime, in-place broken, hard RT).
constexpr uint32_t W6_LADSPA_PROPERTIES_KEPT = 0x7;

// One port of the selected descriptor.
struct W6_PortInfo {
    const char* name;     // borrowed from the library (never null); valid while it is open
    uint32_t flags;       // W6_PORT_* bits
    float defaultValue;   // worked out from the hint's default, linearly, bounds as given
    float lowerBound;     // the hint's bound, 0 without one
    float upperBound;     // the hint's bound, 1 without one
};

// Hosts one LADSPA plug-in: library, descriptor, port table and the guarded life cycle.
// Each life-cycle call is skipped silently in a state where LADSPA forbids it.
class W6_Ladspa : public W6_Library {
public:
    bool instantiated = false;   // an instance exists
    bool activated = false;      // between activate and deactivate (or cleanup)
    uint32_t properties = 0;     // descriptor Properties & W6_LADSPA_PROPERTIES_KEPT
    LADSPA_Handle instance = nullptr;
    const LADSPA_Descriptor* descriptor = nullptr;
    LADSPA_Descriptor_Function descriptorFunc = nullptr;
    uint32_t numAudioInputs = 0;
    uint32_t numAudioOutputs = 0;
    uint32_t numControlInputs = 0;
    uint32_t numControlOutputs = 0;
    // Made by readPorts, sized to the descriptor (one block: synths have a few dozen ports,
    // and hosts make an instance for every scan); null before. ports has an entry per port
    // (at most W6_MAX_PORTS), each list room for its count (at most its capacity).
    W6_PortInfo* ports = nullptr;      // indexed by port number
    uint32_t* audioInputs = nullptr;   // port numbers, ascending
    uint32_t* audioOutputs = nullptr;
    uint32_t* controlInputs = nullptr;
    uint32_t* controlOutputs = nullptr;

    W6_Ladspa() = default;

    // [host] Frees the port table and clears loaded and handle only: the owner calls cleanup
    // and unload first.
    ~W6_Ladspa() override;

    // [host] Opens the library and looks up "ladspa_descriptor". True whenever the library
    // opened, also without that symbol (descriptorFunc then stays null).
    bool load(const char* path) override;

    // [host] Cleans a live instance up before the library goes (its code goes with it),
    // then closes the library and forgets every pointer into it.
    void unload() override;

    // [host] Number of descriptors the library offers; 0 without a descriptor function.
    virtual int32_t getDescriptorCount();

    // [host] Selects descriptor index; false when there is none. A live instance of a
    // different descriptor is cleaned up first, as it can only be driven through its own.
    virtual bool selectDescriptor(uint32_t index);

    // [host] Rebuilds properties, the port table and the four lists from descriptor, in
    // place of the ones there are (nothing may read them meanwhile). Ports past
    // W6_MAX_PORTS and entries past a list's capacity are left out; no table without a
    // descriptor or when it cannot be allocated.
    virtual void readPorts();

    // Extension point without behaviour, kept on purpose for code built on this host; nothing calls it.
    virtual void portsHook();

    // [host] Creates the instance (needs a loaded library and a selected descriptor). An
    // instance that already exists is deactivated and cleaned up first; a rate of 0 is
    // refused, since plug-ins size buffers and divide by it.
    virtual void instantiate(uint32_t sampleRate);

    // [audio] Connects a port of the instance (audio class); [host] only while no block can
    // run. Ports the descriptor does not have are ignored.
    virtual void connectPort(uint32_t port, LADSPA_Data* data);

    // [host] Activates the instance once; again only after deactivate. A descriptor without
    // an activate function counts as activated.
    virtual void activate();

    // [audio] The descriptor's run/run_adding/set_run_adding_gain, only while activated.
    virtual void run(uint32_t sampleCount);
    virtual void runAdding(uint32_t sampleCount);
    virtual void setRunAddingGain(float gain);

    // [host] Deactivates an activated instance (also without a deactivate function).
    virtual void deactivate();

    // [host] Destroys the instance, deactivating it first when it is activated (and a
    // parked one). Does nothing when the descriptor has no cleanup function.
    virtual void cleanup();

    // [host] Sets an instance that was never activated aside: every call above sees none
    // until unpark brings it back, and anything that makes, replaces or ends an instance
    // (instantiate, another descriptor, cleanup, unload) destroys it first. A host keeps
    // one this way for later without exposing it to calls it is not ready for. True when
    // it was parked.
    virtual bool park();
    // [host] The parked instance becomes the instance again; false when none is parked or
    // an instance exists.
    bool unpark();
    bool hasParked() const { return parkedInstance != nullptr; }

protected:
    // Tears the instance (and a parked one) down by the LADSPA rules whatever the
    // descriptor offers; used where the instance must go before its descriptor or library
    // does.
    void releaseInstance();
    void releaseParked();
    void deactivateInstance();
    void clearPorts();

    LADSPA_Handle parkedInstance = nullptr;
};
