#include "framework/W6_Entry.h"

#include "support/W6_ZeroFill.h"

AEffect* W6_VstPluginMain(audioMasterCallback host, W6_Plugin_Vst* (*create)()) {
    if (host == nullptr || create == nullptr) return nullptr;
    W6_Plugin_Vst* plugin = nullptr;
    // Nothing may be thrown into the host.
    try {
        if (host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
        plugin = create();
        // Constructed: its block is no longer one a constructor may rely on, even once another
        // thread frees it and the address comes back from a plain allocation.
        W6_NoteZeroFilled(nullptr, 0);
        if (plugin == nullptr) return nullptr;
        plugin->entryCallback = host;
        plugin->onCreate();
        AEffect* effect = plugin->formatEntry(host);
        if (effect == nullptr) delete plugin;
        return effect;
    } catch (...) {
        delete plugin;
        return nullptr;
    }
}
