// The VST side of a shell: the host's audioMasterCurrentId reaches the plug-in while it is
// made, the category says shell, and effShellGetNextPlugin lists names within the host's
// buffer, then 0.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/VstHost.h"

namespace {

struct Listed {
    int32_t id;
    std::string name;
};

AEffect* createAsking(vsthost::Host& host, VstIntPtr currentId) {
    host.config.answers[audioMasterCurrentId] = currentId;
    return host.create(W6_TEST_SHELL_PATH);
}

std::vector<Listed> listAll(vsthost::Host& host) {
    std::vector<Listed> listed;
    for (int k = 0; k < 8; ++k) {
        const vsthost::Host::TextAnswer answer = host.text(effShellGetNextPlugin);
        EXPECT_LE(answer.written, 64u);   // the host's buffer, terminator included
        if (answer.answer == 0) {
            EXPECT_EQ(answer.text, "");
            break;
        }
        listed.push_back({static_cast<int32_t>(answer.answer), answer.text});
    }
    return listed;
}

TEST(Shell, AskedWithNoIdItListsWhatItHolds) {
    vsthost::Host host;
    ASSERT_NE(createAsking(host, 0), nullptr) << host.error();
    EXPECT_EQ(host.dispatch(effGetPlugCategory), kPlugCategShell);
    EXPECT_EQ(host.effectName(), "shell");
    // Asked once, while the instance was made: before its record existed.
    const auto asked = host.calls(audioMasterCurrentId);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].nullEffect);

    const std::vector<Listed> expected = {
        {0x57367341, "Alpha"},
        {0x57367342, "Beta, whose name is longer than the sixty-four bytes a host giv"},   // 63
        {0x57367343, "Gamma"},
    };
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<Listed> listed = listAll(host);
        ASSERT_EQ(listed.size(), expected.size()) << pass;
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(listed[k].id, expected[k].id) << k;
            EXPECT_EQ(listed[k].name, expected[k].name) << k;
        }
    }
    // No buffer: nothing listed, and the walk does not move on.
    EXPECT_EQ(host.dispatch(effShellGetNextPlugin, 0, 0, nullptr), 0);
    EXPECT_EQ(host.text(effShellGetNextPlugin).answer, 0x57367341);
    host.close();
}

TEST(Shell, AskedWithAnIdItIsThatPlugin) {
    const struct {
        VstIntPtr id;
        const char* name;
        VstIntPtr category;
        int32_t uniqueId;
    } cases[] = {
        {0x57367341, "Alpha", kPlugCategSynth, 0x57367341},
        {0x57367343, "Gamma", kPlugCategSynth, 0x57367343},
        {0x12345678, "unknown 12345678", kPlugCategEffect, 0x57360000},
    };
    for (const auto& c : cases) {
        vsthost::Host host;
        AEffect* effect = createAsking(host, c.id);
        ASSERT_NE(effect, nullptr) << host.error();
        EXPECT_EQ(host.effectName(), c.name);
        EXPECT_EQ(effect->uniqueID, c.uniqueId) << c.name;
        EXPECT_EQ(host.dispatch(effGetPlugCategory), c.category) << c.name;
        // Not a shell: nothing to list, and the buffer is left alone.
        const vsthost::Host::TextAnswer answer = host.text(effShellGetNextPlugin);
        EXPECT_EQ(answer.answer, 0) << c.name;
        EXPECT_EQ(answer.written, 0u) << c.name;
        host.close();
    }
}

// A plug-in that is no shell answers 0 however it is asked; a host that never answers the
// question (0) gets the shell.
TEST(Shell, PluginsThatAreNoShellListNothing) {
    vsthost::Host host;
    ASSERT_NE(host.create(W6_TEST_PLUGIN_PATH), nullptr) << host.error();
    EXPECT_EQ(host.text(effShellGetNextPlugin).answer, 0);
    EXPECT_NE(host.dispatch(effGetPlugCategory), kPlugCategShell);
    EXPECT_EQ(host.countCalls(audioMasterCurrentId), 0u);
    host.close();
}

}   // namespace
