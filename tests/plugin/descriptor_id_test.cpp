// Every DSSI descriptor installed on this machine presents its own VST id.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <map>
#include <string>
#include <vector>

#include <dssi.h>

#include "plugin/W6_DescriptorId.h"

namespace {

struct Known {
    const char* label;
    uint64_t id;
    uint16_t hash;
};

// Pinned values (worked out independently of this code): the id must not change between
// builds or machines, or hosts lose the state they saved under it.
TEST(DescriptorId, StableValues) {
    const Known known[] = {{"", 0, 0xbe80},    {"hexter", 0, 0x13bc},   {"amsynth", 23, 0xb377},
                           {"TS", 23, 0xfc88}, {"karplong", 0, 0x8b23}, {"w6fx_map", 9100, 0xe10e}};
    for (const auto& k : known) {
        EXPECT_EQ(W6_DescriptorIdHash(k.label, k.id), k.hash) << k.label;
        EXPECT_EQ(W6_DescriptorVstId(k.label, k.id), static_cast<int32_t>(0x57360000u | k.hash)) << k.label;
        // Only the low 32 bits of the id count.
        EXPECT_EQ(W6_DescriptorIdHash(k.label, k.id | (uint64_t{1} << 40)), k.hash) << k.label;
    }
    EXPECT_EQ(W6_DescriptorIdHash(nullptr, 0), 0xbe80);
}

std::vector<std::string> dssiLibraries() {
    std::vector<std::string> found;
    for (const char* dir : {"/usr/lib/dssi", "/usr/lib/x86_64-linux-gnu/dssi", "/usr/local/lib/dssi"}) {
        DIR* d = opendir(dir);
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
                found.push_back(std::string(dir) + "/" + name);
        }
        closedir(d);
    }
    return found;
}

TEST(DescriptorId, DistinctForEveryInstalledDescriptor) {
    std::map<int32_t, std::string> ids;
    int descriptors = 0;
    for (const std::string& path : dssiLibraries()) {
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) continue;
        auto function = reinterpret_cast<DSSI_Descriptor_Function>(dlsym(handle, "dssi_descriptor"));
        for (unsigned long k = 0; function != nullptr; ++k) {
            const DSSI_Descriptor* d = function(k);
            if (d == nullptr || d->LADSPA_Plugin == nullptr) break;
            const LADSPA_Descriptor* l = d->LADSPA_Plugin;
            int32_t id = W6_DescriptorVstId(l->Label, l->UniqueID);
            std::string who = path + ":" + std::to_string(k) + " " + (l->Label ? l->Label : "");
            EXPECT_NE(id, static_cast<int32_t>(W6_WRAPPER_ID_BASE)) << who;
            auto [it, fresh] = ids.emplace(id, who);
            EXPECT_TRUE(fresh) << who << " shares id " << std::hex << id << " with " << it->second;
            ++descriptors;
        }
        // Left open: some of these libraries do not survive being unloaded and reloaded.
    }
    EXPECT_GE(descriptors, 18) << "the Debian DSSI synths are installed by scripts/bootstrap.sh";
}

}   // namespace
