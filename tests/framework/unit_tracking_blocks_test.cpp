// The change scan across groups of eight entries (boundaries, the partial last group,
// entries past the parameter count, NaN, a full list) and the block storage for programs
// and parameters that instance creation uses.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/W6_Plugin.h"

namespace {

// Records each change that dispatchParameterChanges hands to onParameterChange, so the tests can
// compare indices, values and order. They fill the parameter list, call formatEntry, drain the
// first dispatch, and only then write and dispatch again. The later tests mix programs and
// parameters from block storage with ones from the heap and delete the plug-in, which has to
// release each in its own way.
struct TrackingPlugin : W6_Plugin {
    std::vector<std::pair<int32_t, float>> changes;
    void onParameterChange(int32_t index, float value) override { changes.emplace_back(index, value); }
};

TEST(Tracking, ChangesAcrossGroupsOfEight) {
    const float nan = std::nanf("");
    // 20 parameters make two full groups of eight and a last one of four; 7 and 8, 15 and 16 lie
    // on either side of a boundary. Delivery goes by index, not by the order of the writes.
    const struct {
        int32_t count;
        std::vector<std::pair<int32_t, float>> writes;   // through setParameter
        std::vector<int32_t> delivered;                  // indices, in delivery order
    } cases[] = {
        {20, {{19, 0.5f}, {8, 0.1f}, {7, 0.2f}, {0, 0.3f}, {15, 0.4f}, {16, 0.6f}}, {0, 7, 8, 15, 16, 19}},
        {20, {{9, nan}}, {9}},
        {8, {{7, 0.5f}, {0, 0.5f}}, {0, 7}},
        {16, {{15, 0.5f}, {8, 0.5f}}, {8, 15}},
        {1, {{0, 0.5f}}, {0}},
        {9, {{8, 0.5f}}, {8}},
    };
    for (const auto& c : cases) {
        auto* plugin = new TrackingPlugin;
        for (int32_t i = 0; i < c.count; i++) plugin->appendParameter(new W6_Parameter("p", 0.0f));
        plugin->formatEntry(nullptr);
        // The first dispatch hands on every parameter, though none was written, so it has to be
        // drained before the writes are judged.
        plugin->dispatchParameterChanges();
        ASSERT_EQ(plugin->changes.size(), static_cast<size_t>(c.count));
        for (int32_t i = 0; i < c.count; i++) EXPECT_EQ(plugin->changes[i].first, i);
        plugin->changes.clear();
        // Entries past the count belong to no parameter: never handed on.
        for (int32_t i = c.count; i < W6_MAX_PARAMETERS; i++) plugin->parameterValues[i].store(0.75f);
        for (const auto& [index, value] : c.writes) plugin->setParameter(index, value);
        plugin->dispatchParameterChanges();
        // Only indices are compared, because a NaN value would not equal itself.
        std::vector<int32_t> got;
        for (const auto& change : plugin->changes) got.push_back(change.first);
        EXPECT_EQ(got, c.delivered) << c.count;
        plugin->changes.clear();
        plugin->dispatchParameterChanges();
        // Only a NaN comes again.
        for (const auto& change : plugin->changes) EXPECT_TRUE(std::isnan(change.second));
        delete plugin;
    }
}

TEST(Tracking, EveryOneOfAFullListOnce) {
    auto* plugin = new TrackingPlugin;
    for (int32_t i = 0; i < W6_MAX_PARAMETERS; i++) plugin->appendParameter(new W6_Parameter("p", 0.0f));
    plugin->formatEntry(nullptr);
    plugin->dispatchParameterChanges();
    plugin->changes.clear();
    // Written from last to first, with a different nonzero value for each: entry 0 gets 1/2, entry
    // 1 gets 1/3. A wrong order or a swapped value would show.
    for (int32_t i = W6_MAX_PARAMETERS - 1; i >= 0; i--) plugin->setParameter(i, 1.0f / static_cast<float>(i + 2));
    plugin->dispatchParameterChanges();
    ASSERT_EQ(plugin->changes.size(), static_cast<size_t>(W6_MAX_PARAMETERS));
    for (int32_t i = 0; i < W6_MAX_PARAMETERS; i++) {
        EXPECT_EQ(plugin->changes[i].first, i);
        EXPECT_EQ(plugin->changes[i].second, 1.0f / static_cast<float>(i + 2));
    }
    plugin->changes.clear();
    plugin->dispatchParameterChanges();
    EXPECT_TRUE(plugin->changes.empty());
    delete plugin;
}

}   // namespace

namespace {
TEST(Programs, BlockEntriesGoWithTheBlockOthersOneByOne) {
    auto* plugin = new TrackingPlugin;
    W6_Program* block = plugin->makeProgramBlock(3);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(plugin->makeProgramBlock(2), nullptr);   // one per instance
    EXPECT_STREQ(block[2].name, "default");
    block[0].name = "first";
    // Listing this entry must not lead to a delete of its own: it lies inside the block's array
    // and goes with the block, as does block[1], which no list names.
    plugin->appendProgram(&block[0]);
    plugin->appendProgram(new W6_Program("own"));
    plugin->appendProgram(&block[2]);   // block[1] never listed
    EXPECT_STREQ(plugin->program(1)->name, "own");
    EXPECT_STREQ(plugin->program(2)->name, "default");
    delete plugin;   // ASan: neither a double free nor a leak
    auto* empty = new TrackingPlugin;
    EXPECT_EQ(empty->makeProgramBlock(0), nullptr);
    delete empty;
}
}   // namespace

namespace {
int destroyed = 0;
struct CountedFloat : W6_ParamFloat {
    CountedFloat() : W6_ParamFloat("c", 0.0f, 0.0f, 1.0f, 0.0f) {}
    ~CountedFloat() override { destroyed++; }
};

TEST(Parameters, StorageSlotsDestroyedInPlaceOthersDeleted) {
    destroyed = 0;
    auto* plugin = new TrackingPlugin;
    EXPECT_EQ(plugin->parameterSlot(8), nullptr);   // nothing reserved
    ASSERT_TRUE(plugin->reserveParameterStorage(2, sizeof(CountedFloat)));
    EXPECT_FALSE(plugin->reserveParameterStorage(2, sizeof(CountedFloat)));
    // A refused request uses up no slot: both reserved ones are still handed out below.
    EXPECT_EQ(plugin->parameterSlot(sizeof(CountedFloat) + 64), nullptr);   // too big
    void* a = plugin->parameterSlot(sizeof(CountedFloat));
    void* b = plugin->parameterSlot(sizeof(CountedFloat));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(plugin->parameterSlot(sizeof(CountedFloat)), nullptr);   // used up
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
    plugin->appendParameter(new (a) CountedFloat);
    // The heap object sits between the two slots, so the clean-up has to decide entry by entry:
    // delete on a slot would be invalid, and a bare destructor call would leak this one.
    plugin->appendParameter(new CountedFloat);
    plugin->appendParameter(new (b) CountedFloat);
    plugin->formatEntry(nullptr);
    plugin->dispatchParameterChanges();
    EXPECT_EQ(plugin->changes.size(), 3u);
    delete plugin;
    EXPECT_EQ(destroyed, 3);
}
}   // namespace
