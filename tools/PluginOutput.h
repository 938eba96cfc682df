// What a module and the synth it wraps print on the tool's own streams, kept apart from
// the tool's words: every line shown on stderr marked "  | ", and stdout (the tool's
// report, or its JSON) left clean.
#pragma once

#include <cstdio>
#include <thread>

namespace w6tools {

// Each line of plugin output starts with this on the tool's stderr.
constexpr const char* kPluginLineMark = "  | ";

// While one lives, file descriptors 1 and 2 lead into a pipe that a thread of its own reads,
// marks line by line and writes to the tool's stderr; the tool's own messages meanwhile go
// to toolStderr(). One at a time.
class PluginOutput {
public:
    PluginOutput();
    ~PluginOutput();
    PluginOutput(const PluginOutput&) = delete;
    PluginOutput& operator=(const PluginOutput&) = delete;
    // Shows what is left of the plugin's lines and gives the streams back (a process the
    // plugin started may hold the pipe open: nothing waits for it to end).
    void restore();

private:
    int savedOut = -1;
    int savedErr = -1;
    int stopPipe[2] = {-1, -1};
    FILE* tool = nullptr;
    std::thread reader;
};

// Where the tool's own messages go: stderr, or while a PluginOutput lives, the stream that
// stderr was before.
FILE* toolStderr();

// [any, async-signal-safe] The descriptor behind toolStderr(), for signal handlers.
int toolStderrDescriptor();

// [any, async-signal-safe] Writes what the plugin printed and the reader has not shown yet,
// marked, to the tool's stderr: for a handler that ends the process (a crash, a hang) and
// should not lose the plugin's last words (an assertion's message).
void showPendingPluginOutput();

}   // namespace w6tools
