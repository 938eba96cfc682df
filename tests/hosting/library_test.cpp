#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "hosting/W6_Dssi.h"

namespace {

// True while the library at path is mapped into the process.
bool isMapped(const char* path) {
    void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

TEST(Library, LoadAndUnload) {
    W6_Library lib;
    ASSERT_TRUE(lib.load(W6_FIXTURE_HINTS));
    EXPECT_TRUE(lib.loaded);
    EXPECT_NE(lib.handle, nullptr);
    EXPECT_TRUE(isMapped(W6_FIXTURE_HINTS));
    EXPECT_NE(lib.getSymbol("ladspa_descriptor"), nullptr);
    EXPECT_EQ(lib.getSymbol("dssi_descriptor"), nullptr);
    lib.unload();
    EXPECT_FALSE(lib.loaded);
    EXPECT_EQ(lib.handle, nullptr);
    EXPECT_FALSE(isMapped(W6_FIXTURE_HINTS));
    lib.unload();   // a second unload finds nothing to close
    EXPECT_FALSE(lib.loaded);
}

// Paths that must fail without opening anything; "" would open the test program itself.
TEST(Library, BadPathsFailAndOpenNothing) {
    const char* const paths[] = {"/nonexistent/plugin.so", "", nullptr, "/etc/hostname"};
    for (const char* path : paths) {
        W6_Library lib;
        W6_Ladspa ladspa;
        auto dssi = std::make_unique<W6_Dssi>();
        const char* shown = path ? path : "(null)";
        EXPECT_FALSE(lib.load(path)) << shown;
        EXPECT_FALSE(ladspa.load(path)) << shown;
        EXPECT_FALSE(dssi->load(path)) << shown;
        EXPECT_FALSE(lib.loaded || ladspa.loaded || dssi->loaded) << shown;
        EXPECT_EQ(lib.handle, nullptr) << shown;
        EXPECT_EQ(ladspa.handle, nullptr) << shown;
        EXPECT_EQ(dssi->handle, nullptr) << shown;
        EXPECT_EQ(ladspa.descriptorFunc, nullptr) << shown;
        EXPECT_EQ(dssi->dssiDescriptorFunc, nullptr) << shown;
    }
}

TEST(Library, UnloadWithoutLoadDoesNothing) {
    W6_Library lib;
    lib.unload();
    EXPECT_FALSE(lib.loaded);
    EXPECT_EQ(lib.handle, nullptr);
}

// Without an open library the symbol search must not fall back to the whole process.
TEST(Library, NoSymbolsWithoutLibrary) {
    W6_Library lib;
    ASSERT_NE(dlsym(RTLD_DEFAULT, "malloc"), nullptr);
    EXPECT_EQ(lib.getSymbol("malloc"), nullptr);
    ASSERT_TRUE(lib.load(W6_FIXTURE_HINTS));
    EXPECT_EQ(lib.getSymbol(nullptr), nullptr);
    lib.unload();
    EXPECT_EQ(lib.getSymbol("ladspa_descriptor"), nullptr);
}

TEST(Library, DestructorLeavesLibraryOpen) {
    void* handle = nullptr;
    {
        W6_Library lib;
        ASSERT_TRUE(lib.load(W6_FIXTURE_HINTS));
        handle = lib.handle;
    }
    EXPECT_TRUE(isMapped(W6_FIXTURE_HINTS));
    dlclose(handle);
    EXPECT_FALSE(isMapped(W6_FIXTURE_HINTS));
}

// A failed load after a good one forgets the handle but not loaded; unload then closes
// nothing and the first library stays mapped.
TEST(Library, FailedReloadKeepsLoadedAndDropsHandle) {
    W6_Library lib;
    ASSERT_TRUE(lib.load(W6_FIXTURE_HINTS));
    void* first = lib.handle;
    EXPECT_FALSE(lib.load("/nonexistent/plugin.so"));
    EXPECT_TRUE(lib.loaded);
    EXPECT_EQ(lib.handle, nullptr);
    lib.unload();
    EXPECT_TRUE(lib.loaded);
    EXPECT_TRUE(isMapped(W6_FIXTURE_HINTS));
    dlclose(first);
}

}   // namespace
