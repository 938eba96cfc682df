// What a tool learns of a synth's helper process by asking the module: whether the helper
// failed since effOpen, how the first failure ended it, and whether the synth is silent now.
// A crash of the helper costs only that wrapper its sound, so an offline tool would otherwise
// write a silent file and report success. Shared by the module and the tools: plain values
// only.
#pragma once

#include <cstdint>

// What happened to the helper.
enum class W6_RemoteFault : uint8_t {
    none,
    signalled,   // code: the signal
    exited,      // code: its exit status
    hung,        // no answer for W6_REMOTE_HANG_NANOSECONDS; killed
    gone,        // ended, how is unknown (a host's own child handling reaped it)
    setUp,       // it could not be started or brought to the instance's state again
};

// effVendorSpecific with this index and ptr a W6_HelperReport whose size the caller set:
// answers 1 with the report filled for a copy that plays its synth in a helper, 0 otherwise
// (its synth in the host's process, or a size this module does not know). A call the helper
// has not answered yet is given up to the hang time to be answered first, so a tool that asks
// at once after its last block learns of a crash or a hang in that block too.
constexpr int32_t W6_VENDOR_HELPER_REPORT = 0x57364846;   // 'W6HF'

struct W6_HelperReport {
    uint32_t size;     // the caller's sizeof(W6_HelperReport)
    uint32_t faults;   // failures of a helper since the synth was loaded (a restart that failed too)
    uint32_t first;    // the first one's W6_RemoteFault, as a number
    int32_t code;      // its signal or exit status
    uint32_t silent;   // 1: the synth plays nothing now (its helper is down or being restarted)
    uint32_t down;     // 1: it stays silent until the user acts (a second failure soon after a restart)
};
