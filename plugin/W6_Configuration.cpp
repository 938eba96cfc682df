#include "plugin/W6_Configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/W6_DescriptorId.h"
#include "support/W6_Text.h"
#include "w6_version.h"

namespace {

// Reads up to size - 1 bytes of the regular file at path (a longer file as its first bytes)
// into text, terminated; false when it is no regular file or cannot be opened. Hosts create
// an instance for every scan: four system calls and no stdio stream. The open must not
// block (a FIFO waits for a writer, inside the scan), hence O_NONBLOCK; fstat then refuses
// all but plain files, on which the flag changes nothing.
bool readConfigText(const char* path, char* text, size_t size) {
    text[0] = 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    const size_t wanted = info.st_size > 0 && static_cast<uint64_t>(info.st_size) < size - 1
                              ? static_cast<size_t>(info.st_size)
                              : size - 1;
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(fd, text + got, wanted - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text[got] = 0;
    close(fd);
    return true;
}

}   // namespace

void W6_Configuration::read() {
    char path[W6_CONFIG_PATH_SIZE];
    char text[W6_CONFIG_TEXT_SIZE];
    text[0] = 0;
    W6_GetBaseFile(path, sizeof path);
    // A module path too long for the buffer comes back empty: no configuration then.
    found = W6_FormConfigPath(path, sizeof path) && readConfigText(path, text, sizeof text);
    tokens.tokenize(text);
    W6_ScanConfig(tokens, &scanned);
    W6_ScanShellConfig(tokens, &shellConfig);
    isShell = shellConfig.shell && scanned.libraryPath[0] == 0;
}

void W6_Configuration::chooseShellSynth(int32_t currentId) {
    if (!isShell || shellChoice.choose(shellConfig, currentId) != W6_ShellRole::synth) return;
    scanned.libraryPath = shellChoice.synth.library.c_str();
    scanned.descriptorIndex = static_cast<int32_t>(shellChoice.synth.index);
    const size_t pairs = shellChoice.configure.size();
    if (pairs == 0) return;
    auto* all = static_cast<W6_ConfigurePair*>(
        realloc(scanned.configure, (scanned.numConfigure + pairs) * sizeof(W6_ConfigurePair)));
    if (all == nullptr) return;   // the pairs every synth gets stay
    scanned.configure = all;
    for (const auto& [key, value] : shellChoice.configure)
        scanned.configure[scanned.numConfigure++] = W6_ConfigurePair{key.c_str(), value.c_str()};
}

int32_t W6_Configuration::nextShellPlugin(char* name, uint32_t size) {
    return isShell ? shellChoice.nextPlugin(name, size) : 0;
}

void W6_Configuration::describe(W6_Plugin& plugin, const W6_Synth& synth, const char* reason) {
    plugin.flags |= W6_PLUGIN_IS_SYNTH | W6_PLUGIN_RECEIVE_MIDI;
    plugin.numInputs = 0;
    plugin.numOutputs = 2;
    plugin.vendorVersion = W6_VERSION_NUMBER;
    if (synth.missing() != W6_SynthMissing::none) {
        describeUnconfigured(plugin, synth, reason);
        return;
    }
    if (synth.name() != nullptr) {
        plugin.effectName = synth.name();
        plugin.productName = synth.name();
    }
    if (synth.maker() != nullptr) plugin.vendorName = synth.maker();
    // Hosts key saved state and presets on the id: each descriptor needs its own.
    plugin.uniqueId = W6_DescriptorVstId(synth.label(), synth.uniqueId());
}

// A copy that wraps nothing would show up in a host's list as a silent instrument with a
// name that says nothing. It names the reason instead, short in the effect name and longer in
// the product string, both starting with W6_UNCONFIGURED_PREFIX, which tools look for.
void W6_Configuration::describeUnconfigured(W6_Plugin& plugin, const W6_Synth& synth, const char* reason) {
    if (isShell && shellChoice.role != W6_ShellRole::synth) {
        plugin.effectName = shellChoice.name;
        plugin.productName = shellChoice.product;
        plugin.vendorName = W6_UNCONFIGURED_VENDOR;
        // Its own id for the listing; a synth not found keeps the id of a copy without one.
        if (shellChoice.role == W6_ShellRole::listing) {
            plugin.flags |= W6_PLUGIN_IS_SHELL;
            plugin.uniqueId = W6_SHELL_ID;
        }
        return;
    }
    const char* library = W6_GetFileName(scanned.libraryPath);
    // A path without a folder, or ending in one, is shown whole.
    if (strcmp(library, "NULL") == 0 || library[0] == 0) library = scanned.libraryPath;
    char lead[W6_UNCONFIGURED_PRODUCT_SIZE] = "";   // the reason: lead, library name, tail
    const char* tail = "";
    const W6_LoadFailure failure = synth.loadFailure();
    if (reason != nullptr) {
        snprintf(lead, sizeof lead, "%s", reason);
        library = "";
    } else if (!found || scanned.libraryPath[0] == 0) {
        snprintf(lead, sizeof lead, "%s", found ? "no filename in .cfg" : "no .cfg file");
        library = "";
    } else if (failure == W6_LoadFailure::missing) {
        tail = " not found";
    } else if (failure == W6_LoadFailure::notAFile) {
        tail = " is not a file";
    } else if (failure == W6_LoadFailure::damaged) {
        tail = " is damaged";
    } else if (failure != W6_LoadFailure::none) {
        tail = " does not load";
    } else if (synth.missing() == W6_SynthMissing::notDssi) {
        tail = " is not DSSI";
    } else {
        snprintf(lead, sizeof lead, "no index %d in ", static_cast<int>(scanned.descriptorIndex));
    }
    // The library's name gives way when a text does not fit: its start, marked "..".
    auto fill = [&](char* out, uint32_t size, const char* before, const char* after) {
        const size_t fixed =
            strlen(W6_UNCONFIGURED_PREFIX) + strlen(before) + strlen(lead) + strlen(tail) + strlen(after);
        const size_t room = size - 1 > fixed ? size - 1 - fixed : 0;
        const size_t name = strlen(library);
        const bool cut = name > room;
        size_t at = 0;
        auto append = [&](const char* text, size_t length) {
            for (size_t k = 0; k < length && text[k] != 0 && at + 1 < size; ++k) out[at++] = text[k];
        };
        for (const char* part : {W6_UNCONFIGURED_PREFIX, before, static_cast<const char*>(lead)})
            append(part, strlen(part));
        append(library, cut ? (room > 2 ? room - 2 : 0) : name);
        if (cut && room >= 2) append("..", 2);
        for (const char* part : {tail, after}) append(part, strlen(part));
        out[at] = 0;
    };
    fill(unconfiguredProduct, sizeof unconfiguredProduct, "no synth (", ")");
    fill(unconfiguredName, sizeof unconfiguredName, "", "");
    plugin.effectName = unconfiguredName;
    plugin.productName = unconfiguredProduct;
    plugin.vendorName = W6_UNCONFIGURED_VENDOR;
}
