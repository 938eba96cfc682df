// w6wrap: makes one copy of the module and one .cfg per DSSI synth, so that VST hosts see
// every synth as an instrument of its own.
#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/ModuleLoader.h"
#include "tools/ToolVersion.h"
#include "tools/Wrap.h"

using namespace w6tools;

#ifndef W6_BUILD_MODULE
// A definition from the build takes precedence; this fallback only keeps the file compiling when
// the build gives none.
#define W6_BUILD_MODULE ""
#endif

// Binds each command-line option to a field of one WrapOptions, lets CLI11 fill it, then hands it
// to the wrap function of the chosen subcommand, whose result becomes the exit status.
int main(int argc, char** argv) {
    CLI::App app{
        "w6wrap: wrap DSSI synths as VST 2.4 instruments, one module copy and .cfg per synth.\n"
        "Hosts on Linux scan ~/.vst, the default folder."};
    app.footer(
        "Exit codes: 0 success; 1 make skipped a wrapper (a file in the way, a path the .cfg cannot\n"
        "carry, a library that cannot be read; the others are made) or status found a wrapper that\n"
        "needs attention (stale, changed, missing, needs configure); 2 bad arguments, or a name that\n"
        "fits more than one synth; 3 library or module not found; 4 not a DSSI library, a directory,\n"
        "or --module is not a VST module; 9 the folder cannot be written; 11 the synth refused a\n"
        "--configure pair (that wrapper is not written; the others are made).\n"
        "The DSSI path is DSSI_PATH if set, else ~/.dssi:/usr/local/lib/dssi:/usr/lib/dssi:"
        "/usr/lib/x86_64-linux-gnu/dssi.");
    app.set_version_flag("--version", std::string("w6wrap ") + toolVersion());
    // Exactly one subcommand per run; the dispatch at the end of main relies on this.
    app.require_subcommand(1);
    // Stays false when the first argument is missing or starts with a dash, and the error message
    // below then points to the general help.
    bool known = false;
    // Checked before CLI11 parses, so that a mistyped subcommand is named together with the valid
    // ones. A leading option such as --help skips the check and goes to the parser.
    if (argc > 1 && argv[1][0] != '-') {
        // These names must match the add_subcommand calls below: a subcommand missing here is
        // rejected before the parser sees it.
        for (const char* name : {"list", "make", "status", "clean"}) known = known || std::strcmp(argv[1], name) == 0;
        if (!known) {
            std::fprintf(stderr, "w6wrap: unknown subcommand %s (list, make, status or clean; see w6wrap --help)\n",
                         argv[1]);
            return kExitBadArguments;
        }
    }

    // CLI11 keeps references to these fields and writes to them during parse, so the object must
    // outlive that call. Subcommands share fields, for example into is bound by make, status and
    // clean, which is harmless because only one of them runs.
    WrapOptions options;
    // Kept apart from options.module, which --module fills, so the parser never overwrites the
    // default.
    options.defaultModule = findDefaultModule(W6_BUILD_MODULE);
    // Defaults in words: the man pages are made from this text on the builder's machine.
    const std::string folderHelp = "Folder of the wrappers (default ~/.vst)";
    // A std::string rather than a literal, so that the + in the next two lines concatenates.
    const std::string defaultModule = " (default: the installed master module, else the build tree's)";
    const std::string moduleHelp = "Module to copy" + defaultModule;
    const std::string statusModuleHelp = "Module the copies are compared with, to tell stale ones" + defaultModule;

    CLI::App* list = app.add_subcommand("list", "List every descriptor of every DSSI library on the DSSI path.");
    list->add_flag("--json", options.json, "One JSON document");
    list->add_flag("-v,--verbose", options.verbose, "Every program name, and what the libraries print while they load");

    CLI::App* make = app.add_subcommand("make", "Write a module copy and its .cfg per descriptor.");
    // The name has no leading dashes, which makes this a positional argument.
    make->add_option("LIBRARY", options.targets,
                     "A DSSI library (path, or file name on the DSSI path) or a synth's label or name as w6wrap "
                     "list shows it (any case, where only one synth fits), optionally :INDEX for one descriptor");
    make->add_flag("--all", options.all,
                   "Every descriptor on the DSSI path that can play through the module (the others are left out, "
                   "named on stderr); with LIBRARY too, --configure goes to the named ones only");
    make->add_flag("--shell", options.shell,
                   "One module of every synth instead (w6dssi-synths.so with its .cfg), for hosts that load shells");
    make->add_option("--into", options.into, folderHelp);
    make->add_flag("--dry-run", options.dryRun, "Show what would be written, write nothing");
    make->add_flag("--force", options.force,
                   "Replace files in the way that are not links (also ones w6wrap did not make)");
    make->add_option("--name", options.name, "File name (without .so) of the one wrapper made");
    // Each --configure takes one value. Without allow_extra_args(false) a list option would also
    // swallow what follows: in "--configure load=a.sf2 synth.so" the library would be read as a
    // second pair.
    make->add_option("--configure", options.configure,
                     "KEY=VALUE handed to the synth's configure, e.g. load=/usr/share/sounds/sf2/TimGM6mb.sf2 "
                     "(repeatable; tried on the synth first, and written into the .cfg unless it refuses one)")
        ->allow_extra_args(false);
    make->add_option("--module", options.module, moduleHelp);
    make->add_flag("--separate", options.separate,
                   "Run the synth in a helper process of its own: a synth that crashes or hangs costs its "
                   "track the sound, never the host");

    CLI::App* status = app.add_subcommand("status", "Show the wrappers w6wrap made and which are stale.");
    status->add_option("--into", options.into, folderHelp);
    status->add_option("--module", options.module, statusModuleHelp);

    CLI::App* clean = app.add_subcommand("clean", "Remove the wrappers w6wrap made (nothing else).");
    clean->add_option("--into", options.into, folderHelp);
    clean->add_flag("--dry-run", options.dryRun, "Show what would be removed, remove nothing");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing, with exit code 0; app.exit prints
        // their text and returns 0.
        if (e.get_exit_code() == 0) return app.exit(e);
        // The subcommand's own help lists its options.
        std::fprintf(stderr, "w6wrap: %s (see w6wrap%s%s --help)\n", e.what(), known ? " " : "", known ? argv[1] : "");
        // Replaces CLI11's own error codes, which are not among those the footer documents.
        return kExitBadArguments;
    }
    // A subcommand converts to true when it was given on the command line.
    if (*list) return wrapList(options);
    if (*make) return wrapMake(options);
    if (*status) return wrapStatus(options);
    // Needs no test, since one of the four must have been parsed. A new subcommand needs its own
    // line above, or it would end up here and run the removal.
    return wrapClean(options);
}
