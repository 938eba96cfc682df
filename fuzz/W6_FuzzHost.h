// What the module fuzzers share: copies of the coverage build of the module, one per
// fixture synth (each beside its own .cfg) and one with no configuration at all, loaded
// once through host/; exact-size buffers so that a write one byte too far is a finding;
// and the fixture synths' record of contract violations as the oracle.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "W6_FixtureLog.h"
#include "host/VstHost.h"

namespace w6fuzz {

namespace fs = std::filesystem;

// Copy k wraps fixture descriptor k; the copy after the last one has no .cfg.
constexpr int kNoConfiguration = W6FX_COUNT;
constexpr int kCopies = W6FX_COUNT + 1;

// Frames of the longest block the fuzzers run: past the wrapper's largest piece.
constexpr int32_t kMaxFrames = 9000;

[[noreturn]] inline void finding(const char* what, const char* detail = "") {
    fprintf(stderr, "w6fuzz: %s %s\n", what, detail);
    abort();
}

class Modules {
public:
    static Modules& get() {
        static Modules modules;
        return modules;
    }

    vsthost::Host& host(int copy) { return *hosts[static_cast<size_t>(copy)]; }

    // A new instance on copy `copy`, with the default host answers and a fresh fixture log.
    AEffect* instantiate(int copy) {
        vsthost::Host& h = host(copy);
        h.config = vsthost::HostConfig{};
        h.config.unloadModule = false;
        resetLog();
        AEffect* effect = h.instantiate();
        if (effect == nullptr) finding("no effect:", h.error().c_str());
        return effect;
    }

    W6fx_Log& log() { return *logOf(); }
    void resetLog() { reset(); }

    // The fixture must not have been called in a way its API forbids, and no instance of
    // it may outlive the effect that made it.
    void checkLog(bool closed) {
        W6fx_Log& l = log();
        if (l.violations != 0) finding("hosted plug-in misused:", l.firstViolation);
        if (closed && l.liveInstances != 0) finding("hosted instance left alive after effClose");
    }

private:
    Modules() {
        fixture = dlopen(W6_FUZZ_FIXTURE, RTLD_NOW | RTLD_LOCAL);
        if (fixture == nullptr) finding("cannot open the fixture synths", dlerror());
        logOf = reinterpret_cast<W6fx_Log* (*)()>(dlsym(fixture, "w6fx_log"));
        reset = reinterpret_cast<void (*)()>(dlsym(fixture, "w6fx_reset"));
        if (logOf == nullptr || reset == nullptr) finding("fixture without its log");

        // Inside the build tree: a run that ends in a finding leaves its copies behind, and
        // scripts/fuzz.sh clears them before the next run.
        fs::create_directories(W6_FUZZ_WORK_DIR);
        std::string pattern = std::string(W6_FUZZ_WORK_DIR) + "/XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) finding("no work directory");
        dir = pattern;
        for (int k = 0; k < kCopies; ++k) {
            // Real copies: the loader would share one image (and one .cfg) between links.
            fs::path module = dir / ("w6fx_" + std::to_string(k) + ".so");
            fs::copy_file(W6_FUZZ_MODULE, module);
            if (k != kNoConfiguration) {
                std::ofstream cfg(dir / ("w6fx_" + std::to_string(k) + ".cfg"));
                cfg << "filename \"" << W6_FUZZ_FIXTURE << "\"\nindex " << k << "\n";
            }
            vsthost::HostConfig config;
            config.unloadModule = false;
            hosts.push_back(std::make_unique<vsthost::Host>(config));
            if (!hosts.back()->load(module.string())) finding("cannot load", hosts.back()->error().c_str());
        }
        // Each new instance reads its .cfg again, and reports name the copies' frames only
        // while their files exist: both stay until the process ends.
        // Kept outside the object, which is gone by the time atexit handlers run.
        static char workDir[4096];
        snprintf(workDir, sizeof workDir, "%s", dir.c_str());
        atexit([] {
            std::error_code ignored;
            fs::remove_all(workDir, ignored);
        });
        // Each copy must wrap the synth it was made for.
        for (int k = 0; k < W6FX_COUNT; ++k) {
            if (hosts[static_cast<size_t>(k)]->instantiate() == nullptr)
                finding("no effect from copy", std::to_string(k).c_str());
            if (hosts[static_cast<size_t>(k)]->effectName().rfind("W6 Fixture", 0) != 0)
                finding("copy wraps nothing", std::to_string(k).c_str());
            hosts[static_cast<size_t>(k)]->close();
            hosts[static_cast<size_t>(k)]->clearCalls();
        }
    }

    void* fixture = nullptr;
    W6fx_Log* (*logOf)() = nullptr;
    void (*reset)() = nullptr;
    fs::path dir;
    std::vector<std::unique_ptr<vsthost::Host>> hosts;
};

// Host answers taken from the input: version (0 means the entry point must refuse),
// product text, capability answers and whether time info is offered.
inline void configureHost(vsthost::HostConfig& config, FuzzedDataProvider& in) {
    static const char* const products[] = {"REAPER", "energyXT",      "Live",      "Fruity Wrapper", "Qtractor",
                                           "Carla",  "Bitwig Studio", "MultiHost", "reaper",         ""};
    config.version = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? 0 : kVstVersion;
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(products));
    if (pick < std::size(products))
        config.product = std::string(products[pick]);
    else
        config.product = in.ConsumeRandomLengthString(80);
    config.canDoDefault = in.ConsumeIntegralInRange<int>(-1, 1);
    config.provideTime = in.ConsumeBool();
    config.time = VstTimeInfo{};
    config.time.tempo = in.ConsumeFloatingPoint<double>();
    config.time.ppqPos = in.ConsumeFloatingPoint<double>();
    config.time.flags = in.ConsumeIntegral<int32_t>();
}

// Heap blocks of exactly the size asked, so that the sanitizer sees any write past them.
class Block {
public:
    explicit Block(size_t bytes) : bytes(bytes), data(static_cast<uint8_t*>(malloc(std::max<size_t>(bytes, 1)))) {
        memset(data, 0, std::max<size_t>(bytes, 1));
    }
    ~Block() { free(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    uint8_t* get() { return data; }
    size_t size() const { return bytes; }

private:
    size_t bytes;
    uint8_t* data;
};

// Two output channels (and two unused inputs) of exactly frames samples; a block of 0 or
// fewer frames still gets one-sample buffers, which the module must not touch.
class Audio {
public:
    explicit Audio(int32_t frames)
        : frames(frames),
          length(static_cast<size_t>(std::max(frames, 1))),
          inL(length * sizeof(float)),
          inR(length * sizeof(float)),
          outL(length * sizeof(float)),
          outR(length * sizeof(float)) {
        inputs[0] = reinterpret_cast<float*>(inL.get());
        inputs[1] = reinterpret_cast<float*>(inR.get());
        outputs[0] = reinterpret_cast<float*>(outL.get());
        outputs[1] = reinterpret_cast<float*>(outR.get());
        for (size_t i = 0; i < length; ++i) outputs[0][i] = outputs[1][i] = 0.7f;
    }
    void run(AEffect* effect) {
        if (effect->processReplacing != nullptr) effect->processReplacing(effect, inputs, outputs, frames);
    }
    void runDouble(AEffect* effect) {
        Block dl(length * sizeof(double)), dr(length * sizeof(double));
        double* doubles[2] = {reinterpret_cast<double*>(dl.get()), reinterpret_cast<double*>(dr.get())};
        if (effect->processDoubleReplacing != nullptr) effect->processDoubleReplacing(effect, doubles, doubles, frames);
    }
    // Fixture synths other than the NaN one write gates; silence is zeros.
    void checkFinite() const {
        for (int32_t i = 0; i < frames; ++i)
            if (!std::isfinite(outputs[0][i]) || !std::isfinite(outputs[1][i])) finding("non-finite output sample");
    }
    float* output(int k) const { return outputs[k]; }

private:
    int32_t frames;
    size_t length;
    Block inL, inR, outL, outR;
    float* inputs[2];
    float* outputs[2];
};

// A VstEvents list built from the input: every entry is null or points at a record of
// its own, exactly one VstMidiEvent (32 bytes) long.
class Events {
public:
    // Events that reach the synth queue: MIDI note off, note on and controller.
    static bool queued(const VstMidiEvent& e) {
        const uint8_t kind = static_cast<uint8_t>(e.midiData[0]) & 0xF0;
        return e.type == kVstMidiType && (kind == 0x80 || kind == 0x90 || kind == 0xB0);
    }

    void decode(FuzzedDataProvider& in, size_t maxEvents) {
        const size_t count = in.ConsumeIntegralInRange<size_t>(0, maxEvents);
        for (size_t k = 0; k < count && in.remaining_bytes() > 0; ++k) {
            const uint8_t shape = in.ConsumeIntegral<uint8_t>();
            if (shape < 8) {
                records.push_back(nullptr);
                continue;
            }
            auto* event = static_cast<VstMidiEvent*>(calloc(1, sizeof(VstMidiEvent)));
            // Few bytes per event, so that inputs of a few hundred bytes make long lists.
            const uint8_t odd = in.ConsumeIntegral<uint8_t>();
            event->type = shape < 216 ? kVstMidiType : (shape < 236 ? kVstSysExType : in.ConsumeIntegral<int32_t>());
            event->byteSize = (odd & 1) ? in.ConsumeIntegral<int32_t>() : static_cast<int32_t>(sizeof(VstMidiEvent));
            int32_t delta = (odd & 2) ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange<int32_t>(-4, 1100);
            event->deltaFrames = delta;
            if (odd & 4) {
                event->flags = in.ConsumeIntegral<int32_t>();
                event->noteLength = in.ConsumeIntegral<int32_t>();
            }
            for (int b = 0; b < 3; ++b) event->midiData[b] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
            if (event->type == kVstMidiType && (odd & 0x18) != 0) {
                // Mostly notes and controllers, the kinds a synth is sent.
                static const uint8_t kinds[] = {0x80, 0x90, 0xB0, 0x90};
                event->midiData[0] = static_cast<char>(kinds[static_cast<uint8_t>(event->midiData[0]) % 4] |
                                                       (static_cast<uint8_t>(event->midiData[1]) & 0x0F));
                event->midiData[1] = static_cast<char>(event->midiData[1] & 0x7F);
                event->midiData[2] = static_cast<char>(event->midiData[2] & 0x7F);
            }
            records.push_back(event);
        }
    }
    ~Events() {
        for (VstMidiEvent* e : records) free(e);
    }
    // The list with exactly its entries (16 + 8 * N bytes).
    VstEvents* list() {
        const size_t n = records.size();
        storage = std::make_unique<Block>(16 + 8 * std::max<size_t>(n, 2));
        auto* events = reinterpret_cast<VstEvents*>(storage->get());
        events->numEvents = static_cast<int32_t>(n);
        // The pointer array runs past the two slots VstEvents declares.
        auto* slots = reinterpret_cast<VstEvent**>(storage->get() + offsetof(VstEvents, events));
        for (size_t i = 0; i < n; ++i) slots[i] = reinterpret_cast<VstEvent*>(records[i]);
        return events;
    }
    size_t queuedCount() const {
        size_t n = 0;
        for (const VstMidiEvent* e : records)
            if (e != nullptr && queued(*e)) ++n;
        return n;
    }

private:
    std::vector<VstMidiEvent*> records;
    std::unique_ptr<Block> storage;
};

}   // namespace w6fuzz
