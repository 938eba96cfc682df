// The Debian synths, soundfonts and hosts the tests load come from the test set of packages
// (scripts/bootstrap.sh test). One rule for a missing one, in every folder: the test command
// (scripts/test.sh) installs the set and sets W6_TEST_PACKAGES=required, so there a missing
// file fails the test; anywhere else (a plain ctest on a machine without the set) the test is
// skipped and names the file.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace w6test {

inline bool testPackagesRequired() {
    const char* value = std::getenv("W6_TEST_PACKAGES");
    return value != nullptr && std::strcmp(value, "required") == 0;
}

// The first of the files that cannot be read, or empty when all can.
inline std::string firstMissing(std::initializer_list<const char*> files) {
    for (const char* file : files) {
        if (access(file, R_OK) != 0) return file;
    }
    return {};
}

}   // namespace w6test

// Ends the test when a file of the test set is missing: a failure under the test command, a
// visible skip elsewhere. For test bodies (it returns from the function).
#define W6_NEED_INSTALLED(...)                                                                                       \
    do {                                                                                                             \
        const std::string w6Missing = w6test::firstMissing({__VA_ARGS__});                                           \
        if (!w6Missing.empty()) {                                                                                    \
            if (w6test::testPackagesRequired()) FAIL() << w6Missing << " is missing: run scripts/bootstrap.sh test"; \
            GTEST_SKIP() << w6Missing << " is not installed (scripts/bootstrap.sh test installs it)";                \
        }                                                                                                            \
    } while (false)
