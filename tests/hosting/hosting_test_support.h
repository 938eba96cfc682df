#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hosting/W6_Dssi.h"
#include "tests/fixtures/hosting/recording_fixture.h"

// Real plug-ins from Debian (ladspa-sdk, hexter, xsynth-dssi, whysynth, wsynth-dssi,
// amsynth, fluidsynth-dssi, dssi-example-plugins).
#define LADSPA_DIR "/usr/lib/ladspa/"
#define DSSI_DIR "/usr/lib/dssi/"
#define DSSI_EXAMPLES_DIR "/usr/lib/x86_64-linux-gnu/dssi/"

// Keeps the recording fixture mapped for the whole test, so its log stays readable after
// the code under test has closed its own handle, and starts every test with an empty log.
class RecordingLog {
public:
    RecordingLog() {
        library = dlopen(W6_FIXTURE_RECORDING, RTLD_NOW);
        if (library == nullptr) return;
        auto logOf = reinterpret_cast<FixtureLogFunction>(dlsym(library, FIXTURE_LOG_SYMBOL));
        auto reset = reinterpret_cast<FixtureResetFunction>(dlsym(library, FIXTURE_RESET_SYMBOL));
        if (logOf == nullptr || reset == nullptr) return;
        reset();
        log = logOf();
    }
    ~RecordingLog() {
        if (library != nullptr) dlclose(library);
    }
    RecordingLog(const RecordingLog&) = delete;
    RecordingLog& operator=(const RecordingLog&) = delete;

    // Kinds of the calls recorded so far, in order.
    std::vector<int> kinds() const {
        std::vector<int> out;
        for (unsigned i = 0; log != nullptr && i < log->numCalls; ++i) out.push_back(log->calls[i].kind);
        return out;
    }
    const FixtureCall& last() const { return log->calls[log->numCalls - 1]; }
    std::string violation() const {
        return log != nullptr && log->firstViolation != nullptr ? log->firstViolation : "";
    }

    void* library = nullptr;
    FixtureLog* log = nullptr;
};

inline const char* kindName(int kind) {
    static const char* const names[] = {"?",
                                        "instantiate",
                                        "connect_port",
                                        "activate",
                                        "run",
                                        "run_adding",
                                        "set_run_adding_gain",
                                        "deactivate",
                                        "cleanup",
                                        "configure",
                                        "get_program",
                                        "select_program",
                                        "get_midi_controller",
                                        "run_synth",
                                        "run_synth_adding",
                                        "run_multiple_synths"};
    return kind >= 0 && kind <= FIXTURE_RUN_MULTIPLE_SYNTHS ? names[kind] : "?";
}

inline std::string describeKinds(const std::vector<int>& kinds) {
    std::string out;
    for (int k : kinds) out += std::string(out.empty() ? "" : " ") + kindName(k);
    return out;
}

// Buffers for every port of an instantiated plug-in: control inputs at their defaults,
// audio inputs silent, outputs zeroed. Heap-held: the port arrays are large.
struct PortBuffers {
    static constexpr uint32_t FRAMES = 256;
    std::vector<float> controls = std::vector<float>(W6_MAX_PORTS, 0.0f);
    std::vector<std::vector<float>> audio = std::vector<std::vector<float>>(W6_MAX_PORTS);

    void connectAll(W6_Ladspa& host) {
        for (uint32_t k = 0; k < host.numControlInputs; ++k) {
            const uint32_t port = host.controlInputs[k];
            controls[port] = host.ports[port].defaultValue;
            host.connectPort(port, &controls[port]);
        }
        for (uint32_t k = 0; k < host.numControlOutputs; ++k)
            host.connectPort(host.controlOutputs[k], &controls[host.controlOutputs[k]]);
        for (uint32_t k = 0; k < host.numAudioInputs; ++k) connectAudio(host, host.audioInputs[k]);
        for (uint32_t k = 0; k < host.numAudioOutputs; ++k) connectAudio(host, host.audioOutputs[k]);
    }
    void connectAudio(W6_Ladspa& host, uint32_t port) {
        audio[port].assign(FRAMES, 0.0f);
        host.connectPort(port, audio[port].data());
    }
    float peak(uint32_t port) const {
        float p = 0.0f;
        for (float v : audio[port]) p = std::max(p, v < 0 ? -v : v);
        return p;
    }
};
