// w6host: a command-line VST 2.4 host for inspecting, rendering and validating modules.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/Check.h"
#include "tools/Edit.h"
#include "tools/ModuleInfo.h"
#include "tools/ModuleLoader.h"
#include "tools/NoteList.h"
#include "tools/Render.h"

using namespace w6tools;

namespace {

const char* const kNotesHelp =
    "Notes to play instead of a MIDI file: NOTE:START:LENGTH[:VELOCITY] separated by commas. "
    "NOTE is a MIDI key 0..127 or a name such as C4 (= 60), F#3, Bb2; START and LENGTH are seconds; "
    "VELOCITY 1..127 (default 100). Channel 1. Example: \"60:0:1,64:0.5:1,67:1:1.5:80\"";

int runInfo(const std::string& module, bool json) {
    CrashGuard guard("w6host", "loading it");
    ModuleInfo info;
    {
        StdoutToStderr quiet;
        OpenedModule opened = openModule(module);
        if (opened.effect == nullptr) {
            std::fprintf(stderr, "w6host: %s\n", opened.message.c_str());
            return opened.code;
        }
        CrashGuard::step("asking it about itself");
        info = readModuleInfo(*opened.host, module);
        CrashGuard::step("closing it");
        opened.host->close();
    }
    if (json) {
        // Plug-in texts are not always UTF-8: replace what is not, rather than fail.
        std::printf("%s\n", infoJson(info).dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        std::printf("%s", infoText(info).c_str());
    }
    return kExitOk;
}

}   // namespace

int main(int argc, char** argv) {
    CLI::App app{"w6host: a command-line VST 2.4 host: inspect, render and validate modules."};
    app.footer(exitCodeHelp());
    app.require_subcommand(1);

    std::string module;
    bool json = false;
    CLI::App* info = app.add_subcommand("info", "Print a module's names, ids, flags, parameters and programs.");
    info->add_option("MODULE", module, "The VST 2.4 module (.so)")->required();
    info->add_flag("--json", json, "Print one JSON document instead of text");

    RenderOptions render;
    std::vector<std::string> settings;
    CLI::App* renderCommand =
        app.add_subcommand("render", "Play a MIDI file or a note list through a module and write WAV or FLAC.");
    renderCommand->add_option("MODULE", render.module, "The VST 2.4 module (.so)")->required();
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
    renderCommand->add_option("--program", render.program, "Program to select before playing (0-based)")
        ->check(CLI::NonNegativeNumber);
    renderCommand->add_option("--set", settings, "Parameter INDEX=VALUE, VALUE normalised 0..1 (repeatable)");
    renderCommand->add_option("--tail", render.tail, "Seconds rendered after the last event")
        ->check(CLI::Range(0.0, kMaxTailSeconds))
        ->capture_default_str();

    CheckOptions check;
    CLI::App* checkCommand = app.add_subcommand(
        "check", "Validate a module: life cycle, opcodes, rates, block sizes, threads, state; one line per check.");
    checkCommand->add_option("MODULE", check.module, "The VST 2.4 module (.so)")->required();
    checkCommand->add_option("--timeout", check.timeoutSeconds, "Seconds one check may take before it fails")
        ->check(CLI::Range(1.0, 3600.0))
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
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "w6host: %s (see w6host --help)\n", e.what());
        return kExitBadArguments;
    }

    if (*info) return runInfo(module, json);
    if (*checkCommand) return runCheck(check);
    if (*editCommand) return runEdit(edit);

    if (render.midiFile.empty() == render.notes.empty()) {
        std::fprintf(stderr, "w6host: render needs exactly one of --midi FILE.mid and --notes LIST\n");
        return kExitBadArguments;
    }
    for (const std::string& text : settings) {
        std::pair<int, float> setting;
        std::string error;
        if (!parseParameterSetting(text, setting, error)) {
            std::fprintf(stderr, "w6host: %s\n", error.c_str());
            return kExitBadArguments;
        }
        render.parameters.push_back(setting);
    }
    return runRender(render);
}
