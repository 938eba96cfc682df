// One host's whole life with one wrapped synth, for valgrind: a real copy of the module
// beside a .cfg naming LIBRARY (descriptor INDEX), then create, open, sample rate and block
// size, resume, notes, parameter changes (odd values included), program changes, state
// chunk save and restore, a block longer than announced, suspend, resume again, suspend
// and close.
//
//     w6_lifecycle_driver MODULE LIBRARY [INDEX]
//
// Prints one line about what it drove; exits non-zero when the module cannot be driven.
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/VstHost.h"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& message) {
    fprintf(stderr, "w6_lifecycle_driver: %s\n", message.c_str());
    return 1;
}

// The samples are not looked at: some synths write values they never initialised (hexter
// does, from its own voice records), and a host that reads them is no fault of the module.
void play(vsthost::Host& host, int32_t blocks, int32_t frames) {
    for (int32_t b = 0; b < blocks; ++b) host.process(frames);
}

int drive(const fs::path& module) {
    vsthost::HostConfig config;
    // Kept mapped so that valgrind can still name the module's frames in its report.
    config.unloadModule = false;
    vsthost::Host host(config);
    AEffect* effect = host.create(module.string());
    if (effect == nullptr) return fail(host.error());
    const std::string name = host.effectName();
    const int32_t params = effect->numParams;
    const int32_t programs = effect->numPrograms;

    host.setSampleRate(48000);
    host.setBlockSize(256);
    host.open();
    host.resume();
    host.sendMidi({{0, 0x90, 60, 100}, {17, 0x90, 64, 90}, {33, 0xB0, 1, 64}});
    play(host, 20, 256);
    host.sendMidi({{5, 0x80, 60, 0}, {6, 0x80, 64, 0}});
    play(host, 4, 256);

    // Every parameter through its range and past it.
    const float values[] = {0.0f, 1.0f, 0.5f, NAN, 2.0f, -1.0f, 0.25f};
    for (float value : values) {
        for (int32_t i = 0; i < params; ++i) {
            host.setParameter(i, value);
            host.parameterDisplay(i);
        }
        host.sendMidi({{0, 0x90, 67, 100}});
        play(host, 2, 256);
        host.sendMidi({{0, 0x80, 67, 0}});
    }

    // Programs: the second, the last, the first; and names.
    if (programs > 0) {
        for (int32_t program : {std::min(1, programs - 1), programs - 1, 0}) {
            host.setProgram(program);
            host.programName();
            host.sendMidi({{0, 0x90, 60, 100}});
            play(host, 4, 256);
            host.sendMidi({{0, 0x80, 60, 0}});
        }
        for (int32_t program = 0; program < programs; program += std::max(1, programs / 16))
            host.programNameIndexed(program);
    }

    // State: save, change, restore, and the restored state must be the saved one.
    host.setProgram(programs > 1 ? 1 : 0);
    if (params > 0) host.setParameter(0, 0.75f);
    play(host, 1, 256);
    const std::vector<uint8_t> saved = host.getChunk();
    if (saved.empty()) return fail("effGetChunk gave nothing");
    if (params > 0) host.setParameter(0, 0.125f);
    host.setProgram(0);
    if (host.setChunk(saved) != 1) return fail("the module refused its own chunk");
    if (host.getChunk() != saved) return fail("the restored state differs from the saved one");
    play(host, 2, 256);

    // A host block longer than announced, then suspend, resume and suspend again.
    host.sendMidi({{1000, 0x90, 72, 100}});
    play(host, 1, 3000);
    host.suspend();
    play(host, 1, 256);
    host.setBlockSize(512);
    host.setSampleRate(44100);
    host.resume();
    host.sendMidi({{0, 0x90, 48, 100}});
    play(host, 4, 512);
    host.suspend();
    host.close();
    printf("%s: %d parameters, %d programs\n", name.c_str(), params, programs);
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return fail("usage: w6_lifecycle_driver MODULE LIBRARY [INDEX]");
    const std::string library = argv[2];
    const int index = argc == 4 ? atoi(argv[3]) : 0;
    // Held open for the whole run: the module closes its handle at effClose, and leaks
    // inside the synth are named by its frames only while it is mapped.
    void* held = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (held == nullptr) return fail("cannot open " + library);

    char pattern[] = "/tmp/w6memcheck-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return fail("no temporary directory");
    const fs::path dir = pattern;
    // A real copy: the loader shares one image between links to the same file.
    const fs::path module = dir / "wrapper.so";
    std::error_code error;
    fs::copy_file(argv[1], module, error);
    int result = 1;
    if (error) {
        result = fail("cannot copy " + std::string(argv[1]) + ": " + error.message());
    } else {
        std::ofstream(dir / "wrapper.cfg") << "filename \"" << library << "\"\nindex " << index << "\n";
        result = drive(module);
    }
    fs::remove_all(dir, error);
    return result;
}
