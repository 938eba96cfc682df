// The module's one entry point: every instance a host creates is a myPlugin.
#include "framework/W6_Entry.h"
#include "plugin/myPlugin.h"

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
    return W6_VstPluginMain(host, []() -> W6_Plugin_Vst* { return new myPlugin; });
}
