// Two small modules for the host library's tests: one reachable only through the legacy
// "main" entry, one whose entry point returns a record without the VST magic.
#include "framework/W6_Vst2.h"

namespace {

AEffect record{};
audioMasterCallback hostCallback = nullptr;

VstIntPtr dispatcher(AEffect*, int32_t opcode, int32_t, VstIntPtr, void*, float) {
    // Like some old plug-ins, it calls its host without naming its effect record.
    if (opcode == effOpen) return hostCallback(nullptr, audioMasterCurrentId, 0, 0, nullptr, 0.0f);
    return opcode == effGetVstVersion ? kVstVersion : 0;
}

AEffect* makeRecord(audioMasterCallback host) {
    if (host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
    hostCallback = host;
    record = AEffect{};
#ifndef W6_FIXTURE_BAD_MAGIC
    record.magic = kEffectMagic;
#endif
    record.dispatcher = dispatcher;
    record.numOutputs = 2;
    return &record;
}

}   // namespace

#ifdef W6_FIXTURE_LEGACY_MAIN
// Old modules export their entry as "main"; the name cannot be declared directly in C++.
extern "C" __attribute__((visibility("default"))) AEffect* legacyMain(audioMasterCallback host) __asm__("main");
extern "C" AEffect* legacyMain(audioMasterCallback host) {
    return makeRecord(host);
}
#else
extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
    return makeRecord(host);
}
#endif
