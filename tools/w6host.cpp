// w6host: a command-line VST 2.4 host for inspecting, rendering and validating modules.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/Check.h"
#include "tools/ConfiguredCopy.h"
#include "tools/Edit.h"
#include "tools/ModuleInfo.h"
#include "tools/ModuleLoader.h"
#include "tools/NoteList.h"
#include "tools/PluginOutput.h"
#include "tools/Render.h"
#include "tools/ToolVersion.h"

using namespace w6tools;

namespace {

const char* const kNotesHelp =
    "Notes to play instead of a MIDI file: NOTE:START:LENGTH[:VELOCITY] separated by commas. "
    "NOTE is a MIDI key 0..127 or a name such as C4 (= 60), F#3, Bb2; START and LENGTH are seconds; "
    "VELOCITY 1..127 (default 100). Channel 1. Example: \"60:0:1,64:0.5:1,67:1:1.5:80\"";
const char* const kConfigureHelp =
    "KEY=VALUE handed to the wrapped synth's configure, through a temporary copy of the module "
    "(the module and its .cfg stay as they are), e.g. load=/usr/share/sounds/sf2/TimGM6mb.sf2 (repeatable)";
// Has to agree with the add_subcommand calls in main: a name missing here is refused before the
// parser sees it.
const char* const kSubcommands[] = {"info", "render", "check", "edit"};
const char* const kTimeoutHelp =
    "Seconds the module may take for one step (loading, opening, a query, closing) before it counts as hung";

// Parses the pairs, opens the module (or a configured copy of it), reads everything into info,
// closes it and only then prints. Problems found after a successful open do not suppress the
// report; they add a line on stderr and choose the exit code, in the order helper fault, no synth,
// refused pairs.
int runInfo(const std::string& module, bool json, const std::vector<std::string>& configureTexts, double timeout) {
    std::vector<ConfigurePair> configure;
    std::string error;
    // All pairs are parsed before a copy is made, so a malformed one ends the run with nothing
    // created.
    for (const std::string& text : configureTexts) {
        ConfigurePair pair;
        if (!parseConfigurePair(text, pair, error)) {
            std::fprintf(stderr, "w6host: %s\n", error.c_str());
            return kExitBadArguments;
        }
        configure.push_back(pair);
    }
    // Lives at function level because opened may point at the copy and is read again by
    // readWrappedSynth, after the module is closed. An empty path() later on means that no copy
    // was made.
    ConfiguredCopy configured;
    std::string opened = module;
    // What is not a regular file is left to openModule, which names what it is.
    if (!configure.empty() && std::filesystem::is_regular_file(module)) {
        if (!configured.make(module, configure, error)) {
            std::fprintf(stderr, "w6host: %s\n", error.c_str());
            return kExitOutputError;
        }
        opened = configured.path();
    }
    // The second argument names the first step; each CrashGuard::step below names the next one, so
    // it has to come before the work it describes.
    CrashGuard guard("w6host", "loading it", timeout);
    ModuleInfo info;
    std::vector<ConfigureRefusal> refused;
    {
        // Declared before loaded, so it is destroyed after it, and the block ends before the
        // report is printed. The failure path writes its message inside the block and therefore
        // calls restore() itself first.
        PluginOutput pluginOutput;
        OpenedModule loaded = openModule(opened, {});
        if (loaded.effect == nullptr) {
            pluginOutput.restore();
            // Relies on the message starting with the opened path, and swaps that for the path the
            // user typed. With opened "/tmp/x/w.so", the first 11 characters are replaced and the
            // rest of the message stays.
            if (!configured.path().empty()) loaded.message.replace(0, opened.size(), module);
            std::fprintf(stderr, "w6host: %s\n", loaded.message.c_str());
            return loaded.code;
        }
        // Given the user's path even when the host runs the copy; askRefusals below needs both
        // paths.
        info = readModuleInfo(*loaded.host, module);
        CrashGuard::step("asking which configure pairs it refused");
        refused = askRefusals(*loaded.host, opened, module, configure);
        CrashGuard::step("closing it");
        loaded.host->close();
    }
    // The library is read in a child process with a timeout of its own.
    CrashGuard::stopWatching();
    // Reads through opened, not module, so that a configured copy is examined with the pairs it
    // was made with.
    readWrappedSynth(info, opened);
    noteRefusals(info, refused);
    // The notes name the user's .cfg, not the temporary copy's (the same lines, the pairs after them).
    if (!configured.path().empty()) info.configNotes = configNoteLines(readWrapperConfig(module));
    if (json) {
        // Plug-in texts are not always UTF-8: replace what is not, rather than fail.
        std::printf("%s\n", infoJson(info).dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        std::printf("%s", infoText(info).c_str());
    }
    // Flushed before anything goes to stderr, so the report comes first when both streams end up
    // in the same place.
    std::fflush(stdout);
    if (!info.helperFault.empty()) {
        std::fprintf(stderr, "w6host: %s: %s while loading it\n", module.c_str(), info.helperFault.c_str());
        return kExitFailed;
    }
    if (namesNoSynth(info.product)) {
        std::fprintf(stderr, "w6host: %s\n", noSynthMessage(module, info.product).c_str());
        printConfigNotes(module);
        return kExitNoSynth;
    }
    if (!refused.empty()) {
        std::fprintf(stderr, "w6host: %s\n", refusalReport(refused).c_str());
        return kExitConfigureRefused;
    }
    return kExitOk;
}

}   // namespace

// Declares the subcommands, parses, settles which plug-in of a shell is meant, then runs one
// subcommand. The parser writes straight into the variables and option structs declared here, so
// they must stay in scope until parse has run. Checks that concern two options together come after
// parsing.
int main(int argc, char** argv) {
    CLI::App app{"w6host: a command-line VST 2.4 host: inspect, render and validate modules."};
    app.footer(exitCodeHelp());
    app.set_version_flag("--version", std::string("w6host ") + toolVersion());
    app.require_subcommand(1);

    // A word that is not a subcommand is named as one, not as a stray argument.
    bool known = false;
    // A first argument starting with '-' goes to the parser, so that --help and --version work.
    // known then stays false, which also shapes the help hint in the parse error below.
    if (argc > 1 && argv[1][0] != '-') {
        for (const char* name : kSubcommands) known = known || std::strcmp(argv[1], name) == 0;
        if (!known) {
            std::fprintf(stderr, "w6host: unknown subcommand %s (info, render, check or edit; see w6host --help)\n",
                         argv[1]);
            return kExitBadArguments;
        }
    }

    // A shell's plug-in by its id, for every subcommand that makes an instance.
    std::string shellId;
    std::string shellSynth;
    // The subcommands share the same two variables; that cannot clash, since require_subcommand(1)
    // lets exactly one run.
    auto addShellId = [&shellId, &shellSynth](CLI::App* command) {
        command->add_option("--id", shellId, "For a shell: the plug-in to make, by the id w6host info lists");
        command->add_option("--synth", shellSynth,
                            "For a shell: the plug-in to make, by its name (any case; a part of it that fits one)");
    };
    std::string module;
    bool json = false;
    std::vector<std::string> infoConfigure;
    CLI::App* info = app.add_subcommand("info", "Print a module's names, ids, flags, parameters and programs.");
    info->add_option("MODULE", module, "The VST 2.4 module (.so)")->required();
    info->add_flag("--json", json, "Print one JSON document instead of text");
    // A vector option in CLI11 would otherwise keep taking the words that follow. With extra
    // arguments off, each --configure takes one value, and in "info --configure load=a.sf2
    // synth.so" the last word is still MODULE.
    info->add_option("--configure", infoConfigure, std::string(kConfigureHelp) + "; shows the programs after it")
        ->allow_extra_args(false);
    double infoTimeout = kDefaultModuleTimeoutSeconds;
    // capture_default_str copies the variable's present value into the help text, so the default
    // must be assigned before this line.
    info->add_option("--timeout", infoTimeout, kTimeoutHelp)->check(CLI::Range(0.1, 3600.0))->capture_default_str();
    addShellId(info);

    RenderOptions render;
    CLI::App* renderCommand =
        app.add_subcommand("render", "Play a MIDI file or a note list through a module and write WAV or FLAC.");
    renderCommand->add_option("MODULE", render.module, "The VST 2.4 module (.so)")->required();
    addShellId(renderCommand);
    // Neither --midi nor --notes is marked required, because the parser would then demand that one
    // in particular; the rule that exactly one is given is checked after parsing.
    renderCommand->add_option("--midi", render.midiFile, "Standard MIDI File to play (all tracks, tempo map honoured)");
    renderCommand->add_option("--notes", render.notes, kNotesHelp);
    renderCommand->add_option("-o,--output", render.output, "Output file, OUT.wav (32-bit float) or OUT.flac (24-bit)")
        ->required();
    renderCommand->add_option("--rate", render.rate, "Sample rate in Hz")
        ->check(CLI::Range(kMinRenderRate, kMaxRenderRate))
        ->capture_default_str();
    renderCommand->add_option("--block", render.block, "Frames per block")
        ->check(CLI::Range(1, kMaxRenderBlock))
        ->capture_default_str();
    renderCommand->add_option("--program", render.program, "Program to select before playing (0-based)");
    renderCommand
        ->add_option("--set", render.settings,
                     "PARAMETER=VALUE: a parameter by index or name, VALUE in its units as w6host info "
                     "shows them, or normalised 0..1 with the suffix n (0.25n) (repeatable)")
        ->allow_extra_args(false);
    renderCommand->add_option("--configure", render.configure, kConfigureHelp)->allow_extra_args(false);
    renderCommand->add_option("--tail", render.tail, "Seconds rendered after the last event")
        ->check(CLI::Range(0.0, kMaxTailSeconds))
        ->capture_default_str();
    // Must be above zero, whereas --tail accepts 0 for a render that stops at the last event.
    renderCommand->add_option("--max-length", render.maxLength, "Longest render allowed, in seconds")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    renderCommand->add_option("--timeout", render.timeout, std::string(kTimeoutHelp) + " (one block is one step)")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();

    CheckOptions check;
    CLI::App* checkCommand = app.add_subcommand(
        "check", "Validate a module: life cycle, opcodes, rates, block sizes, threads, state; one line per check.");
    checkCommand->add_option("MODULE", check.module, "The VST 2.4 module (.so)")->required();
    addShellId(checkCommand);
    checkCommand->add_option("--timeout", check.timeoutSeconds, "Seconds one check may take before it fails")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    checkCommand
        ->add_option("--limit", check.limitSeconds,
                     "Seconds the whole pass may take; the checks it leaves are listed as not run")
        ->check(CLI::Range(1.0, 86400.0))
        ->capture_default_str();

    EditOptions edit;
    CLI::App* editCommand =
        app.add_subcommand("edit", "Open a module's editor in a plain X window; close the window to end.");
    editCommand->add_option("MODULE", edit.module, "The VST 2.4 module (.so)")->required();
    editCommand->add_option("--seconds", edit.seconds, "Close the editor after this many seconds (0: never)")
        ->check(CLI::Range(0.0, kMaxEditSeconds));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0; app.exit prints
        // their text. Real errors skip it, so they end with this tool's own exit code instead of
        // the library's.
        if (e.get_exit_code() == 0) return app.exit(e);
        // The subcommand's own help lists its options.
        std::fprintf(stderr, "w6host: %s (see w6host%s%s --help)\n", e.what(), known ? " " : "", known ? argv[1] : "");
        return kExitBadArguments;
    }

    // Emptiness stands for "not given", so an empty --id or --synth counts as absent.
    if (!shellId.empty() && !shellSynth.empty()) {
        std::fprintf(stderr, "w6host: give --id or --synth, not both\n");
        return kExitBadArguments;
    }
    if (!shellSynth.empty()) {
        // An App converts to true when its subcommand was parsed. Just info, check and render take
        // --synth, so render is what remains when the first two are false.
        const std::string& shellModule = *info ? module : *checkCommand ? check.module : render.module;
        int32_t id = 0;
        std::string why;
        // A name has to be looked up in the module itself, unlike --id below, which is parsed from
        // its text alone. No match ends the run here, before the subcommand starts.
        if (!findShellPluginId(shellModule, shellSynth, &id, why)) {
            std::fprintf(stderr, "w6host: --synth %s: %s\n", shellSynth.c_str(), why.c_str());
            return kExitBadArguments;
        }
        setShellPluginId(id);
    }
    if (!shellId.empty()) {
        int32_t id = 0;
        if (!parseShellPluginId(shellId, &id)) {
            std::fprintf(stderr, "w6host: --id %s: give the id as w6host info lists it (0x57361234, or 'W6sA')\n",
                         shellId.c_str());
            return kExitBadArguments;
        }
        // The run functions do not receive the id as an argument, so it has to be set before they
        // are called.
        setShellPluginId(id);
    }
    if (*info) return runInfo(module, json, infoConfigure, infoTimeout);
    if (*checkCommand) return runCheck(check);
    if (*editCommand) return runEdit(edit);

    // The two are equal when both are empty or both are given, so one comparison catches both
    // mistakes: with just --notes it is true == false, and the render goes ahead.
    if (render.midiFile.empty() == render.notes.empty()) {
        std::fprintf(stderr, "w6host: render needs exactly one of --midi FILE.mid and --notes LIST\n");
        return kExitBadArguments;
    }
    return runRender(render);
}
