// Runs a piece of work in a forked child, so that a plug-in that crashes, aborts or hangs
// takes down only that child. The child sends its findings back as text through a pipe.
#pragma once

#include <functional>
#include <string>

namespace w6tools {

struct ChildResult {
    enum class Ending { Exited, Signalled, TimedOut, NotStarted };
    Ending ending = Ending::NotStarted;
    int code = 0;         // exit code when Exited
    int signal = 0;       // signal number when Signalled
    std::string output;   // everything the child wrote to its pipe

    bool succeeded() const { return ending == Ending::Exited && code == 0; }
    // "exit code 3", "crashed (SIGSEGV)", "timed out after 60 s", ...
    std::string describe() const;
};

// Writes text into a child's pipe (whole, retrying short writes).
void writeAll(int fd, const std::string& text);

// Forks; the child runs body(pipeWriteEnd) with its stdout sent to stderr (plug-ins print
// to stdout, which is the tools' report) and leaves with body's result through _exit, so
// no exit handlers or destructors of a half-broken plug-in state run. The parent collects
// the pipe and kills the child after timeoutSeconds.
ChildResult runInChild(const std::function<int(int fd)>& body, double timeoutSeconds);

// "SIGSEGV" for 11 and so on; "signal N" for others.
std::string signalName(int signal);

}   // namespace w6tools
