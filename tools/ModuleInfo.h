// What `w6host info` reports about a module: its names, ids, category, flags, channels,
// every parameter and every program, as text or as one JSON document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/VstHost.h"
#include "hosting/W6_DssiCatalog.h"
#include "tools/ConfiguredCopy.h"

namespace w6tools {

struct ParameterInfo {
    int32_t index = 0;
    std::string name;
    std::string fullName;   // effGetParameterProperties' label, else the name
    std::string label;
    std::string display;
    float value = 0.0f;
    bool automatable = false;
};

struct ModuleInfo {
    std::string path;
    std::string entry;
    std::string name;
    std::string vendor;
    std::string product;
    int64_t vendorVersion = 0;
    int32_t uniqueId = 0;
    int32_t version = 0;
    int64_t vstVersion = 0;
    int32_t category = 0;
    int32_t flags = 0;
    int32_t inputs = 0;
    int32_t outputs = 0;
    int32_t initialDelay = 0;
    std::vector<ParameterInfo> parameters;
    std::vector<std::string> programs;
    // A shell's plug-ins (effShellGetNextPlugin): id and name each, in its order.
    std::vector<std::pair<int32_t, std::string>> shellPlugins;
    // For a w6dssi shell (its .cfg says shell): what its walk of the DSSI path left out of
    // that list, and why, in the walk's order.
    bool dssiShell = false;
    std::vector<W6_CatalogSkipped> leftOut;

    // For a w6dssi copy: the synth its .cfg names.
    bool wrapper = false;
    std::string library;
    int index = 0;
    std::string synthName;
    bool takesConfigure = false;
    bool separate = false;     // the .cfg's "process separate": the synth in a helper process
    std::string unplayable;    // why the module cannot play it, "" when it can
    std::string helperFault;   // "the synth's helper crashed (SIGSEGV)": it failed while loading
    std::vector<std::pair<std::string, std::string>> configure;   // entries of the .cfg the synth kept
    std::vector<ConfigureRefusal> refused;                        // pairs the synth refused, in its order
    int channel = 0;                                              // 0: every MIDI channel
    // What the module ignored or read otherwise in the .cfg beside it, "PATH line N: why".
    std::vector<std::string> configNotes;
};

// Queries an instantiated effect the way a host's scan does: sample rate and block size,
// effOpen, the queries, and leaves it open (the caller closes it). For a w6dssi shell, also
// what it left out of its list.
ModuleInfo readModuleInfo(vsthost::Host& host, const std::string& path);

// Fills the wrapper fields from the .cfg beside modulePath, when there is one naming a
// library (the library is read in a child process).
void readWrappedSynth(ModuleInfo& info, const std::string& modulePath);

// Takes the pairs the synth refused: listed as refused, no longer among the pairs kept.
void noteRefusals(ModuleInfo& info, const std::vector<ConfigureRefusal>& refused);

// "synth", "effect", ... for a category number; "unknown (N)" outside the table.
std::string categoryName(int32_t category);
// "replacing, program chunks, synth" for the effect flags; unknown bits as hex.
std::string flagNames(int32_t flags);
std::vector<std::string> flagList(int32_t flags);
// The unique id as four characters, '.' for bytes that are not printable.
std::string idCharacters(int32_t id);

std::string infoText(const ModuleInfo& info);
nlohmann::json infoJson(const ModuleInfo& info);

}   // namespace w6tools
