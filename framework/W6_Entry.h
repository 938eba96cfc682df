// The module's entry point plumbing. A module names its one concrete plug-in class in a
// single file:
//
//     extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback cb)
//     { return W6_VstPluginMain(cb, [] () -> W6_Plugin_Vst* { return new myPlugin; }); }
//
// and is built with w6_add_vst_module(), which exports that symbol only.
#pragma once

#include "framework/W6_Plugin_Vst.h"

// [host] Asks the host's version (null when it answers 0), creates the instance zero-filled,
// hands it the host callback for hostCurrentId, runs onCreate and then formatEntry; null when
// anything fails. Nothing is thrown.
AEffect* W6_VstPluginMain(audioMasterCallback host, W6_Plugin_Vst* (*create)());
