/*
 * Judges from the descriptor alone, before any instance exists, whether a synth can be played.
 * W6_DssiCanPlay looks for a run function, then passes the LADSPA part to W6_DssiPortsFit, which
 * counts the ports of each kind against the table's limits.
 */
#include "hosting/W6_DssiRules.h"

#include <cstdint>

#include "hosting/W6_Ladspa.h"

bool W6_DssiPortsFit(const LADSPA_Descriptor* descriptor) {
    // The count is tested before the loop trusts it. Too many ports means refusal here, whereas
    // W6_Ladspa::readPorts() would cut the list short.
    if (descriptor == nullptr || descriptor->PortCount > W6_MAX_PORTS) return false;
    if (descriptor->PortCount > 0 && descriptor->PortDescriptors == nullptr) return false;
    uint32_t audioInputs = 0, audioOutputs = 0, controlInputs = 0, controlOutputs = 0;
    for (unsigned long i = 0; i < descriptor->PortCount; ++i) {
        const LADSPA_PortDescriptor kind = descriptor->PortDescriptors[i];
        const bool audio = LADSPA_IS_PORT_AUDIO(kind), control = LADSPA_IS_PORT_CONTROL(kind);
        const bool input = LADSPA_IS_PORT_INPUT(kind), output = LADSPA_IS_PORT_OUTPUT(kind);
        // A port of no kind, or of two, would be filed in no list or in two.
        if (audio == control || input == output) return false;
        // Exactly one counter moves per port: a control input skips this line and raises
        // controlInputs on the next.
        if (audio) ++(input ? audioInputs : audioOutputs);
        if (control) ++(input ? controlInputs : controlOutputs);
    }
    return audioInputs <= W6_MAX_AUDIO_PORTS && audioOutputs <= W6_MAX_AUDIO_PORTS &&
           controlInputs <= W6_MAX_CONTROL_PORTS && controlOutputs <= W6_MAX_CONTROL_PORTS;
}

bool W6_DssiCanPlay(const DSSI_Descriptor* descriptor) {
    if (descriptor == nullptr) return false;
    // run_multiple_synths alone plays too, through the plug-in's group (W6_DssiGroup.h).
    if (descriptor->run_synth == nullptr && descriptor->run_multiple_synths == nullptr) return false;
    return W6_DssiPortsFit(descriptor->LADSPA_Plugin);
}
