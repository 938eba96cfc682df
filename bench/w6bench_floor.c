/* The least a module wrapping a DSSI synth must do at a host's scan, and nothing more: a
   second shared object (in C, with no runtime of its own) that finds the .cfg beside
   itself, reads it, loads the synth it names as DSSI hosts do (RTLD_NOW), takes the
   descriptor and, when the synth has programs, lists them from an instance, since a VST
   host reads the program count as soon as VSTPluginMain returns; effClose ends the
   instance and unloads the synth. No parameters, no checks on the files, no library lock,
   no GUI lookup: the benchmark's floor under the module's scan. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dssi.h>

/* The VST 2.4 effect record as the x86_64 ABI lays it out (framework/W6_Vst2.h pins it). */
struct Effect;
typedef intptr_t (*Dispatcher)(struct Effect*, int32_t, int32_t, intptr_t, void*, float);
struct Effect {
    int32_t magic;
    Dispatcher dispatcher;
    void* process;
    void* setParameter;
    void* getParameter;
    int32_t numPrograms;
    int32_t numParams;
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;
    intptr_t resvd1;
    intptr_t resvd2;
    int32_t initialDelay;
    int32_t realQualities;
    int32_t offQualities;
    float ioRatio;
    void* object;
    void* user;
    int32_t uniqueID;
    int32_t version;
    void* processReplacing;
    void* processDoubleReplacing;
    char future[56];
};

struct Floor {
    struct Effect effect;
    void* library;
    const LADSPA_Descriptor* plugin;
};

static intptr_t dispatch(struct Effect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    (void)index, (void)value, (void)ptr, (void)opt;
    if (opcode != 1) return 0; /* effClose */
    struct Floor* floor = (struct Floor*)effect->object;
    dlclose(floor->library);
    free(floor);
    return 1;
}

__attribute__((visibility("default"))) struct Effect* VSTPluginMain(void* host) {
    (void)host;
    Dl_info self;
    if (dladdr((void*)VSTPluginMain, &self) == 0 || self.dli_fname == NULL) return NULL;
    char path[4096];
    size_t length = strlen(self.dli_fname);
    if (length < 3 || length >= sizeof path) return NULL;
    memcpy(path, self.dli_fname, length - 3);
    memcpy(path + length - 3, ".cfg", 5);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    char text[4096];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return NULL;
    text[got] = 0;
    /* filename "PATH" on the first line, as the benchmark writes it */
    char* start = strchr(text, '"');
    char* end = start != NULL ? strchr(start + 1, '"') : NULL;
    if (end == NULL) return NULL;
    *end = 0;
    void* library = dlopen(start + 1, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return NULL;
    DSSI_Descriptor_Function describe = (DSSI_Descriptor_Function)dlsym(library, "dssi_descriptor");
    const DSSI_Descriptor* descriptor = describe != NULL ? describe(0) : NULL;
    struct Floor* floor = descriptor != NULL ? calloc(1, sizeof *floor) : NULL;
    if (floor == NULL) {
        dlclose(library);
        return NULL;
    }
    floor->library = library;
    floor->plugin = descriptor->LADSPA_Plugin;
    floor->effect.magic = 0x56737450;
    floor->effect.dispatcher = dispatch;
    floor->effect.object = floor;
    floor->effect.numParams = (int32_t)floor->plugin->PortCount;
    floor->effect.numOutputs = 2;
    if (descriptor->get_program != NULL) {
        LADSPA_Handle instance = floor->plugin->instantiate(floor->plugin, 44100);
        if (instance != NULL) {
            while (floor->effect.numPrograms < 65536 &&
                   descriptor->get_program(instance, (unsigned long)floor->effect.numPrograms) != NULL)
                ++floor->effect.numPrograms;
            floor->plugin->cleanup(instance);
        }
    }
    return &floor->effect;
}
