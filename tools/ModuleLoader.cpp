/*
 * Opens a module for the command-line tools and keeps watch over it while it runs. openModule
 * turns each way of failing into an exit code and a message, and findShellPluginId uses it to look
 * up a synth in a shell by name. An id set with setShellPluginId applies to the modules opened
 * after it, so it must be set first. CrashGuard shares the name of the current step with a signal
 * handler and a watchdog thread, either of which reports that step and ends the process.
 */
#include "tools/ModuleLoader.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/PluginOutput.h"
#include "tools/SafeFile.h"

namespace w6tools {

// The numbers are written out by hand, so a change to an exit code has to be made here too.
const char* exitCodeHelp() {
    return "Exit codes: 0 success; 1 checks failed, or the module crashed or hung; 2 bad arguments;\n"
           "3 file not found (module or MIDI file); 4 not a loadable module; 5 no VST entry point;\n"
           "6 the entry point returned no effect; 7 the effect has no VST magic; 8 unusable MIDI file\n"
           "or note list, or a render longer than --max-length; 9 output cannot be written;\n"
           "10 a w6dssi copy without a synth (its .cfg is missing or names no usable library);\n"
           "11 the synth refused a configure pair (--configure or its .cfg's), named with its message.";
}

// rfind with position 0 can match only at the start, so this tests for a prefix and does not
// search the rest.
bool namesNoSynth(const std::string& product) {
    return product.rfind(kNoSynthProduct, 0) == 0;
}

// Cuts the eight characters of "w6dssi: " from the front without comparing them. Ask namesNoSynth
// first: substr throws std::out_of_range when the product is shorter than that.
std::string noSynthMessage(const std::string& module, const std::string& product) {
    return module + ": " + product.substr(std::strlen("w6dssi: ")) +
           ": the copy wraps nothing (w6wrap make LIBRARY makes copies with their .cfg)";
}

namespace {
// One value for the whole process; 0 means that no plug-in was chosen, and openModule then adds no
// answer for the shell.
int32_t shellPluginId = 0;
}   // namespace

void setShellPluginId(int32_t id) {
    shellPluginId = id;
}

// Accepts four characters, with or without single quotes, a decimal number, or hex after 0x. Text
// of four characters that begins with a digit is read as a number: "1234" is 1234, while "AbCd" is
// 0x41624364. *id is written only on success.
bool parseShellPluginId(const std::string& text, int32_t* id) {
    std::string digits = text;
    if (digits.size() == 6 && digits.front() == '\'' && digits.back() == '\'') digits = digits.substr(1, 4);
    uint64_t value = 0;
    if (digits.size() == 4 && digits.find_first_of("0123456789") != 0) {
        for (unsigned char c : digits) {
            if (c < 0x20 || c >= 0x7F) return false;
            value = value << 8 | c;
        }
    } else {
        const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        const std::string body = hex ? digits.substr(2) : digits;
        // The length limits keep the conversion below from overflowing: ten decimal digits reach
        // at most 9999999999, which fits in 64 bits. Values too large for an id are sorted out
        // after it.
        if (body.empty() || body.size() > (hex ? 8u : 10u) ||
            body.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
            return false;
        value = std::stoull(body, nullptr, hex ? 16 : 10);
    }
    // Zero is refused because it stands for "none chosen" here and for the end of the list in a
    // shell's answers.
    if (value == 0 || value > UINT32_MAX) return false;
    *id = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

// An exact name, ignoring case, wins over names that merely contain the text; failing that, the
// text must fit exactly one synth. With "Piano" and "Piano 2" listed, "piano" finds the first,
// while "pia" fits both and is refused with the two names in why.
bool findShellPluginId(const std::string& path, const std::string& name, int32_t* id, std::string& why) {
    OpenedModule opened = openModule(path, {});
    if (opened.effect == nullptr) {
        why = opened.message;
        return false;
    }
    std::vector<std::pair<int32_t, std::string>> plugins;
    const bool shell = opened.host->dispatch(effGetPlugCategory) == kPlugCategShell;
    opened.host->open();
    // The bound ends the loop for a shell that does not answer 0. A module that is no shell is not
    // asked.
    while (shell && plugins.size() < 65536) {
        const vsthost::Host::TextAnswer next = opened.host->text(effShellGetNextPlugin);
        if (next.answer == 0) break;
        plugins.emplace_back(static_cast<int32_t>(next.answer), next.text);
    }
    // The names have been copied into plugins, so the effect can be closed before the search.
    opened.host->close();
    if (!shell) {
        why = path + ": not a shell (--synth chooses among a shell's synths)";
        return false;
    }
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of UTF-8 names can be.
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string wanted = lower(name);
    // Points into plugins, which must not grow or be reordered from here on.
    std::vector<const std::pair<int32_t, std::string>*> holding;
    for (const auto& p : plugins) {
        if (lower(p.second) == wanted) {
            *id = p.first;
            return true;
        }
        if (lower(p.second).find(wanted) != std::string::npos) holding.push_back(&p);
    }
    if (holding.size() == 1) {
        *id = holding[0]->first;
        return true;
    }
    why = path + ": " + (holding.empty() ? "no synth named \"" + name + "\"" : "several synths fit \"" + name + "\":");
    for (const auto* p : holding) why += " \"" + p->second + "\"";
    why += holding.empty() ? " (w6host info lists them)" : "; give more of the name, or --id";
    return false;
}

// Success is a non-null effect; otherwise code and message say why. The effect comes back
// instantiated but not opened, so effOpen is left to the caller.
OpenedModule openModule(const std::string& path, vsthost::HostConfig config) {
    OpenedModule opened;
    // Must happen before config is moved into the host, as a shell asks for this id while its
    // entry point runs. An answer the caller put in the config itself takes precedence.
    if (shellPluginId != 0 && config.answers.count(audioMasterCurrentId) == 0)
        config.answers[audioMasterCurrentId] = static_cast<uint32_t>(shellPluginId);
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        opened.code = kExitMissingFile;
        opened.message = path + ": no such file";
        return opened;
    }
    if (!S_ISREG(info.st_mode)) {
        opened.code = kExitNotAModule;
        opened.message = path + ": not a VST2 module (not a regular file)";
        return opened;
    }
    // The loader searches its library path for a name without a slash; the user means the
    // file they named.
    const std::string loadPath = path.find('/') == std::string::npos ? "./" + path : path;
    // A tool ends right after it is done with the module: unloading it first only risks
    // the exit handlers and threads of plug-ins that do not survive dlclose.
    config.unloadModule = false;
    opened.host = std::make_unique<vsthost::Host>(std::move(config));
    if (!opened.host->load(loadPath)) {
        // Tell a file the loader refuses from a library without the entry point: open it
        // once more ourselves (this path only runs when loading failed).
        dlerror();
        // Lazy binding lets a library with unresolved functions open, so that its symbols can
        // still be looked at.
        void* probe = dlopen(loadPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (probe == nullptr) {
            const char* why = dlerror();
            opened.code = kExitNotAModule;
            opened.message = path + ": not a VST2 module (" + (why != nullptr ? why : "the loader refuses it") + ")";
        } else {
            const bool hasEntry = dlsym(probe, "VSTPluginMain") != nullptr;
            const bool dssi = dlsym(probe, "dssi_descriptor") != nullptr;
            dlclose(probe);
            // The entry point is there, so the host's own error is the useful one to show.
            if (hasEntry) {
                opened.code = kExitNotAModule;
                opened.message = path + ": cannot be loaded: " + opened.host->error();
            } else if (dssi) {
                opened.code = kExitNoEntryPoint;
                opened.message = path + ": this is a DSSI library, not a VST module: wrap it with w6wrap make " + path +
                                 " (then give w6host the wrapper)";
            } else {
                opened.code = kExitNoEntryPoint;
                opened.message =
                    path + ": no VST entry point (VSTPluginMain or main): a shared library, but not a VST2 module";
            }
        }
        // After a failed load the caller gets no host at all, unlike a failed instantiation below,
        // where the host stays in the result.
        opened.host.reset();
        return opened;
    }
    opened.effect = opened.host->instantiate();
    if (opened.effect == nullptr) {
        const std::string& why = opened.host->error();
        // The two failures are told apart by a word in the host's error text; rewording that text
        // would turn a bad magic into a null effect.
        if (why.find("magic") != std::string::npos) {
            opened.code = kExitBadMagic;
            opened.message = path + ": the entry point returned a record without the VST magic 'VstP'";
        } else {
            opened.code = kExitNullEffect;
            opened.message = path + ": the entry point returned no effect (null)";
        }
        // The record cannot be closed; keep the module mapped so nothing of it is unmapped
        // under a thread it may have started.
        opened.host->config.unloadModule = false;
        return opened;
    }
    return opened;
}

// ---------------------------------------------------------------------------------------

namespace {

// Read by the signal handler and the watchdog's thread (lock-free atomics are safe in both).
std::atomic<const char*> guardTool{nullptr};
// Like the tool's name, this is a bare pointer that is not copied. The text must stay valid until
// another is stored, as string literals do.
std::atomic<const char*> guardStep{nullptr};

using Clock = std::chrono::steady_clock;

// A thread that ends the process when no step or progress was reported for the timeout.
class Watchdog {
public:
    // The limit, the time and the flag are set before the thread exists, so it starts with
    // complete values. Resetting the flag lets the watchdog run again after a stop.
    void start(double seconds) {
        limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        touch();
        stopping = false;
        thread = std::thread([this] { watch(); });
    }
    // Does nothing when no thread runs, so it may be called twice or without a start.
    void stop() {
        if (!thread.joinable()) return;
        {
            // Setting the flag under the lock keeps the wake-up from falling between the thread's
            // check of it and its wait.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    void touch() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    double seconds() const { return std::chrono::duration<double>(limit).count(); }

private:
    // A touch does not wake this thread; it merely moves the deadline found at the next wake-up.
    // With a limit of 10 s and a touch at 4 s, the thread wakes at 10 s, sees 14 s as the new
    // deadline and waits on.
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const Clock::time_point due =
                Clock::time_point(Clock::duration(last.load(std::memory_order_relaxed))) + limit;
            if (wake.wait_until(lock, due, [this] { return stopping; })) return;
            // The time is read again because progress may have been reported while the thread
            // slept.
            if (Clock::now() >= Clock::time_point(Clock::duration(last.load(std::memory_order_relaxed))) + limit)
                hung();
        }
    }
    [[noreturn]] void hung();

    Clock::duration limit{};
    std::atomic<Clock::rep> last{0};
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
};

Watchdog watchdog;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Matched to kFatalSignals by position, for the guard's destructor to put back.
struct sigaction previousActions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

void writeText(const char* text) {
    if (text == nullptr) return;
    ssize_t ignored = write(toolStderrDescriptor(), text, std::strlen(text));
    (void)ignored;
}

extern "C" void onFatalSignal(int signal) {
    // Only async-signal-safe calls here.
    const char* name = signal == SIGSEGV  ? "SIGSEGV"
                       : signal == SIGBUS ? "SIGBUS"
                       : signal == SIGFPE ? "SIGFPE"
                       : signal == SIGILL ? "SIGILL"
                                          : "SIGABRT";
    showPendingPluginOutput();   // an assertion says why just before it aborts
    writeText(guardTool.load());
    writeText(": the module crashed (");
    writeText(name);
    writeText(") while ");
    const char* step = guardStep.load();
    writeText(step != nullptr ? step : "running");
    writeText("\n");
    removePendingFile();   // a render's half-written output
    // _exit skips exit handlers and static destructors, which would otherwise run on the state the
    // crash left behind.
    _exit(kExitFailed);
}

// Runs on the watchdog's thread while the stuck one is still inside the module, so the process is
// ended from here instead of returning.
void Watchdog::hung() {
    showPendingPluginOutput();
    const char* what = guardStep.load();
    // Straight to the descriptor: the hung thread may hold any stdio lock.
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s: the module hung: no answer in %g s while %s (--timeout SECONDS waits longer)\n",
                  guardTool.load(), seconds(), what != nullptr ? what : "running");
    writeText(text);
    removePendingFile();   // a render's half-written output
    _exit(kExitFailed);
}

}   // namespace

// One guard at a time: the watchdog and the saved signal actions exist once, and a second guard
// would overwrite them. A timeout of zero or less starts no watchdog, but crashes are still
// reported.
CrashGuard::CrashGuard(const char* tool, const char* what, double timeoutSeconds) {
    guardTool = tool;
    guardStep = what;
    if (timeoutSeconds > 0.0) watchdog.start(timeoutSeconds);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // The first flag restores the default action once the handler is entered, and the second
    // leaves the signal unblocked. A repeat of the same signal inside the handler therefore ends
    // the process instead of entering it again.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; i++) {
        sigaction(kFatalSignals[i], &action, &previousActions[i]);
    }
}

// The watchdog goes first, so no timeout can strike while the earlier signal actions are being put
// back.
CrashGuard::~CrashGuard() {
    watchdog.stop();
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; i++) {
        sigaction(kFatalSignals[i], &previousActions[i], nullptr);
    }
    guardStep = nullptr;
}

// Stores the name before restarting the clock, so the full time counts for the new step.
void CrashGuard::step(const char* what) {
    guardStep = what;
    watchdog.touch();
}

// For long steps that make progress: the clock restarts while the step keeps its name.
void CrashGuard::alive() {
    watchdog.touch();
}

// Ends only the time limit; the signal handlers stay until the guard is destroyed, and its own
// stop then finds no thread to join.
void CrashGuard::stopWatching() {
    watchdog.stop();
}

}   // namespace w6tools
