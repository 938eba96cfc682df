// Running the built tools as a user does, and the files around them: temporary folders,
// wrapper copies of the module, WAV files read back.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "midi_bytes.h"
#include "tests/test_packages.h"

namespace w6tooltest {

namespace fs = std::filesystem;

// Starts the built tools as child processes and collects what they print and write. runTool forks,
// sends both output streams to files in a temporary folder, runs the program and hands back exit
// code and text; host is the short form for one tool. The program and module paths come from
// macros the build must define. wrapper lays out a module copy with its .cfg, and readAudio splits
// a sound file into channels that edges and peak then measure. TempDir owns the folders, so they
// last only as long as the object in the test.
inline const char* hostTool() {
    return W6_TOOL_HOST;
}
inline const char* wrapTool() {
    return W6_TOOL_WRAP;
}
inline const char* builtModule() {
    return W6_TOOL_MODULE;
}
inline const char* exampleSynth() {
    return W6_TOOL_SYNTH;
}
constexpr const char* kHexter = "/usr/lib/dssi/hexter.so";
constexpr const char* kAmsynthVst = "/usr/lib/vst/amsynth_vst.so";

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "w6tools-test-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs the string's own buffer. On
        // failure path stays empty, and the destructor then removes nothing.
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempDir() {
        // The error_code form of remove_all reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    // Two owners of one path would each delete it, the first while the other still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path path;
};

inline std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

struct ToolRun {
    int code = -1;   // exit code; 128 + signal when killed
    std::string out;
    std::string err;
    std::vector<std::string> outLines() const {
        std::vector<std::string> lines;
        // A closing newline adds no empty last line, but blank lines inside count: "a\n\nb\n"
        // gives three entries.
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// Runs a tool with arguments; env entries "NAME=value" are set, "NAME=" unsets NAME. With
// interruptAfterMs, the tool gets SIGINT after that long, as Ctrl-C sends it.
inline ToolRun runTool(const std::string& tool, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, int interruptAfterMs = 0) {
    // Files, unlike pipes, never fill up and stall the child while the parent sits in waitpid.
    TempDir capture;
    const fs::path outFile = capture.path / "out";
    const fs::path errFile = capture.path / "err";
    ToolRun run;
    // Synths read and write their own files under HOME (amsynth: ~/.local/share/amsynth):
    // each run gets a fresh home of its own unless the case gives one.
    TempDir home;
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        setenv("HOME", home.path.c_str(), 1);
        for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            setenv(xdg, (home.path / xdg).c_str(), 1);
        }
        // Applied after the fresh home, so a case can replace HOME or an XDG folder. Only the
        // first '=' splits: "A=b=c" sets A to "b=c".
        for (const std::string& e : env) {
            const size_t equals = e.find('=');
            const std::string name = e.substr(0, equals);
            const std::string value = e.substr(equals + 1);
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        // The pointers borrow from tool and args, which stay alive until execv replaces the
        // process; execv needs the closing null.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        // Reached only when execv fails. _exit skips destructors, so the child does not delete the
        // temporary folders the parent still reads.
        _exit(127);
    }
    if (interruptAfterMs > 0) {
        // The wait counts from the fork, so the tool's start-up time is part of it.
        usleep(static_cast<useconds_t>(interruptAfterMs) * 1000);
        kill(pid, SIGINT);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by SIGINT, signal 2, gives 130, as a shell reports it.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readText(outFile);
    run.err = readText(errFile);
    return run;
}

inline ToolRun host(const std::vector<std::string>& args) {
    return runTool(hostTool(), args);
}

// A real copy of the built module at dir/name.so with a .cfg for library index.
inline fs::path wrapper(const fs::path& dir, const std::string& name, const std::string& library, int index = 0) {
    fs::create_directories(dir);
    const fs::path module = dir / (name + ".so");
    fs::copy_file(builtModule(), module, fs::copy_options::overwrite_existing);
    writeText(dir / (name + ".cfg"), "filename " + library + "\nindex " + std::to_string(index) + "\n");
    return module;
}

struct Audio {
    int channels = 0;
    int rate = 0;
    int format = 0;
    std::vector<std::vector<float>> samples;   // per channel
    int64_t frames() const { return samples.empty() ? 0 : static_cast<int64_t>(samples[0].size()); }
};

inline Audio readAudio(const fs::path& file) {
    Audio audio;
    SF_INFO info{};
    SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
    // An unreadable file gives an Audio with no channels and no frames, so callers should check
    // these before indexing samples.
    if (in == nullptr) return audio;
    audio.channels = info.channels;
    audio.rate = info.samplerate;
    audio.format = info.format;
    std::vector<float> interleaved(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(in, interleaved.data(), info.frames);
    sf_close(in);
    audio.samples.assign(static_cast<size_t>(info.channels), std::vector<float>(static_cast<size_t>(info.frames)));
    // Samples lie frame by frame: in stereo, frame 3 of channel 1 is at 3 * 2 + 1 = 7.
    for (sf_count_t i = 0; i < info.frames; i++) {
        for (int c = 0; c < info.channels; c++) {
            audio.samples[static_cast<size_t>(c)][static_cast<size_t>(i)] =
                interleaved[static_cast<size_t>(i * info.channels + c)];
        }
    }
    return audio;
}

// Frames where the signal changes level by more than threshold: a gate synth's edges.
inline std::vector<int64_t> edges(const std::vector<float>& samples, float threshold = 1e-4f) {
    std::vector<int64_t> found;
    // Silence is assumed before the start, so a signal that begins loud has an edge at 0. {0, 1,
    // 1, 0} gives 1 and 3.
    float previous = 0.0f;
    for (size_t i = 0; i < samples.size(); i++) {
        if (std::fabs(samples[i] - previous) > threshold) found.push_back(static_cast<int64_t>(i));
        previous = samples[i];
    }
    return found;
}

inline float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float x : samples) p = std::max(p, std::fabs(x));
    return p;
}

}   // namespace w6tooltest
