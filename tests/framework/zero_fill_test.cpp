// Instances come zero-filled from the framework's operator new, and members that rely on the
// zeros (the DSSI host's tables) check that they sit inside such a block.
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/W6_Plugin.h"
#include "hosting/W6_Dssi.h"
#include "support/W6_ZeroFill.h"

namespace {

struct HoldsDssi : W6_Plugin {
    HoldsDssi() : dssi(W6_ZERO_FILLED_STORAGE) {}
    W6_Dssi dssi;
};

TEST(ZeroFill, TheTaggedTablesStartAtZero) {
    auto* plugin = new HoldsDssi;
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->dssi.numMidiEvents, 0u);
    EXPECT_EQ(plugin->dssi.numDssiPrograms, 0u);
    delete plugin;
}

// The record of the block handed out is kept in debug builds only, where the assertion is.
#ifndef NDEBUG
TEST(ZeroFill, OnlyTheBlockTheFrameworkHandedOut) {
    auto* plugin = new HoldsDssi;
    ASSERT_NE(plugin, nullptr);
    const char* start = reinterpret_cast<const char*>(plugin);
    const auto address = reinterpret_cast<uintptr_t>(plugin);
    EXPECT_TRUE(W6_InZeroFilledBlock(plugin, sizeof(HoldsDssi)));
    EXPECT_TRUE(W6_InZeroFilledBlock(&plugin->dssi, sizeof(W6_Dssi)));
    // Past either end, or straddling the far one.
    EXPECT_FALSE(W6_InZeroFilledBlock(start - 1, 1));
    EXPECT_FALSE(W6_InZeroFilledBlock(start + sizeof(HoldsDssi), 1));
    EXPECT_FALSE(W6_InZeroFilledBlock(start + sizeof(HoldsDssi) - 4, 8));
    int onStack = 0;
    EXPECT_FALSE(W6_InZeroFilledBlock(&onStack, sizeof onStack));
    delete plugin;
    // Freed: a plain allocation may reuse the address and must not pass.
    EXPECT_FALSE(W6_InZeroFilledBlock(reinterpret_cast<const void*>(address), 1));
}

TEST(ZeroFill, TheEntryPointForgetsTheBlockOnceConstructed) {
    auto* plugin = new W6_Plugin;
    ASSERT_TRUE(W6_InZeroFilledBlock(plugin, sizeof(W6_Plugin)));
    // What the entry point does after create(): another thread may free this instance.
    W6_NoteZeroFilled(nullptr, 0);
    EXPECT_FALSE(W6_InZeroFilledBlock(plugin, sizeof(W6_Plugin)));
    delete plugin;
}

TEST(ZeroFillDeathTest, DssiOnTheStackWithTheZeroFilledTag) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ W6_Dssi dssi(W6_ZERO_FILLED_STORAGE); }, "W6_InZeroFilledBlock");
}
#endif

}   // namespace
