// What the shell's and the catalog's tests share: the Debian synths they need, a folder of a
// test's own and environment variables put back as they were.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_packages.h"

// Ends the test unless every library of the playable Debian synths is installed (see
// W6_NEED_INSTALLED).
#define W6_NEED_DEBIAN_SYNTHS()                                                                                        \
    W6_NEED_INSTALLED("/usr/lib/dssi/Kars-dssi.so", "/usr/lib/dssi/Nekobi-dssi.so", "/usr/lib/dssi/amsynth_dssi.so",   \
                      "/usr/lib/dssi/fluidsynth-dssi.so", "/usr/lib/dssi/hexter.so", "/usr/lib/dssi/whysynth.so",      \
                      "/usr/lib/dssi/wsynth-dssi.so", "/usr/lib/dssi/xsynth-dssi.so",                                  \
                      "/usr/lib/x86_64-linux-gnu/dssi/karplong.so", "/usr/lib/x86_64-linux-gnu/dssi/trivial_synth.so", \
                      "/usr/lib/x86_64-linux-gnu/dssi/less_trivial_synth.so",                                          \
                      "/usr/lib/x86_64-linux-gnu/dssi/trivial_sampler.so")

namespace w6test {

// A fresh folder /tmp/STEM-XXXXXX, removed with everything in it when the object goes; path is
// empty when it could not be made.
class TempFolder {
public:
    explicit TempFolder(const std::string& stem) {
        std::string pattern = "/tmp/" + stem + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path path;
};

// The variables as they are now, set back (or unset) when the object goes.
class SavedEnvironment {
public:
    SavedEnvironment(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : saved)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}   // namespace w6test
