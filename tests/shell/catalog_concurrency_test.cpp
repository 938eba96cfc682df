// Host threads that make shell instances at once: each looks its synth up in the process's
// memory of the last walk while others walk and replace it. Every answer must be right.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hosting/W6_DssiCatalog.h"
#include "plugin/W6_DescriptorId.h"
#include "tests/shell/shell_test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(CatalogConcurrency, LookupsBesideWalksAlwaysFindTheirSynth) {
    const w6test::TempFolder temp("w6-shell-threads");
    const fs::path& root = temp.path;
    ASSERT_FALSE(root.empty());
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    fs::copy_file(W6_CATALOG_FIXTURE, root / "a" / "one.so");
    fs::copy_file(W6_CATALOG_FIXTURE, root / "b" / "two.so");
    // Two requests: each walk of one replaces what the other remembered.
    W6_CatalogRequest first, second;
    first.folders = {(root / "a").string()};
    second.folders = {(root / "b").string(), (root / "a").string()};
    first.idRule = second.idRule = W6_DescriptorVstId;
    const int32_t plain = W6_DescriptorVstId("w6cat_plain", 9303);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const W6_CatalogRequest& request = t % 2 == 0 ? first : second;
            const std::string expected = (t % 2 == 0 ? root / "a" / "one.so" : root / "b" / "two.so").string();
            for (int k = 0; k < 25; ++k) {
                W6_CatalogEntry entry;
                if (!W6_FindCatalogEntry(request, plain, &entry) || entry.library != expected) ++wrong;
                if (k % 5 == 0) {
                    W6_DssiCatalog catalog;
                    catalog.walk(request);
                    if (catalog.find(plain) == nullptr) ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}   // namespace
