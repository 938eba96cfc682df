// The w6dssi-helper processes this test process started and has not reaped, zombies among
// them: a helper ended and not reaped counts as one left behind.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace w6test {

inline std::vector<pid_t> helperChildren() {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const pid_t pid = atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        char state = 0;
        int parent = 0;
        if (line.find("(w6dssi-helper)") != std::string::npos && close != std::string::npos &&
            std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
            found.push_back(pid);
    }
    return found;
}

}   // namespace w6test
