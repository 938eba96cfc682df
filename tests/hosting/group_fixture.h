// What the group fixture (group_fixture.cpp) counted; found with dlsym("w6grp_stats") in
// the mapping the code under test uses.
#pragma once

#include <atomic>

struct W6grp_Stats {
    std::atomic<int> calls{0};
    std::atomic<int> runs{0};
    std::atomic<int> overlaps{0};       // two calls of the plug-in inside each other
    std::atomic<int> wrongMembers{0};   // a run without every active instance, or with an inactive one
    std::atomic<int> badEvents{0};      // out of order, or past the block
    std::atomic<int> reusedEngine{0};   // instantiate after the last cleanup in the same mapping
    std::atomic<int> noteOns{0};        // note-ons the engine played
    std::atomic<int> live{0};           // instances now
    std::atomic<int> mostLive{0};
};
