// `w6host check`: a validation pass in the spirit of hosts' plug-in validators. Every check
// runs in a child process of its own with a fresh instance, so a module that crashes or
// hangs fails that check and the pass goes on.
#pragma once

#include <string>
#include <vector>

namespace w6tools {

constexpr double kDefaultCheckTimeoutSeconds = 120.0;
// The whole pass: a module that hangs in every check ends at this, not at 37 timeouts.
constexpr double kDefaultCheckLimitSeconds = 600.0;
constexpr int kCheckSampleRates[] = {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr int kCheckBlockSizes[] = {1, 2, 3, 16, 64, 100, 256, 512, 1024, 4096, 8192};

struct CheckOptions {
    std::string module;
    double timeoutSeconds = kDefaultCheckTimeoutSeconds;
    double limitSeconds = kDefaultCheckLimitSeconds;
};

// The names of the checks, in the order they run.
std::vector<std::string> checkNames();

// Prints one line per check ("PASS name", "SKIP name (why)" or "FAIL name: why"), then
// "N passed, M failed, K skipped"; what the plug-in prints goes to stderr after its check's
// line, marked as its. A module that hangs while an instance is made in the first check, or
// a pass that reaches its limit, leaves the other checks as "SKIP name (not run: why)".
// Answers 0 when nothing failed, the load error's exit code when the module cannot be
// loaded (kExitNoSynth for a copy without a synth), kExitFailed otherwise.
int runCheck(const CheckOptions& options);

}   // namespace w6tools
