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
    std::atomic<int> selects{0};        // select_program calls
    std::atomic<int> noteOns{0};        // note-ons the engine played
    std::atomic<int> live{0};           // instances now
    std::atomic<int> mostLive{0};
    // Set by a test: each run sleeps this long per frame, as a real engine takes time.
    std::atomic<long> runNsPerFrame{0};
    // Every note-on the engine played: which instance, at which of the engine's frames,
    // with which program.
    struct Played {
        int instance;
        unsigned long engineFrame;
        int velocity;
        int program;
    };
    static constexpr int MAX_PLAYED = 256;
    std::atomic<int> numPlayed{0};
    Played played[MAX_PLAYED];
};
