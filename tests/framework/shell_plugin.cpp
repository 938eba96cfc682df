// A shell on the framework: three plug-ins in one module, chosen by the host's
// audioMasterCurrentId at creation. Asked with 0 it lists them; asked with one of their ids it
// is that plug-in; asked with any other id it names the id it did not know.
#include <cstdio>

#include "framework/W6_Entry.h"
#include "framework/W6_Plugin.h"

namespace {

struct Held {
    int32_t id;
    const char* name;
    float level;   // what it writes into every output sample, so that a render tells which played
};

// The second name is longer than the host's buffer.
const Held held[] = {
    {0x57367341, "Alpha", 0.25f},
    {0x57367342, "Beta, whose name is longer than the sixty-four bytes a host gives it to write", 0.375f},
    {0x57367343, "Gamma", 0.5f},
};

class ShellPlugin : public W6_Plugin {
public:
    void onCreate() override {
        const auto asked = static_cast<int32_t>(hostCurrentId());
        if (asked == 0) {
            flags |= W6_PLUGIN_IS_SHELL;
            effectName = "shell";
            return;
        }
        for (const Held& h : held) {
            if (h.id != asked) continue;
            effectName = h.name;
            uniqueId = h.id;
            level = h.level;
            flags |= W6_PLUGIN_IS_SYNTH;
            return;
        }
        std::snprintf(unknown, sizeof unknown, "unknown %08x", static_cast<unsigned>(asked));
        effectName = unknown;
    }

    void onProcessBlock(float**, float** outputs, int32_t frames) override {
        for (int32_t c = 0; c < numOutputs; c++)
            for (int32_t i = 0; i < frames; i++) outputs[c][i] = level;
    }

    // The list from the start again once it has been told to its end.
    int32_t onShellNextPlugin(char* name) override {
        if (next == std::size(held)) {
            next = 0;
            return 0;
        }
        const Held& h = held[next++];
        std::snprintf(name, W6_SHELL_NAME_BYTES, "%s", h.name);
        return h.id;
    }

private:
    size_t next = 0;
    float level = 0.0f;
    char unknown[32] = {};
};

}   // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
    return W6_VstPluginMain(host, []() -> W6_Plugin_Vst* { return new ShellPlugin; });
}
