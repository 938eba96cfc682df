// What a DSSI descriptor must offer to play through the wrapper. One rule, shared by the
// module and by the tools that decide what to wrap, so the two can never disagree.
#pragma once

#include <dssi.h>

// [any] Every port is exactly one of audio or control and one of input or output, and each
// of the four kinds fits its list of the port table (W6_Ladspa's capacities): a synth reads
// every port it has, so one that could not be connected must never run. Null gives false.
bool W6_DssiPortsFit(const LADSPA_Descriptor* descriptor);

// [any] The descriptor can be played: it has a run function the wrapper drives (run_synth,
// or run_multiple_synths through the plug-in's group) and its ports fit. Null gives false.
bool W6_DssiCanPlay(const DSSI_Descriptor* descriptor);
