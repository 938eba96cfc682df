// The module as a shell: a copy whose .cfg says "shell" and names no filename holds every
// playable DSSI synth of the machine (W6_DssiCatalog). Which one an instance is, the host
// tells at creation through audioMasterCurrentId:
//   0            the shell itself: kPlugCategShell, and effShellGetNextPlugin lists the synths
//                (name and id each, then 0). A host that does not load shells sees one
//                instrument whose name says what to do instead.
//   a listed id  that synth, as a per-synth copy of it is (the same id, names and state)
//   another id   the unconfigured instrument, with the id it did not find in its name
// Owns the walk's list and the synth chosen; makes no DSSI call itself (a walk calls only
// dssi_descriptor). Every member is [host].
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hosting/W6_DssiCatalog.h"
#include "plugin/W6_Tokenizer.h"

// The shell's own lines of a .cfg (every other line means what it means in any copy; a
// "channel" applies to every synth of the shell):
//   shell                                    this copy is a shell
//   exclude LIBRARY[:INDEX]                  leaves a library, or one descriptor of it, out
//   folder PATH                              one more folder, searched after the DSSI path
//   configure-for LIBRARY[:INDEX] KEY VALUE  a configure pair for that synth alone
// LIBRARY is a file name (".so" optional) or a whole path, as W6_CatalogExclusion reads it.
struct W6_ShellConfigure {
    W6_CatalogExclusion synth;
    std::string key;
    std::string value;
};

struct W6_ShellConfig {
    bool shell = false;
    std::vector<std::string> folders;
    std::vector<W6_CatalogExclusion> exclusions;
    std::vector<W6_ShellConfigure> configure;
};

// What an instance of a shell is.
enum class W6_ShellRole : uint8_t { listing, synth, unknown };

// The id of the shell's own instance ("w6sh"): hosts that do not load shells keep its state
// under it. Outside the synths' ids (W6_WRAPPER_ID_BASE with a hash in the low half).
constexpr int32_t W6_SHELL_ID = 0x77367368;
// The VST limits of the names (effect name, product string), terminator included.
constexpr uint32_t W6_SHELL_EFFECT_NAME_SIZE = 32;
constexpr uint32_t W6_SHELL_PRODUCT_SIZE = 64;

class W6_Shell {
public:
    // What an instance asked for currentId is, for a shell of config. For a listed id,
    // synth is its entry and configure the pairs of the "configure-for" lines that name it,
    // in file order; for the others name and product say what the instance is.
    W6_ShellRole choose(const W6_ShellConfig& config, int32_t currentId);

    // effShellGetNextPlugin of the listing: the next synth's id and its name into name (of
    // size bytes); 0 after the last, and the list starts again. The first call walks the
    // path, keeping the listed libraries open until the instance goes: a host that scans a
    // shell makes an instance of each synth meanwhile, and each load is then a reference.
    int32_t nextPlugin(char* name, uint32_t size);

    // The catalog of the listing's walk (empty before the first nextPlugin).
    const W6_DssiCatalog& catalog() const { return list; }

    W6_ShellRole role = W6_ShellRole::unknown;
    W6_CatalogEntry synth;
    std::vector<std::pair<std::string, std::string>> configure;
    char name[W6_SHELL_EFFECT_NAME_SIZE] = {};
    char product[W6_SHELL_PRODUCT_SIZE] = {};

private:
    W6_CatalogRequest request;
    W6_DssiCatalog list;
    bool walked = false;
    size_t next = 0;
};

// [host] The shell's lines of a .cfg's tokens into config, replacing what it held. An
// "exclude" or "configure-for" whose LIBRARY[:INDEX] cannot be read is left out.
void W6_ScanShellConfig(const W6_Tokenizer& tokens, W6_ShellConfig* config);

// [host] The request a shell of config walks: the DSSI path and then its folders, its
// exclusions, the wrapper's ids.
W6_CatalogRequest W6_ShellRequest(const W6_ShellConfig& config);
