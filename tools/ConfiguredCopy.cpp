#include "tools/ConfiguredCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "plugin/W6_Tokenizer.h"
#include "tools/SafeFile.h"

namespace w6tools {

namespace fs = std::filesystem;

namespace {

std::string configPathOf(const std::string& modulePath) {
    const size_t dot = modulePath.find_last_of('.');
    const size_t slash = modulePath.find_last_of('/');
    const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                 ? modulePath
                                 : modulePath.substr(0, dot);
    return stem + ".cfg";
}

}   // namespace

WrapperConfig readWrapperConfig(const std::string& modulePath) {
    WrapperConfig config;
    const int fd = open(configPathOf(modulePath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return config;
    char buffer[kConfigTextLimit];
    size_t done = 0;
    while (done < sizeof buffer) {
        const ssize_t n = read(fd, buffer + done, sizeof buffer - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    config.found = true;
    config.text.assign(buffer, done);
    W6_Tokenizer tokens;
    tokens.tokenize(config.text.c_str());
    const char* library = "";
    int32_t index = 0;
    W6_ScanConfigTokens(tokens, &library, &index);
    config.library = library;
    config.index = index;
    W6_Config full;
    W6_ScanConfig(tokens, &full);
    config.separate = full.separate;
    for (uint32_t k = 0; k + 2 < tokens.getCount(); k++) {
        if (std::strcmp(tokens.getToken(k), "configure") != 0) continue;
        config.configure.push_back({tokens.getToken(k + 1), tokens.getToken(k + 2)});
        k += 2;
    }
    return config;
}

ConfiguredCopy::~ConfiguredCopy() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
}

bool ConfiguredCopy::make(const std::string& module, const std::vector<ConfigurePair>& pairs, std::string& error) {
    std::string text = readWrapperConfig(module).text;
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += configureText(pairs);
    if (text.size() > kConfigTextLimit) {
        error = "the .cfg with these --configure values would be longer than the " + std::to_string(kConfigTextLimit) +
                " bytes the module reads";
        return false;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/w6host-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a folder for a configured copy: " + std::string(std::strerror(errno));
        return false;
    }
    folder = pattern;
    // The copy keeps the module's file name: the module names itself after nothing else.
    std::string name = fs::path(module).filename().string();
    const std::string target = (fs::path(folder) / name).string();
    if (!replaceFile(target, module, {}, 0755, error) || !replaceFile(configPathOf(target), {}, text, 0644, error)) {
        return false;
    }
    copy = target;
    return true;
}

}   // namespace w6tools
