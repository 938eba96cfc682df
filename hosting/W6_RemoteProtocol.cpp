/*
 * Carries what a load found from the helper to the module as one run of message fields. The writer
 * and the reader must keep the same fields in the same order, since a field carries no name here.
 * Two fields come first, the missing reason and the load failure; the rest follows only when
 * nothing is missing.
 */
#include "hosting/W6_RemoteProtocol.h"

#include <dlfcn.h>

#include <cstdlib>

#include "hosting/W6_Dssi.h"
#include "hosting/W6_DssiRules.h"

// Frees the array alone: the port names point into the message.
W6_RemoteDescription::~W6_RemoteDescription() {
    free(ports);
}

void W6_RemotePutDescription(W6_RemoteMessage& message, W6_Dssi& dssi, W6_RemoteMissing missing) {
    const DSSI_Descriptor* synth = missing == W6_RemoteMissing::none ? dssi.dssiDescriptor : nullptr;
    const LADSPA_Descriptor* plugin = synth != nullptr ? synth->LADSPA_Plugin : nullptr;
    // A reason the caller gives stands; only none turns into descriptor when the synth or its
    // LADSPA part is null.
    if (plugin == nullptr && missing == W6_RemoteMissing::none) missing = W6_RemoteMissing::descriptor;
    message.putU32(static_cast<uint32_t>(missing));
    message.putU32(static_cast<uint32_t>(dssi.failure));
    if (plugin == nullptr) return;
    // One bit per function pointer that is set: configure and run_synth alone give 1 + 16 = 17.
    uint32_t calls = 0;
    if (synth->configure != nullptr) calls |= W6_REMOTE_CALL_CONFIGURE;
    if (synth->get_program != nullptr) calls |= W6_REMOTE_CALL_GET_PROGRAM;
    if (synth->select_program != nullptr) calls |= W6_REMOTE_CALL_SELECT_PROGRAM;
    if (synth->get_midi_controller_for_port != nullptr) calls |= W6_REMOTE_CALL_MIDI_CONTROLLER;
    if (synth->run_synth != nullptr) calls |= W6_REMOTE_CALL_RUN_SYNTH;
    if (synth->run_synth_adding != nullptr) calls |= W6_REMOTE_CALL_RUN_SYNTH_ADDING;
    if (synth->run_multiple_synths != nullptr) calls |= W6_REMOTE_CALL_RUN_MULTIPLE;
    if (synth->run_multiple_synths_adding != nullptr) calls |= W6_REMOTE_CALL_RUN_MULTIPLE_ADDING;
    message.putU32(W6_DssiCanPlay(synth) ? 1 : 0);
    message.putU32(W6_DssiGroup::needed(synth) ? 1 : 0);
    message.putU32(static_cast<uint32_t>(synth->DSSI_API_Version));
    message.putU32(calls);
    message.putU32(static_cast<uint32_t>(plugin->UniqueID));
    message.putU32(dssi.properties);
    message.putText(plugin->Label);
    message.putText(plugin->Name);
    message.putText(plugin->Maker);
    message.putText(plugin->Copyright);
    // Asks the loader which file the descriptor function lies in; a null text goes out when it
    // cannot tell.
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(dssi.dssiDescriptorFunc), &info) != 0;
    message.putText(found ? info.dli_fname : nullptr);
    // Without a port table the count is 0. A longer table is cut to W6_MAX_PORTS, because the
    // reader refuses a larger count.
    const uint32_t numPorts = dssi.ports != nullptr ? static_cast<uint32_t>(plugin->PortCount) : 0;
    const uint32_t kept = numPorts < W6_MAX_PORTS ? numPorts : W6_MAX_PORTS;
    message.putU32(kept);
    for (uint32_t port = 0; port < kept; ++port) {
        const W6_PortInfo& p = dssi.ports[port];
        message.putText(p.name);
        message.putU32(p.flags);
        message.putI32(plugin->PortRangeHints != nullptr ? plugin->PortRangeHints[port].HintDescriptor : 0);
        message.putF32(p.defaultValue);
        message.putF32(p.lowerBound);
        message.putF32(p.upperBound);
    }
}

bool W6_RemoteReadDescription(W6_RemoteDescription& d) {
    W6_RemoteMessage& m = d.text;
    uint32_t missing, failure;
    // Both numbers are checked before the casts, so 4 as the missing reason is refused.
    if (!m.getU32(missing) || !m.getU32(failure) || missing > static_cast<uint32_t>(W6_RemoteMissing::descriptor) ||
        failure > static_cast<uint32_t>(W6_LoadFailure::refused))
        return false;
    d.missing = static_cast<W6_RemoteMissing>(missing);
    d.failure = static_cast<W6_LoadFailure>(failure);
    if (d.missing != W6_RemoteMissing::none) return m.finished();
    uint32_t playable, grouped, numPorts;
    // The count is checked before it sizes the allocation or bounds the loop.
    if (!m.getU32(playable) || !m.getU32(grouped) || !m.getU32(d.dssiVersion) || !m.getU32(d.calls) ||
        !m.getU32(d.uniqueId) || !m.getU32(d.properties) || !m.getText(d.label) || !m.getText(d.name) ||
        !m.getText(d.maker) || !m.getText(d.copyright) || !m.getText(d.libraryPath) || !m.getU32(numPorts) ||
        numPorts > W6_MAX_PORTS)
        return false;
    d.playable = playable != 0;
    d.grouped = grouped != 0;
    free(d.ports);
    // At least one entry is asked for, as calloc of zero may answer null and a synth without ports
    // would look like a failed allocation.
    d.ports = static_cast<W6_RemotePort*>(calloc(numPorts > 0 ? numPorts : 1, sizeof(W6_RemotePort)));
    // Stays 0 until every port is read, so a failure halfway leaves no half-filled entries
    // counted.
    d.numPorts = 0;
    if (d.ports == nullptr) return false;
    for (uint32_t k = 0; k < numPorts; ++k) {
        W6_RemotePort& p = d.ports[k];
        // A port must have a name, while the synth's own texts above may be null.
        if (!m.getText(p.name) || p.name == nullptr || !m.getU32(p.flags) || !m.getI32(p.hint) ||
            !m.getF32(p.defaultValue) || !m.getF32(p.lowerBound) || !m.getF32(p.upperBound))
            return false;
    }
    d.numPorts = numPorts;
    return m.finished();
}
