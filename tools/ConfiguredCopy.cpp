/*
 * Reads the .cfg that stands beside a plug-in module, explains line by line what the module makes
 * of it, and builds temporary copies of the module with other configuration text. Reading and
 * explaining both run the plug-in's own tokenizer and scanner. A copy lives in its own temporary
 * folder, which goes when the ConfiguredCopy object does. The second half deals with configure
 * values that a synth turned down: they are read from a loaded module, traced back to a
 * --configure argument or a .cfg line, and turned into messages. tryConfiguration joins both
 * halves by loading a copy in a child process and passing its refusals back through a pipe.
 */
#include "tools/ConfiguredCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "plugin/W6_Configure.h"
#include "plugin/W6_Tokenizer.h"
#include "support/W6_Text.h"
#include "tools/ChildProcess.h"
#include "tools/ModuleLoader.h"
#include "tools/SafeFile.h"

namespace w6tools {

namespace fs = std::filesystem;

namespace {

// A dot counts as the start of an extension when no slash follows it: "/a/synth.so" gives
// "/a/synth.cfg", while "/a.b/synth" keeps its whole path and gives "/a.b/synth.cfg".
std::string configPathOf(const std::string& modulePath) {
    const size_t dot = modulePath.find_last_of('.');
    const size_t slash = modulePath.find_last_of('/');
    const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                 ? modulePath
                                 : modulePath.substr(0, dot);
    return stem + ".cfg";
}

}   // namespace

// A .cfg that cannot be opened is no error here: the result then carries the path but neither text
// nor notes. Callers tell the two cases apart by found.
WrapperConfig readWrapperConfig(const std::string& modulePath) {
    WrapperConfig config;
    config.path = configPathOf(modulePath);
    // O_NONBLOCK keeps open from waiting for a writer when the path names a FIFO.
    const int fd = open(config.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return config;
    // One byte more than the module reads, to tell a file that goes on past it.
    char buffer[kConfigTextLimit + 1];
    size_t done = 0;
    // One read may return fewer bytes than asked, so reading goes on until the buffer is full or
    // the file ends. A read error other than EINTR also ends the loop, and the bytes read so far
    // are used.
    while (done < sizeof buffer) {
        const ssize_t n = read(fd, buffer + done, sizeof buffer - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    const bool longer = done > kConfigTextLimit;
    config.found = true;
    // The extra byte served to set longer and is dropped here, so text holds at most
    // kConfigTextLimit bytes. NUL bytes inside it are kept, while the tokenizer below stops at the
    // first one because it gets a C string.
    config.text.assign(buffer, std::min(done, kConfigTextLimit));
    W6_Tokenizer tokens;
    tokens.tokenize(config.text.c_str());
    W6_Config read;
    W6_ScanConfig(tokens, &read);
    config.library = read.libraryPath;
    config.index = read.descriptorIndex;
    config.channel = read.channel;
    config.separate = read.separate;
    for (uint32_t k = 0; k < read.numConfigure; k++) {
        config.configure.push_back({read.configure[k].key, read.configure[k].value});
    }
    config.notes = explainConfigText(config.text, longer);
    return config;
}

namespace {

// Line (1-based) of a token of a tokenizer that read text.
int lineOf(const std::string& text, const W6_Tokenizer& tokens, uint32_t token) {
    const size_t offset = static_cast<size_t>(tokens.getToken(token) - tokens.text);
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::string quoted(const char* token) {
    return std::string("\"") + token + "\"";
}

}   // namespace

// Notes come from three sources: the items W6_ExplainConfig reports, a separate scan for quotes
// left open, and the two limits on what is read (a NUL byte and the length). They are gathered
// source by source and sorted by line at the end.
std::vector<ConfigNote> explainConfigText(const std::string& text, bool longer) {
    std::vector<ConfigNote> notes;
    // The module reads up to the first NUL byte.
    const size_t nul = text.find('\0');
    const std::string read = text.substr(0, nul);
    auto lineAt = [&text](size_t offset) {
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    };
    W6_Tokenizer tokens;
    tokens.tokenize(read.c_str());
    W6_Config config;
    W6_ScanConfig(tokens, &config);
    // The first call, without a buffer, gives the number of items; the second fills the vector
    // sized from it. Both need the same tokens.
    std::vector<W6_ConfigItem> items(W6_ExplainConfig(tokens, nullptr, 0));
    W6_ExplainConfig(tokens, items.data(), static_cast<uint32_t>(items.size()));
    auto line = [&](uint32_t token) { return lineOf(read, tokens, token); };
    auto token = [&](uint32_t k) { return tokens.getToken(k); };
    static const char* const keys[] = {"filename", "index", "channel", "configure"};
    for (const W6_ConfigItem& item : items) {
        const int at = line(item.token);
        switch (item.kind) {
        case W6_ConfigItemKind::entry: {
            // The module reads words, not lines: values that come from a later line were meant
            // as something else (a value left out).
            const uint32_t values = W6_ConfigKeyValues(token(item.token));
            for (uint32_t v = item.other; v < item.other + values; v++) {
                if (line(v) == at) continue;
                notes.push_back({at, std::string(token(item.token)) + " takes " + quoted(token(v)) + " from line " +
                                         std::to_string(line(v)) + " as its value (a value left out?)"});
                break;
            }
            break;
        }
        case W6_ConfigItemKind::notAKey: {
            std::string near;
            for (const char* key : keys) {
                // A word with blanks comes from a quote: it is no mistyped key.
                const std::string word = token(item.token);
                // Up to two edits count as a typing slip, and case costs nothing: "Chanel" is one
                // edit from "channel" and gets the hint. The first key in the list that is near
                // enough wins.
                if (near.empty() && word.find(' ') == std::string::npos && editDistance(lowerCase(word), key) <= 2)
                    near = key;
            }
            std::string why =
                quoted(token(item.token)) + " is no key (" +
                (near.empty() ? std::string("filename, index, channel or configure") : "did you mean " + near + "?") +
                ")";
            why += item.other > item.token ? ": ignored, with the words after it up to the next key" : ": ignored";
            notes.push_back({at, why});
            break;
        }
        case W6_ConfigItemKind::noValue:
            // For configure the next token is looked at only after checking that there is one,
            // since the key may be the last word of the text.
            notes.push_back(
                {at, std::strcmp(token(item.token), "configure") == 0
                         ? (item.token + 1 < tokens.getCount()
                                ? "configure " + std::string(token(item.token + 1)) + " has no value: ignored"
                                : std::string("configure has no KEY and VALUE: ignored"))
                         : std::string(token(item.token)) + " has no value: ignored"});
            break;
        case W6_ConfigItemKind::badIndex:
            notes.push_back({at, "index " + quoted(token(item.other)) + " is not a number: read as " +
                                     std::to_string(W6_StringToInt(token(item.other)))});
            break;
        case W6_ConfigItemKind::badChannel:
            // The remark about every channel is added when the whole text leaves the channel at 0.
            // If another line sets a valid channel, that one applies and the remark would be
            // untrue.
            notes.push_back({at, "channel " + quoted(token(item.other)) + " is not 1..16: ignored" +
                                     (config.channel == 0 ? std::string(" (every channel plays)") : std::string())});
            break;
        case W6_ConfigItemKind::shellCopy:
            notes.push_back({at, "shell beside filename (line " + std::to_string(line(item.other)) +
                                     "): a copy of that synth, the shell's lines are ignored"});
            break;
        case W6_ConfigItemKind::badSynth:
        case W6_ConfigItemKind::noLibrary:
        case W6_ConfigItemKind::badFolder:
            notes.push_back(
                {at, std::string(token(item.token)) + " " + quoted(token(item.other)) +
                         (item.kind == W6_ConfigItemKind::badSynth    ? " is no LIBRARY[:INDEX]: ignored"
                          : item.kind == W6_ConfigItemKind::noLibrary ? " names no library on the DSSI path"
                                                                      : " is no absolute path of a folder")});
            break;
        case W6_ConfigItemKind::replaced:
            notes.push_back({at, std::string(token(item.token)) + " is given again on line " +
                                     std::to_string(line(item.other)) + ", which wins"});
            break;
        }
    }
    // A quote the line does not close joins the words after it (blanks are content in
    // quotes, and only control bytes end a quoted word).
    bool open = false;
    // Set once the open quote has been reported, so a quote that spans several lines gives one
    // note, at the line where it opened.
    bool told = false;
    size_t opened = 0;
    // The loop runs one step past the last character so that the end of the text counts as a line
    // end; a quote left open on a last line without a line break is reported too.
    for (size_t i = 0; i <= read.size(); i++) {
        if (i < read.size() && read[i] == '"') {
            open = !open;
            opened = i;
            told = false;
        } else if ((i == read.size() || read[i] == '\n') && open && !told) {
            notes.push_back(
                {lineAt(opened), "a quote is not closed on its line: blanks join words up to the next quote"});
            told = true;
        }
    }
    if (nul != std::string::npos) notes.push_back({lineAt(nul), "a NUL byte: the module reads nothing after it"});
    // A text cut by readWrapperConfig is full when longer is set, so its last byte marks the line
    // where reading stops. Another caller that passes longer must not pass an empty text, as
    // size() - 1 would wrap around.
    if (longer)
        notes.push_back({lineAt(text.size() - 1), "the file is longer than the " + std::to_string(kConfigTextLimit) +
                                                      " bytes the module reads: the rest is ignored"});
    // The sort is stable, so notes on the same line keep the order in which they were added above.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const ConfigNote& a, const ConfigNote& b) { return a.line < b.line; });
    return notes;
}

std::vector<std::string> configNoteLines(const WrapperConfig& config) {
    std::vector<std::string> lines;
    for (const ConfigNote& note : config.notes)
        lines.push_back(config.path + " line " + std::to_string(note.line) + ": " + note.text);
    return lines;
}

void printConfigNotes(const std::string& modulePath) {
    for (const std::string& line : configNoteLines(readWrapperConfig(modulePath)))
        std::fprintf(stderr, "w6host: %s\n", line.c_str());
}

// The error_code overload keeps a failed removal from throwing out of the destructor. An empty
// folder name means that no folder was made.
ConfiguredCopy::~ConfiguredCopy() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
}

// The pairs are appended to the text of the module's own .cfg, so they come after its entries. A
// module without a .cfg gets a text made of the pairs alone.
bool ConfiguredCopy::make(const std::string& module, const std::vector<ConfigurePair>& pairs, std::string& error) {
    std::string text = readWrapperConfig(module).text;
    // The module reads nothing past a NUL byte: the pairs go before it.
    text.resize(std::min(text.size(), text.find('\0')));
    // Without this line break the first pair would be joined to an unfinished last line of the
    // .cfg.
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += configureText(pairs);
    // Too long a text is refused instead of cut, because the end, where the pairs stand, is what
    // the module would not read.
    if (text.size() > kConfigTextLimit) {
        error = "the .cfg with these --configure values would be longer than the " + std::to_string(kConfigTextLimit) +
                " bytes the module reads";
        return false;
    }
    return makeWithText(module, text, error);
}

// Meant for one call per object: folder holds a single path, and the destructor removes that one.
// On failure error tells why and copy is not set.
bool ConfiguredCopy::makeWithText(const std::string& module, const std::string& text, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one. mkdtemp replaces the X characters in place, so
    // pattern holds the real folder name afterwards.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/w6host-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a folder for a configured copy: " + std::string(std::strerror(errno));
        return false;
    }
    // Stored before the files are written, so that the destructor also clears up after a copy that
    // failed halfway.
    folder = pattern;
    // The copy keeps the module's file name: the module names itself after nothing else.
    std::string name = fs::path(module).filename().string();
    const std::string target = (fs::path(folder) / name).string();
    // The .cfg name is derived from the copy's path by the same rule as for the original, which
    // puts it beside the copy under the matching name.
    if (!replaceFile(target, module, {}, 0755, error) || !replaceFile(configPathOf(target), {}, text, 0644, error)) {
        return false;
    }
    copy = target;
    return true;
}

namespace {

// A synth's message shown on one line of the tools' output: line breaks and tabs as blanks,
// other control bytes (a terminal's escapes) as '?', blanks at the ends dropped.
std::string oneLine(const std::string& text) {
    std::string line;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The unsigned byte matters where char is signed: UTF-8 bytes from 0x80 up would be
        // negative there, fall below 0x20 and turn into '?'.
        line += byte == '\n' || byte == '\r' || byte == '\t' ? ' ' : byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

// Key and message of refusal k as the module wrote them into buffer (key, NUL, message,
// NUL); the last byte is kept NUL whatever the module wrote.
void splitRefusal(const char* buffer, size_t size, ConfigureRefusal& refusal) {
    // With the key "gain" the length is 4 and the message starts at offset 5. A key that fills the
    // whole size leaves no room for a message, which then stays as it was.
    const size_t keyLength = strnlen(buffer, size);
    refusal.key.assign(buffer, keyLength);
    if (keyLength + 1 < size) refusal.message = oneLine(std::string(buffer + keyLength + 1));
}

// The line of the last "configure KEY" entry of a .cfg text, 0 when it has none.
int configureLine(const std::string& text, const std::string& key) {
    const std::string read = text.substr(0, text.find('\0'));
    W6_Tokenizer tokens;
    tokens.tokenize(read.c_str());
    std::vector<W6_ConfigItem> items(W6_ExplainConfig(tokens, nullptr, 0));
    W6_ExplainConfig(tokens, items.data(), static_cast<uint32_t>(items.size()));
    int found = 0;
    // The loop does not stop at the first match: a later entry for the same key overwrites found.
    for (const W6_ConfigItem& item : items) {
        if (item.kind != W6_ConfigItemKind::entry || std::strcmp(tokens.getToken(item.token), "configure") != 0 ||
            key != tokens.getToken(item.other))
            continue;
        found = lineOf(read, tokens, item.token);
    }
    return found;
}

}   // namespace

// Refusals are asked for by number from 0 until the module answers something other than 1, gives
// an empty key, or the number kept is reached.
std::vector<ConfigureRefusal> readRefusals(vsthost::Host& host) {
    std::vector<ConfigureRefusal> refusals;
    char buffer[W6_CONFIGURE_REFUSAL_BYTES + 1];
    for (uint32_t k = 0; k < W6_CONFIGURE_REFUSALS_KEPT; k++) {
        // Cleared in each round so that nothing of the previous refusal can be taken for this one
        // when the plug-in answers without writing.
        std::memset(buffer, 0, sizeof buffer);
        if (host.dispatch(effVendorSpecific, W6_VENDOR_CONFIGURE_REFUSAL, k, buffer) != 1) break;
        ConfigureRefusal refusal;
        splitRefusal(buffer, W6_CONFIGURE_REFUSAL_BYTES, refusal);
        // The module never names an empty key: a plug-in that answers without writing (a
        // foreign --module) has nothing to tell.
        if (refusal.key.empty()) break;
        refusals.push_back(refusal);
    }
    return refusals;
}

// Fills in where each refused value came from. With "configure gain 1" in the .cfg and --configure
// gain=5, the refusal gets the value 5 and is marked as coming from the arguments; the .cfg line
// is not looked up. A key found in neither place keeps no origin.
void placeRefusals(std::vector<ConfigureRefusal>& refusals, const std::string& module,
                   const std::vector<ConfigurePair>& arguments) {
    const WrapperConfig config = module.empty() ? WrapperConfig{} : readWrapperConfig(module);
    for (ConfigureRefusal& refusal : refusals) {
        // A --configure pair comes after the .cfg's in the copy, so it is the one that was refused.
        for (const ConfigurePair& pair : arguments) {
            if (pair.key != refusal.key) continue;
            refusal.fromArguments = true;
            refusal.value = pair.value;
        }
        if (refusal.fromArguments || module.empty() || !config.found) continue;
        refusal.line = configureLine(config.text, refusal.key);
        if (refusal.line == 0) continue;
        refusal.cfgPath = config.path;
        for (const ConfigurePair& pair : config.configure)
            if (pair.key == refusal.key) refusal.value = pair.value;
    }
}

// A refusal of gain=5 from the arguments without a message reads "--configure gain=5: configure
// gain refused by the synth: (it gave no reason)".
std::string refusalText(const ConfigureRefusal& refusal) {
    const std::string origin = refusal.fromArguments ? "--configure " + refusal.key + "=" + refusal.value + ": "
                               : refusal.line > 0    ? refusal.cfgPath + " line " + std::to_string(refusal.line) + ": "
                                                     : std::string();
    return origin + "configure " + refusal.key +
           " refused by the synth: " + (refusal.message.empty() ? std::string("(it gave no reason)") : refusal.message);
}

// opened is the path whose .cfg decides whether to ask at all: without a .cfg that names a library
// the answer is empty. module is the path whose .cfg the refusals are traced to, so messages can
// name the user's file when a temporary copy was opened.
std::vector<ConfigureRefusal> askRefusals(vsthost::Host& host, const std::string& opened, const std::string& module,
                                          const std::vector<ConfigurePair>& arguments) {
    const WrapperConfig config = readWrapperConfig(opened);
    if (!config.found || config.library.empty()) return {};
    std::vector<ConfigureRefusal> refusals = readRefusals(host);
    placeRefusals(refusals, module, arguments);
    return refusals;
}

// Lines after the first start with "w6host: "; the first has no prefix, and an empty list gives an
// empty string.
std::string refusalReport(const std::vector<ConfigureRefusal>& refusals) {
    std::string report;
    for (const ConfigureRefusal& refusal : refusals)
        report += (report.empty() ? "" : "\nw6host: ") + refusalText(refusal);
    return report;
}

// True means that the trial ran to its end, not that the synth took every value: the caller has to
// look at refusals as well. On failure refusals is left as it was and error is set.
bool tryConfiguration(const std::string& module, const std::string& configText, std::vector<ConfigureRefusal>& refusals,
                      std::string& error) {
    // Has to outlive the child, which loads the module from this folder. The child leaves through
    // _exit, so its forked twin of this object is not destroyed and the folder stays until the
    // parent returns.
    ConfiguredCopy copy;
    if (!copy.makeWithText(module, configText, error)) return false;
    const std::string path = copy.path();
    // Each refusal as key, NUL, message, NUL; the synth's own words (the module prints the
    // message too) are dropped: the caller names the refusal.
    const ChildResult result = runInChild(
        [&path](int fd) {
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) {
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
                close(null);
            }
            OpenedModule opened = openModule(path, {});
            if (opened.effect == nullptr) {
                // Exit code 1 together with text in the pipe is how the parent recognises a load
                // failure and its message.
                writeAll(fd, opened.message);
                return 1;
            }
            vsthost::Host& host = *opened.host;
            host.setSampleRate(44100.0f);
            host.setBlockSize(512);
            host.open();
            host.resume();
            host.suspend();
            std::string answer;
            // '\0' is appended as a character; a string literal "\0" would add nothing, and the
            // parent could not split the answer.
            for (const ConfigureRefusal& r : readRefusals(host)) answer += r.key + '\0' + r.message + '\0';
            host.close();
            writeAll(fd, answer);
            return 0;
        },
        kDefaultModuleTimeoutSeconds);
    if (!result.succeeded()) {
        const bool exited = result.ending == ChildResult::Ending::Exited;
        std::string why = exited && result.code == 1 && !result.output.empty() ? "did not load: " + result.output
                          : exited                                             ? "ended with " + result.describe()
                                                                               : result.describe();
        // The message may name the temporary copy, which means nothing to the user, so the first
        // mention of it is replaced by the path the caller gave.
        if (why.find(path) != std::string::npos) why.replace(why.find(path), path.size(), module);
        error = "trying the configuration on the synth, the module " + why;
        return false;
    }
    refusals.clear();
    // For "gain", NUL, "too high", NUL the key ends at 4 and the message at 13, so at becomes 14,
    // the size, and the loop ends. A missing last NUL makes the message run to the end of the
    // output; a key without its NUL is dropped.
    for (size_t at = 0; at < result.output.size();) {
        ConfigureRefusal refusal;
        const size_t keyEnd = result.output.find('\0', at);
        if (keyEnd == std::string::npos) break;
        const size_t messageEnd = std::min(result.output.find('\0', keyEnd + 1), result.output.size());
        refusal.key = result.output.substr(at, keyEnd - at);
        refusal.message = result.output.substr(keyEnd + 1, messageEnd - keyEnd - 1);
        refusals.push_back(refusal);
        at = messageEnd + 1;
    }
    return true;
}

}   // namespace w6tools
