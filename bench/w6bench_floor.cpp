// The least a module wrapping a DSSI synth must do at a host's scan, and nothing more: a
// second shared object (without the C++ runtime: no exceptions, no RTTI, linked as C) that
// finds the .cfg beside itself, reads it, loads the synth it names as DSSI hosts do
// (RTLD_NOW), takes the descriptor and, when the synth has programs, lists them from an
// instance, since a VST host reads the program count as soon as VSTPluginMain returns;
// effClose ends the instance and unloads the synth. No parameters, no checks on the files,
// no library lock, no GUI lookup: the benchmark's floor under the module's scan.
//
// Built a second time with W6BENCH_SAFE_FLOOR, it also does what a module must to keep a
// host's scan safe and its answer right, each step in its plainest form: the .cfg is opened
// without blocking, the synth is loaded only when it is a regular file (the loader's open of
// a FIFO would block the scan) whose ELF header and loadable segments lie inside the file (a
// file cut short kills the host with SIGBUS at the first touch), the parameter count is that
// of the control inputs, and the editor flag says whether a GUI program lies in the synth's
// folder (hosts read the flags when VSTPluginMain returns). Still no lock across copies, no
// parameter objects, no program names kept: a floor under any module that is safe to scan.
//
// Built a third time with W6BENCH_KEEPING_FLOOR as well, it also keeps what a host reads
// after the scan, in the plainest form that holds it (a value and range per parameter, the
// program names and their banks, copied since the instance ends), and is C++ with its
// runtime: an exception guard at each entry, its records made by new. The floor under a
// module written in C++ that answers everything a host may ask once VSTPluginMain returns.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#if W6BENCH_KEEPING_FLOOR
#include <new>
#endif

#include <dssi.h>

#include "framework/W6_Vst2.h"

namespace {

#if W6BENCH_KEEPING_FLOOR
struct Control {
    float value, lower, upper;
    LADSPA_PortRangeHintDescriptor hint;
};

struct Program {
    unsigned long bank, program;
    uint32_t name;   // offset into the names
};
#endif

struct Floor {
    AEffect effect;
    void* library;
    const LADSPA_Descriptor* plugin;
#if W6BENCH_KEEPING_FLOOR
    Control* controls = nullptr;
    Program* programs = nullptr;
    char* names = nullptr;
#endif
};

VstIntPtr end(AEffect* effect, int32_t opcode) {
    if (opcode != effClose) return 0;
    auto* floor = static_cast<Floor*>(effect->object);
    dlclose(floor->library);
#if W6BENCH_KEEPING_FLOOR
    delete[] floor->controls;
    free(floor->programs);
    free(floor->names);
    delete floor;
#else
    free(floor);
#endif
    return 1;
}

VstIntPtr dispatch(AEffect* effect, int32_t opcode, int32_t, VstIntPtr, void*, float) {
#if W6BENCH_KEEPING_FLOOR
    try {
        return end(effect, opcode);
    } catch (...) {
        return 0;
    }
#else
    return end(effect, opcode);
#endif
}

#if W6BENCH_SAFE_FLOOR
// Open without blocking, a regular file, or -1.
int openRegular(const char* path, off_t* size) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    *size = info.st_size;
    return fd;
}

// The header and the program headers (read at once), every loadable segment inside the file.
bool loadable(const char* path) {
    off_t size = 0;
    int fd = openRegular(path, &size);
    if (fd < 0) return false;
    unsigned char head[sizeof(ElfW(Ehdr)) + 32 * sizeof(ElfW(Phdr))];
    ssize_t got = pread(fd, head, sizeof head, 0);
    close(fd);
    ElfW(Ehdr) header;
    if (got < static_cast<ssize_t>(sizeof header)) return false;
    memcpy(&header, head, sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr))) return false;
    uint64_t end = header.e_phoff + uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (end > static_cast<uint64_t>(got)) return false;
    for (unsigned k = 0; k < header.e_phnum; ++k) {
        ElfW(Phdr) segment;
        memcpy(&segment, head + header.e_phoff + k * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > static_cast<uint64_t>(size))
            return false;
    }
    return true;
}

// Whether <folder>/<name without .so>/ holds an executable <label>_* or <name>_*.
bool hasGui(const char* library, const char* label) {
    char folder[4096];
    size_t length = strlen(library);
    if (length < 4 || length >= sizeof folder || strcmp(library + length - 3, ".so") != 0) return false;
    memcpy(folder, library, length - 3);
    folder[length - 3] = 0;
    const char* slash = strrchr(folder, '/');
    const char* name = slash != nullptr ? slash + 1 : folder;
    size_t nameLength = strlen(name), labelLength = strlen(label);
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    alignas(dirent64) char records[4096];
    ssize_t got;
    while (!found && (got = getdents64(fd, records, sizeof records)) > 0)
        for (ssize_t at = 0; at < got && !found;) {
            const auto* entry = reinterpret_cast<const dirent64*>(records + at);
            at += entry->d_reclen;
            bool named = (strncmp(entry->d_name, label, labelLength) == 0 && entry->d_name[labelLength] == '_') ||
                         (strncmp(entry->d_name, name, nameLength) == 0 && entry->d_name[nameLength] == '_');
            found = named && entry->d_type == DT_REG && faccessat(fd, entry->d_name, X_OK, AT_EACCESS) == 0;
        }
    close(fd);
    return found;
}
#endif

#if W6BENCH_KEEPING_FLOOR
// The programs as the instance lists them, each copied at once (its record lasts until the
// next call); as many as memory holds.
void keepPrograms(Floor* floor, const DSSI_Descriptor* descriptor, LADSPA_Handle instance) {
    size_t used = 0, nameCapacity = 0, capacity = 0;
    const DSSI_Program_Descriptor* program;
    while (floor->effect.numPrograms < 65536 &&
           (program = descriptor->get_program(instance, static_cast<unsigned long>(floor->effect.numPrograms))) !=
               nullptr) {
        const char* name = program->Name != nullptr ? program->Name : "";
        size_t length = strnlen(name, 64);
        size_t count = static_cast<size_t>(floor->effect.numPrograms);
        if (used + length + 1 > nameCapacity) {
            nameCapacity = nameCapacity != 0 ? 2 * nameCapacity : 4096;
            auto* grown = static_cast<char*>(realloc(floor->names, nameCapacity));
            if (grown == nullptr) return;
            floor->names = grown;
        }
        if (count == capacity) {
            capacity = capacity != 0 ? 2 * capacity : 64;
            auto* grown = static_cast<Program*>(realloc(floor->programs, capacity * sizeof(Program)));
            if (grown == nullptr) return;
            floor->programs = grown;
        }
        memcpy(floor->names + used, name, length);
        floor->names[used + length] = 0;
        floor->programs[count] = {program->Bank, program->Program, static_cast<uint32_t>(used)};
        used += length + 1;
        ++floor->effect.numPrograms;
    }
}
#endif

AEffect* scan() {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(scan), &self) == 0 || self.dli_fname == nullptr) return nullptr;
    char path[4096];
    size_t length = strlen(self.dli_fname);
    if (length < 3 || length >= sizeof path) return nullptr;
    memcpy(path, self.dli_fname, length - 3);
    memcpy(path + length - 3, ".cfg", 5);
#if W6BENCH_SAFE_FLOOR
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#else
    int fd = open(path, O_RDONLY | O_CLOEXEC);
#endif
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
#if W6BENCH_SAFE_FLOOR
    if (!loadable(start + 1)) return nullptr;
#endif
    void* library = dlopen(start + 1, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto describe = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(library, "dssi_descriptor"));
    const DSSI_Descriptor* descriptor = describe != nullptr ? describe(0) : nullptr;
#if W6BENCH_KEEPING_FLOOR
    auto* floor = descriptor != nullptr ? new (std::nothrow) Floor() : nullptr;
#else
    auto* floor = descriptor != nullptr ? static_cast<Floor*>(calloc(1, sizeof(Floor))) : nullptr;
#endif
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
#if W6BENCH_SAFE_FLOOR
    floor->effect.numParams = 0;
    for (unsigned long port = 0; port < floor->plugin->PortCount; ++port) {
        LADSPA_PortDescriptor kind = floor->plugin->PortDescriptors[port];
        if (LADSPA_IS_PORT_CONTROL(kind) && LADSPA_IS_PORT_INPUT(kind)) ++floor->effect.numParams;
    }
    if (floor->plugin->Label != nullptr && hasGui(start + 1, floor->plugin->Label))
        floor->effect.flags |= effFlagsHasEditor;
#endif
    floor->effect.numOutputs = 2;
#if W6BENCH_KEEPING_FLOOR
    floor->controls = new (std::nothrow) Control[static_cast<size_t>(floor->effect.numParams)];
    for (unsigned long port = 0, k = 0; floor->controls != nullptr && port < floor->plugin->PortCount; ++port) {
        LADSPA_PortDescriptor kind = floor->plugin->PortDescriptors[port];
        if (!LADSPA_IS_PORT_CONTROL(kind) || !LADSPA_IS_PORT_INPUT(kind)) continue;
        const LADSPA_PortRangeHint hint =
            floor->plugin->PortRangeHints != nullptr ? floor->plugin->PortRangeHints[port] : LADSPA_PortRangeHint{};
        floor->controls[k++] = {hint.LowerBound, hint.LowerBound, hint.UpperBound, hint.HintDescriptor};
    }
#endif
    if (descriptor->get_program != nullptr) {
        LADSPA_Handle instance = floor->plugin->instantiate(floor->plugin, 44100);
        if (instance != nullptr) {
#if W6BENCH_KEEPING_FLOOR
            keepPrograms(floor, descriptor, instance);
#else
            // At most as many as the module reads (W6_MAX_PROGRAMS).
            while (floor->effect.numPrograms < 65536 &&
                   descriptor->get_program(instance, static_cast<unsigned long>(floor->effect.numPrograms)) != nullptr)
                ++floor->effect.numPrograms;
#endif
            floor->plugin->cleanup(instance);
        }
    }
    return &floor->effect;
}

}   // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback) {
#if W6BENCH_KEEPING_FLOOR
    try {
        return scan();
    } catch (...) {
        return nullptr;
    }
#else
    return scan();
#endif
}
