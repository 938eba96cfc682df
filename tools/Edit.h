// `w6host edit`: opens a module's editor in a plain X window, as a host would, and keeps
// the instance running (editor idle calls and silent blocks) until the window is closed.
#pragma once

#include <string>

namespace w6tools {

constexpr double kMaxEditSeconds = 86400.0;

struct EditOptions {
    std::string module;
    double seconds = 0.0;   // 0: until the window is closed or the tool is interrupted
    int rate = 48000;
};

// Answers the exit code; a module without an editor, or no display, is a clear failure.
int runEdit(const EditOptions& options);

}   // namespace w6tools
