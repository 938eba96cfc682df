// The least a module wrapping a DSSI synth must do at a host's scan, and nothing more: a
// second shared object (without the C++ runtime: no exceptions, no RTTI, linked as C) that
// finds the .cfg beside itself, reads it, loads the synth it names as DSSI hosts do
// (RTLD_NOW), takes the descriptor and, when the synth has programs, lists them from an
// instance, since a VST host reads the program count as soon as VSTPluginMain returns;
// effClose ends the instance and unloads the synth. No parameters, no checks on the files,
// no library lock, no GUI lookup: the benchmark's floor under the module's scan.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dssi.h>

#include "framework/W6_Vst2.h"

namespace {

struct Floor {
    AEffect effect;
    void* library;
    const LADSPA_Descriptor* plugin;
};

VstIntPtr dispatch(AEffect* effect, int32_t opcode, int32_t, VstIntPtr, void*, float) {
    if (opcode != effClose) return 0;
    auto* floor = static_cast<Floor*>(effect->object);
    dlclose(floor->library);
    free(floor);
    return 1;
}

}   // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback) {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(VSTPluginMain), &self) == 0 || self.dli_fname == nullptr) return nullptr;
    char path[4096];
    size_t length = strlen(self.dli_fname);
    if (length < 3 || length >= sizeof path) return nullptr;
    memcpy(path, self.dli_fname, length - 3);
    memcpy(path + length - 3, ".cfg", 5);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    char text[4096];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return nullptr;
    text[got] = 0;
    // filename "PATH" on the first line, as the benchmark writes it
    char* start = strchr(text, '"');
    char* end = start != nullptr ? strchr(start + 1, '"') : nullptr;
    if (end == nullptr) return nullptr;
    *end = 0;
    void* library = dlopen(start + 1, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto describe = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(library, "dssi_descriptor"));
    const DSSI_Descriptor* descriptor = describe != nullptr ? describe(0) : nullptr;
    auto* floor = descriptor != nullptr ? static_cast<Floor*>(calloc(1, sizeof(Floor))) : nullptr;
    if (floor == nullptr) {
        dlclose(library);
        return nullptr;
    }
    floor->library = library;
    floor->plugin = descriptor->LADSPA_Plugin;
    floor->effect.magic = kEffectMagic;
    floor->effect.dispatcher = dispatch;
    floor->effect.object = floor;
    floor->effect.numParams = static_cast<int32_t>(floor->plugin->PortCount);
    floor->effect.numOutputs = 2;
    if (descriptor->get_program != nullptr) {
        LADSPA_Handle instance = floor->plugin->instantiate(floor->plugin, 44100);
        if (instance != nullptr) {
            // At most as many as the module reads (W6_MAX_PROGRAMS).
            while (floor->effect.numPrograms < 65536 &&
                   descriptor->get_program(instance, static_cast<unsigned long>(floor->effect.numPrograms)) != nullptr)
                ++floor->effect.numPrograms;
            floor->plugin->cleanup(instance);
        }
    }
    return &floor->effect;
}
