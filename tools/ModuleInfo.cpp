/*
 * Asks a loaded effect what it is and turns the answers into one record, which is then printed as
 * lines of text or as a JSON document. readModuleInfo builds the record from the effect itself, in
 * the order a scanning host would ask, while readWrappedSynth adds what the .cfg beside the module
 * and the library named there say. noteRefusals then corrects the configure list, so it belongs
 * after readWrappedSynth, which appends to that list. infoText and infoJson only read the finished
 * record and share the small formatters for ids, flags and categories.
 */
#include "tools/ModuleInfo.h"

#include <cstdio>

#include "plugin/W6_Shell.h"
#include "plugin/W6_Tokenizer.h"
#include "tools/ConfiguredCopy.h"
#include "tools/DssiScan.h"
#include "tools/ModuleLoader.h"
#include "tools/ParameterSetting.h"
#include "tools/Render.h"

namespace w6tools {

namespace {

// Both values are handed over before effOpen, so a module that sizes its buffers while opening
// already has them.
constexpr float kScanSampleRate = 44100.0f;
constexpr int32_t kScanBlockSize = 512;
// Plug-ins read of a shell: one that never answers 0 is not listed past this.
constexpr size_t kMaxShellPlugins = 65536;

// The cast to unsigned keeps negative numbers at eight digits: -1 gives 0xffffffff. The ten
// characters and their terminator fit in the buffer.
std::string hex32(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(value));
    return text;
}

// The reasons under names that stay (JSON readers match them); the texts may change.
const char* skipKey(W6_CatalogSkip why) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a reason is added.
    switch (why) {
    case W6_CatalogSkip::relativeFolder:
        return "relativeFolder";
    case W6_CatalogSkip::untrusted:
        return "untrusted";
    case W6_CatalogSkip::notAFile:
        return "notAFile";
    case W6_CatalogSkip::damaged:
        return "damaged";
    case W6_CatalogSkip::refused:
        return "refused";
    case W6_CatalogSkip::notDssi:
        return "notDssi";
    case W6_CatalogSkip::unplayable:
        return "unplayable";
    case W6_CatalogSkip::excluded:
        return "excluded";
    case W6_CatalogSkip::sameId:
        return "sameId";
    case W6_CatalogSkip::tooMany:
        return "tooMany";
    }
    // Reached by a value that has no case above, so the JSON still gets a string as its reason.
    return "unknown";
}

// What a w6dssi shell left out of its list: the module keeps no record a host could ask
// for, so its walk is made again here, from its .cfg read by the module's own reading and
// the same environment (the module runs in this process). The shell's instance still holds
// the libraries it listed: each load is a reference more, nothing the module has not loaded
// already is loaded but what it left out. A .cfg that is not a shell's (another vendor's
// shell) leaves dssiShell false.
void readLeftOut(ModuleInfo& info, const std::string& modulePath) {
    // Each early return below leaves dssiShell false, and both reports then omit the section about
    // what was left out, which differs from a shell that left out nothing: that one shows an empty
    // list.
    const WrapperConfig config = readWrapperConfig(modulePath);
    // A .cfg that names a library belongs to a copy for one synth, which has no list to compare
    // with.
    if (!config.found || !config.library.empty()) return;
    W6_Tokenizer tokens;
    tokens.tokenize(config.text.c_str());
    W6_ShellConfig shell;
    // The shell settings come from the same text that readWrapperConfig read, so the file is not
    // opened a second time here.
    W6_ScanShellConfig(tokens, &shell);
    if (!shell.shell) return;
    W6_DssiCatalog catalog;
    // The walk fills catalog.skipped, in walk order, which is the order both reports keep.
    catalog.walk(W6_ShellRequest(shell));
    info.dssiShell = true;
    info.leftOut = catalog.skipped;
}

// "PATH" for a library or folder, "PATH:INDEX" for one descriptor, as exclude names it.
std::string skippedWhere(const W6_CatalogSkipped& skipped) {
    // A negative index stands for the whole library or folder. With index 2, "synth.so" becomes
    // "synth.so:2"; with -1 it stays "synth.so".
    return skipped.index < 0 ? skipped.library : skipped.library + ":" + std::to_string(skipped.index);
}

}   // namespace

// The category number is the position in the table, so the order of the names must not change: 2
// gives "synth" and 10 gives "shell". A number outside the table, negative ones included, is kept
// in the text: 12 gives "unknown (12)".
std::string categoryName(int32_t category) {
    static const char* const names[] = {"unknown",     "effect",          "synth",   "analysis",
                                        "mastering",   "spatializer",     "room fx", "surround fx",
                                        "restoration", "offline process", "shell",   "generator"};
    if (category >= 0 && category < static_cast<int32_t>(sizeof names / sizeof names[0])) {
        return names[category];
    }
    return "unknown (" + std::to_string(category) + ")";
}

// Names come out in table order, not in the order of the caller's interest, and bits without a
// name are gathered into a single last item. No flags at all gives an empty list.
std::vector<std::string> flagList(int32_t flags) {
    struct Bit {
        int32_t bit;
        const char* name;
    };
    static const Bit bits[] = {{effFlagsHasEditor, "editor"},
                               {effFlagsCanReplacing, "replacing"},
                               {effFlagsProgramChunks, "program chunks"},
                               {effFlagsIsSynth, "synth"},
                               {effFlagsNoSoundInStop, "no sound in stop"},
                               {effFlagsCanDoubleReplacing, "double replacing"}};
    std::vector<std::string> names;
    // Starts as all the flags and loses each bit that gets a name. For 0x103 the editor bit (0x1)
    // and the synth bit (0x100) are cleared, and the remaining 0x2 is listed as "other bits
    // 0x00000002".
    int32_t rest = flags;
    for (const Bit& b : bits) {
        if ((flags & b.bit) == 0) continue;
        names.push_back(b.name);
        rest &= ~b.bit;
    }
    if (rest != 0) names.push_back("other bits " + hex32(rest));
    return names;
}

// Joins flagList with commas. An empty list becomes "none", so the text report does not end in a
// bare colon.
std::string flagNames(int32_t flags) {
    std::string text;
    for (const std::string& name : flagList(flags)) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

// Walks from the highest byte to the lowest, the order in which four-character ids are written:
// 0x56737450 gives "VstP", and 0x00414243 gives ".ABC". The shift is done on an unsigned value so
// that a negative id brings in no sign bits.
std::string idCharacters(int32_t id) {
    std::string text;
    const auto value = static_cast<uint32_t>(id);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((value >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    return text;
}

// The order of the queries matters: the parameters are read before the resume and the program
// walk, either of which may change their values. Each CrashGuard::step names the phase that a
// crash or hang message will mention and restarts the time allowed for it.
ModuleInfo readModuleInfo(vsthost::Host& host, const std::string& path) {
    ModuleInfo info;
    AEffect* effect = host.effect();
    info.path = path;
    info.entry = host.entryName();
    // Without an effect there is nothing to ask, so the result holds just the path and the entry
    // point's name.
    if (effect == nullptr) return info;
    CrashGuard::step("opening it");
    // Rate and block size go first, then open; the queries after it speak to an opened effect.
    host.setSampleRate(kScanSampleRate);
    host.setBlockSize(kScanBlockSize);
    host.open();
    CrashGuard::step("asking it about itself");
    // A helper that failed while the copy loaded its synth leaves it without one: the crash is
    // what the user must hear of, not a copy to wrap again.
    info.helperFault = helperFault(host);
    info.name = host.effectName();
    info.vendor = host.vendorString();
    info.product = host.productString();
    info.vendorVersion = host.dispatch(effGetVendorVersion);
    info.vstVersion = host.dispatch(effGetVstVersion);
    // Kept in the record because the shell loop below and both reports decide by it whether there
    // is a plug-in list.
    info.category = static_cast<int32_t>(host.dispatch(effGetPlugCategory));
    info.uniqueId = effect->uniqueID;
    info.version = effect->version;
    info.flags = effect->flags;
    info.inputs = effect->numInputs;
    info.outputs = effect->numOutputs;
    info.initialDelay = effect->initialDelay;
    // A count of zero or less lists no parameters.
    for (int32_t i = 0; i < effect->numParams; i++) {
        ParameterInfo p;
        p.index = i;
        p.name = host.parameterName(i);
        p.fullName = fullParameterName(host, i);
        p.label = host.parameterLabel(i);
        p.display = host.parameterDisplay(i);
        p.value = host.getParameter(i);
        p.automatable = host.dispatch(effCanBeAutomated, i) != 0;
        info.parameters.push_back(p);
    }
    // Hosts ask effGetProgramNameIndexed; older plug-ins only name the current program, so
    // for those walk the programs as hosts do and return to the one that was selected.
    // Some synths name their programs only once they run (fluidsynth-dssi, whose engine
    // starts at the first resume and reads its soundfont then): a module without programs
    // is resumed once, as a host does before playing, to list what it plays.
    if (effect->numPrograms == 0) {
        // The time allowed starts anew here, because starting an engine and reading a soundfont
        // can take far longer than a query.
        CrashGuard::step("resuming it to list its programs");
        host.resume();
        CrashGuard::step("suspending it");
        host.suspend();
    }
    CrashGuard::step("asking for its programs");
    // Remembered before the walk, which may select other programs one after the other.
    const int32_t current = host.getProgram();
    bool walked = false;
    // numPrograms is read from the effect again on each round, so programs that appeared during
    // the resume above are listed.
    for (int32_t i = 0; i < effect->numPrograms; i++) {
        vsthost::Host::TextAnswer named = host.text(effGetProgramNameIndexed, i);
        // Both signs must be missing before the slower way is taken: a module that fills in the
        // text but answers 0 is still believed, and so is one that answers non-zero for a program
        // with an empty name.
        if (named.answer == 0 && named.text.empty()) {
            host.setProgram(i);
            named.text = host.programName();
            walked = true;
        }
        info.programs.push_back(named.text);
    }
    // Only a walk that selected programs needs undoing; otherwise the module is spared a program
    // change it did not ask for.
    if (walked) host.setProgram(current);
    // Each call hands out the next plug-in, so the list can be read just once in this pass. An
    // answer of 0 ends it, and the size limit ends it for a module that keeps answering. Other
    // categories skip the loop at once.
    while (info.category == kPlugCategShell && info.shellPlugins.size() < kMaxShellPlugins) {
        const vsthost::Host::TextAnswer next = host.text(effShellGetNextPlugin);
        if (next.answer == 0) break;
        info.shellPlugins.emplace_back(static_cast<int32_t>(next.answer), next.text);
    }
    if (info.category == kPlugCategShell) {
        CrashGuard::step("reading what the shell left out of its list");
        // Done last, after the shell has opened and given its own list, so the libraries it holds
        // are already loaded when the walk is repeated.
        readLeftOut(info, path);
    }
    return info;
}

// Sections that do not apply are left out altogether: the wrapper lines need info.wrapper, the
// plug-in list needs the shell category, and the left-out list needs dssiShell.
std::string infoText(const ModuleInfo& info) {
    std::string out;
    // Pads the key to 15 columns so that the values line up; "vendor version", at 14 characters,
    // still leaves a space. An empty key gives an indented line that continues the one before it.
    auto line = [&out](const std::string& key, const std::string& value) {
        char head[32];
        std::snprintf(head, sizeof head, "%-15s", key.c_str());
        out += head + value + "\n";
    };
    line("module", info.path);
    line("entry point", info.entry);
    line("name", info.name);
    line("vendor", info.vendor);
    line("product", info.product);
    line("vendor version", std::to_string(info.vendorVersion));
    line("unique id", hex32(info.uniqueId) + " '" + idCharacters(info.uniqueId) + "'");
    line("version", std::to_string(info.version));
    line("VST version", std::to_string(info.vstVersion));
    line("category", categoryName(info.category));
    line("flags", hex32(info.flags) + ": " + flagNames(info.flags));
    line("inputs", std::to_string(info.inputs));
    line("outputs", std::to_string(info.outputs));
    line("initial delay", std::to_string(info.initialDelay));
    // These lines come from the .cfg and the library scan, not from the effect, so they are there
    // even when the synth could not be played; the reason then follows on its own line.
    if (info.wrapper) {
        line("wraps", info.library + " index " + std::to_string(info.index) +
                          (info.synthName.empty() ? "" : " (" + info.synthName + ")"));
        if (!info.unplayable.empty()) line("", "cannot play through the module: " + info.unplayable);
        line("process", info.separate ? "separate (the synth in a helper process of its own)" : "shared (the host's)");
        if (!info.helperFault.empty()) line("", info.helperFault + " while loading it");
        if (info.takesConfigure) {
            line("",
                 "takes configure values (soundfonts, samples, banks): w6host render --configure KEY=VALUE "
                 "tries one, w6wrap make --configure KEY=VALUE keeps it");
        }
        // Channel 0 means no filter, and the other numbers are shown as they are stored, without
        // adding one.
        line("channel", info.channel == 0 ? std::string("every MIDI channel")
                                          : "MIDI channel " + std::to_string(info.channel) + " only");
        // Pairs the synth refused are no longer in this list once noteRefusals has run; they
        // follow as "refused" lines.
        for (const auto& [key, value] : info.configure) line("configure", key + " " + value);
        for (const ConfigureRefusal& refusal : info.refused) line("refused", refusalText(refusal));
    }
    // Printed outside the wrapper block, since a .cfg can earn notes without naming a library.
    for (const std::string& note : info.configNotes) line("cfg note", note);
    // Values as the module shows them (the units --set takes) and normalised (0.5n).
    out += "parameters (" + std::to_string(info.parameters.size()) + ")\n";
    for (const ParameterInfo& p : info.parameters) {
        char text[512];
        std::snprintf(text, sizeof text, "  %4d  %-24s %-12s %-8s %.4fn  %s\n", p.index, p.fullName.c_str(),
                      p.display.c_str(), p.label.c_str(), static_cast<double>(p.value),
                      p.automatable ? "automatable" : "");
        out += text;
    }
    out += "programs (" + std::to_string(info.programs.size()) + ")\n";
    for (size_t i = 0; i < info.programs.size(); i++) {
        char text[32];
        // The buffer holds only the number. The name is appended to the string afterwards, so its
        // length is not bound by the buffer.
        std::snprintf(text, sizeof text, "  %4zu  ", i);
        out += text + info.programs[i] + "\n";
    }
    if (info.category == kPlugCategShell) {
        out += "shell plug-ins (" + std::to_string(info.shellPlugins.size()) + "; w6host ... --id ID drives one)\n";
        for (const auto& [id, name] : info.shellPlugins)
            out += "  " + hex32(id) + " '" + idCharacters(id) + "'  " + name + "\n";
    }
    if (info.dssiShell) {
        // The count is printed even when it is 0, which tells the reader that the walk was made
        // and left out nothing.
        out += "left out of the list (" + std::to_string(info.leftOut.size()) + ")\n";
        for (const W6_CatalogSkipped& s : info.leftOut) {
            out += "  " + skippedWhere(s) + "  " + W6_CatalogSkipText(s.why);
            // For a clash of ids the id itself is what the user needs to find the other synth, so
            // it is added for this reason alone.
            if (s.why == W6_CatalogSkip::sameId) out += " (" + hex32(s.id) + " '" + idCharacters(s.id) + "')";
            out += "\n";
        }
    }
    return out;
}

// Ids, flags and category are given both as raw numbers and as text, so a reader need not parse
// the text. The keys shellPlugins, leftOut and wraps exist only when they apply; readers must test
// for them rather than expect an empty value.
nlohmann::json infoJson(const ModuleInfo& info) {
    using nlohmann::json;
    json parameters = json::array();
    for (const ParameterInfo& p : info.parameters) {
        parameters.push_back({{"index", p.index},
                              {"name", p.name},
                              {"fullName", p.fullName},
                              {"label", p.label},
                              {"display", p.display},
                              {"value", p.value},
                              {"automatable", p.automatable}});
    }
    // A braced list of pairs that each begin with a string becomes a JSON object, so each entry
    // here has to stay a key with one value.
    json result{{"module", info.path},
                {"entryPoint", info.entry},
                {"name", info.name},
                {"vendor", info.vendor},
                {"product", info.product},
                {"vendorVersion", info.vendorVersion},
                {"uniqueId", info.uniqueId},
                {"uniqueIdHex", hex32(info.uniqueId)},
                {"uniqueIdText", idCharacters(info.uniqueId)},
                {"version", info.version},
                {"vstVersion", info.vstVersion},
                {"category", info.category},
                {"categoryName", categoryName(info.category)},
                {"flags", info.flags},
                {"flagNames", flagList(info.flags)},
                {"inputs", info.inputs},
                {"outputs", info.outputs},
                {"initialDelay", info.initialDelay},
                {"parameters", parameters},
                {"programs", info.programs},
                {"configNotes", info.configNotes}};
    // Inside a shell the key is present even with no plug-ins, as an empty array.
    if (info.category == kPlugCategShell) {
        json plugins = json::array();
        for (const auto& [id, name] : info.shellPlugins)
            plugins.push_back({{"id", id}, {"idHex", hex32(id)}, {"idText", idCharacters(id)}, {"name", name}});
        result["shellPlugins"] = plugins;
    }
    if (info.dssiShell) {
        json leftOut = json::array();
        for (const W6_CatalogSkipped& s : info.leftOut) {
            json item{{"path", s.library}, {"reason", skipKey(s.why)}, {"text", W6_CatalogSkipText(s.why)}};
            // Left out for a whole library or folder, where the index is negative, so that no
            // reader takes -1 for a descriptor.
            if (s.index >= 0) item["index"] = s.index;
            if (s.why == W6_CatalogSkip::sameId) {
                item["id"] = s.id;
                item["idHex"] = hex32(s.id);
            }
            leftOut.push_back(item);
        }
        result["leftOut"] = leftOut;
    }
    if (info.wrapper) {
        json configure = json::array();
        for (const auto& [key, value] : info.configure) configure.push_back({{"key", key}, {"value", value}});
        // "playable" is derived from the reason being empty, so the two cannot disagree. The
        // reason and the helper's failure are added below as keys of their own only when there is
        // text for them.
        result["wraps"] = {{"library", info.library},
                           {"index", info.index},
                           {"channel", info.channel},
                           {"name", info.synthName},
                           {"takesConfigure", info.takesConfigure},
                           {"playable", info.unplayable.empty()},
                           {"process", info.separate ? "separate" : "shared"},
                           {"configure", configure}};
        if (!info.unplayable.empty()) result["wraps"]["unplayable"] = info.unplayable;
        if (!info.helperFault.empty()) result["wraps"]["helperFault"] = info.helperFault;
        json refused = json::array();
        for (const ConfigureRefusal& r : info.refused) {
            json entry{{"key", r.key}, {"message", r.message}, {"text", refusalText(r)}};
            entry["from"] = r.fromArguments ? "--configure" : r.line > 0 ? "cfg" : "unknown";
            if (r.fromArguments || r.line > 0) entry["value"] = r.value;
            if (r.line > 0) entry["cfg"] = {{"path", r.cfgPath}, {"line", r.line}};
            refused.push_back(entry);
        }
        result["wraps"]["refused"] = refused;
    }
    return result;
}

// Replaces any earlier list of refusals and drops the pairs by key alone: with a=1 and b=2
// configured and a refused, b=2 remains. A key that occurs more than once loses all its pairs. An
// empty list of refusals leaves the configure pairs as they are.
void noteRefusals(ModuleInfo& info, const std::vector<ConfigureRefusal>& refused) {
    info.refused = refused;
    for (const ConfigureRefusal& refusal : refused) {
        std::erase_if(info.configure, [&refusal](const auto& pair) { return pair.first == refusal.key; });
    }
}

void readWrappedSynth(ModuleInfo& info, const std::string& modulePath) {
    const WrapperConfig config = readWrapperConfig(modulePath);
    // Taken before the early return, so that notes about a .cfg without a library still reach the
    // report.
    info.configNotes = configNoteLines(config);
    if (!config.found || config.library.empty()) return;
    // Set before the library is scanned, so a copy whose library cannot be read is still reported
    // as a wrapper, with the library and index it names and the reason it cannot play.
    info.wrapper = true;
    info.library = config.library;
    info.index = config.index;
    info.separate = config.separate;
    info.channel = config.channel;
    // Appends to the list, so the record should come here with no pairs in it; a second call would
    // list each pair twice.
    for (const ConfigurePair& pair : config.configure) info.configure.push_back({pair.key, pair.value});
    const LibraryScan scan = scanLibrary(config.library, false);
    if (!scan.ok) {
        info.unplayable = scan.error;
        return;
    }
    for (const DescriptorInfo& d : scan.descriptors) {
        // Compared by the descriptor's own index, not by its position in the scan's list.
        if (d.index != config.index) continue;
        info.synthName = d.name;
        info.takesConfigure = d.configure;
        if (!d.playable) info.unplayable = d.unplayable;
        return;
    }
    // Reached when the scan worked but none of its descriptors has the configured index; synthName
    // stays empty then.
    info.unplayable = "the library has no descriptor " + std::to_string(config.index);
}

}   // namespace w6tools
