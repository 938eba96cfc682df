// Shared helpers of the wrapper's host-level tests: real copies of the built module in a
// temporary directory, each with its own .cfg, driven through our host library.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_packages.h"

#include "W6_FixtureLog.h"
#include "W6_ThreadsLog.h"
#include "host/VstHost.h"

namespace w6test {

namespace fs = std::filesystem;

inline const char* modulePath() {
    return W6_TEST_MODULE;
}
inline const char* fixturePath() {
    return W6_TEST_FIXTURE;
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "w6dssi-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path path;
};

inline void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// A real copy of the module at dir/name (the loader would share one image between links
// to the same file, and every copy must find its own configuration).
inline fs::path copyModule(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::path target = dir / name;
    fs::copy_file(modulePath(), target, fs::copy_options::overwrite_existing);
    return target;
}

// The configuration text that wraps descriptor index of library.
inline std::string config(const std::string& library, int index = 0) {
    return "filename \"" + library + "\"\nindex " + std::to_string(index) + "\n";
}

// The fixture synths' library, kept open for the whole test process so that its call log
// survives the wrapper closing its own handle on it.
inline void* fixtureLibrary() {
    static void* handle = dlopen(fixturePath(), RTLD_NOW | RTLD_LOCAL);
    return handle;
}
inline W6fx_Log* fixtureLog() {
    void* handle = fixtureLibrary();
    auto get = handle != nullptr ? reinterpret_cast<W6fx_Log* (*)()>(dlsym(handle, "w6fx_log")) : nullptr;
    return get != nullptr ? get() : nullptr;
}
inline void resetFixtureLog() {
    void* handle = fixtureLibrary();
    auto reset = handle != nullptr ? reinterpret_cast<void (*)()>(dlsym(handle, "w6fx_reset")) : nullptr;
    if (reset != nullptr) reset();
}

// Keeps a third-party library mapped for the rest of the process, so that a leak report at
// exit can name the library a leak came from (its LSan suppression matches by name).
inline void keepLoaded(const char* library) {
    dlopen(library, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
}

// One wrapped synth: a module copy with its configuration, loaded by a Host.
struct Wrapped {
    TempDir dir;
    std::unique_ptr<vsthost::Host> host;
    AEffect* effect = nullptr;

    // Creates the instance; the host is neither opened nor resumed.
    explicit Wrapped(const std::string& cfgText, const std::string& name = "wrapper.so", bool writeCfg = true) {
        fs::path module = copyModule(dir.path, name);
        if (writeCfg) {
            fs::path cfg = module;
            cfg.replace_extension(".cfg");
            writeFile(cfg, cfgText);
        }
        host = std::make_unique<vsthost::Host>();
        effect = host->create(module.string());
    }
    ~Wrapped() {
        if (host && host->effect() != nullptr) host->close();
        host.reset();
    }

    // Open, sample rate, block size and resume, as hosts do before playing.
    void start(float rate = 44100.0f, int32_t block = 512) {
        host->setSampleRate(rate);
        host->setBlockSize(block);
        host->open();
        host->resume();
    }

    // Runs blocks until frames are rendered, collecting both channels.
    void render(int32_t frames, int32_t block, std::vector<float>& left, std::vector<float>& right) {
        for (int32_t done = 0; done < frames; done += block) {
            int32_t n = std::min(block, frames - done);
            host->process(n);
            left.insert(left.end(), host->output(0), host->output(0) + n);
            right.insert(right.end(), host->output(1), host->output(1) + n);
        }
    }
};

// Reports the module makes from its timer thread arrive a tick or two after the block
// that applied the change: waits (up to a few seconds) until the host has count calls of
// opcode. False when they did not come.
// Reports come from the module's timer thread: on a loaded machine one may still be on its way
// when the next step begins. Waits until no new call of the kind came for 100 ms (at most 4 s).
inline void settleCalls(vsthost::Host& host, int32_t opcode) {
    size_t seen = host.countCalls(opcode);
    for (int quiet = 0, i = 0; quiet < 10 && i < 400; ++i) {
        usleep(10000);
        size_t now = host.countCalls(opcode);
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
}

inline bool waitForCalls(vsthost::Host& host, int32_t opcode, size_t count) {
    for (int i = 0; i < 400 && host.countCalls(opcode) < count; ++i) usleep(10000);
    usleep(50000);   // and none more than expected
    return host.countCalls(opcode) == count;
}

struct Levels {
    float peak = 0;
    bool finite = true;
};

inline Levels levels(const std::vector<float>& samples) {
    Levels l;
    for (float x : samples) {
        if (!std::isfinite(x))
            l.finite = false;
        else
            l.peak = std::max(l.peak, std::fabs(x));
    }
    return l;
}

// Normalised correlation of two sounds over the length of the shorter: 1 for the same sound.
inline double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += double{a[i]} * b[i];
        aa += double{a[i]} * a[i];
        bb += double{b[i]} * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// First frame whose magnitude exceeds threshold, or -1.
inline int64_t onset(const std::vector<float>& samples, float threshold) {
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > threshold) return static_cast<int64_t>(i);
    return -1;
}

#ifdef W6_TEST_THREADS_FIXTURE
// The threads fixture (tests/fixtures/plugin/w6fx_threads.cpp), opened as the wrapper opens it.
inline std::string threadsFixture(int index, const std::string& more = "") {
    return config(W6_TEST_THREADS_FIXTURE, index) + more;
}

inline void* threadsLibrary() {
    static void* handle = dlopen(W6_TEST_THREADS_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

inline W6fxt_Stats threadsStats() {
    auto get = reinterpret_cast<W6fxt_Stats (*)()>(dlsym(threadsLibrary(), "w6fxt_stats"));
    return get != nullptr ? get() : W6fxt_Stats{};
}

inline std::string configured() {
    char text[4096] = {};
    auto get = reinterpret_cast<void (*)(char*, uint32_t)>(dlsym(threadsLibrary(), "w6fxt_configured"));
    if (get != nullptr) get(text, sizeof text);
    return text;
}

inline void resetThreadsFixture() {
    auto reset = reinterpret_cast<void (*)()>(dlsym(threadsLibrary(), "w6fxt_reset"));
    if (reset != nullptr) reset();
}

#endif

}   // namespace w6test
