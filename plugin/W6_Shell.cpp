/*
 * Turns the shell lines of a configuration into a catalog request and decides from the host's id
 * what an instance is. W6_ScanShellConfig fills the config, choose builds the request from it and
 * sets the role, and nextPlugin then walks that request, so choose has to come first. Only the
 * listing role hands out entries. An id handed out there comes back as currentId of a later
 * instance, where choose looks it up.
 */
#include "plugin/W6_Shell.h"

#include <cstdio>
#include <cstring>

#include "plugin/W6_DescriptorId.h"
#include "support/W6_Text.h"

namespace {

// What a host that does not load shells shows: the effect name within its 31 characters,
// the whole advice in the product string. Both start as the unconfigured copy's names do
// ("w6dssi: "), which tools read as "no synth here".
constexpr const char* W6_SHELL_LISTING_NAME = "w6dssi: shell, use w6wrap make";
constexpr const char* W6_SHELL_LISTING_PRODUCT = "w6dssi: synth shell \xe2\x80\x94 use w6wrap make";

}   // namespace

void W6_ScanShellConfig(const W6_Tokenizer& tokens, W6_ShellConfig* config) {
    if (config == nullptr) return;
    *config = W6_ShellConfig{};
    // Carries both references through the callback's void pointer, as the lambda captures nothing.
    struct Reading {
        const W6_Tokenizer& tokens;
        W6_ShellConfig& config;
    } reading{tokens, *config};
    W6_VisitConfig(
        tokens,
        [](void* context, const char* key, uint32_t v) {
            auto& r = *static_cast<Reading*>(context);
            W6_CatalogExclusion synth;
            if (std::strcmp(key, "shell") == 0) {
                r.config.shell = true;
            } else if (std::strcmp(key, "folder") == 0) {
                r.config.folders.emplace_back(r.tokens.getToken(v));
            } else if (std::strcmp(key, "exclude") == 0) {
                if (W6_ParseCatalogExclusion(r.tokens.getToken(v), &synth)) r.config.exclusions.push_back(synth);
            } else if (std::strcmp(key, "configure-for") == 0) {
                // The tokens at v, v + 1 and v + 2 are the synth, the key and the value.
                if (W6_ParseCatalogExclusion(r.tokens.getToken(v), &synth))
                    r.config.configure.push_back({synth, r.tokens.getToken(v + 1), r.tokens.getToken(v + 2)});
            }
        },
        &reading);
}

W6_CatalogRequest W6_ShellRequest(const W6_ShellConfig& config) {
    W6_CatalogRequest request;
    request.folders = W6_DssiSearchPath();
    request.folders.insert(request.folders.end(), config.folders.begin(), config.folders.end());
    request.exclusions = config.exclusions;
    // Listing and lookup both build their request here, so an id listed by one instance is found
    // again under the same rule by another.
    request.idRule = W6_DescriptorVstId;
    return request;
}

W6_ShellRole W6_Shell::choose(const W6_ShellConfig& config, int32_t currentId) {
    request = W6_ShellRequest(config);
    configure.clear();
    name[0] = 0;
    product[0] = 0;
    if (currentId == 0) {
        role = W6_ShellRole::listing;
        W6_CopyText(name, W6_SHELL_LISTING_NAME, W6_SHELL_EFFECT_NAME_SIZE - 1);
        W6_CopyText(product, W6_SHELL_LISTING_PRODUCT, W6_SHELL_PRODUCT_SIZE - 1);
        return role;
    }
    if (W6_FindCatalogEntry(request, currentId, &synth)) {
        role = W6_ShellRole::synth;
        // Pairs are appended without merging, so a key given twice for this synth stays twice, the
        // later line last.
        for (const W6_ShellConfigure& c : config.configure)
            if (W6_CatalogExclusionNames(c.synth, synth.library, static_cast<int32_t>(synth.index)))
                configure.emplace_back(c.key, c.value);
        return role;
    }
    // A synth removed (or excluded) since the host's scan: the id the host asked for says which.
    role = W6_ShellRole::unknown;
    // Unsigned for %08X: an id of -1 prints as FFFFFFFF. Eight digits make the name 25 characters,
    // within its 32 bytes.
    const unsigned id = static_cast<unsigned>(currentId);
    std::snprintf(name, sizeof name, "w6dssi: no synth %08X", id);
    std::snprintf(product, sizeof product, "w6dssi: no synth with id %08X on the DSSI path", id);
    return role;
}

int32_t W6_Shell::nextPlugin(char* text, uint32_t size) {
    if (text == nullptr || size == 0 || role != W6_ShellRole::listing) return 0;
    text[0] = 0;
    if (!walked) {
        W6_CatalogRequest kept = request;
        kept.keepOpen = true;
        list.walk(kept);
        walked = true;
    }
    // With two entries the calls answer first id, second id, 0, then the first id again without
    // another walk. An empty list answers 0 each time.
    if (next >= list.entries.size()) {
        next = 0;
        return 0;
    }
    const W6_CatalogEntry& entry = list.entries[next++];
    W6_CopyText(text, entry.name, size - 1);
    return entry.id;
}
