// A DSSI library for the catalog's walk: what a list of synths must show or leave out.
//   0 "w6cat_long"    a synth whose name is 62 ASCII bytes, then "é" (2 bytes), then more
//   1 "w6cat_effect"  no run_synth: the module cannot play it
//   2 "w6cat_plain"   a synth without a name
// Built with W6_CATALOG_ENDLESS, it hands out "w6cat_plain" at every index and never ends;
// with W6_CATALOG_EFFECTS, "w6cat_effect" alone, and every load of it appends a byte to the
// file W6_CATALOG_LOAD_LOG names.
#include <dssi.h>

#include <cstdio>
#include <cstdlib>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

float* output = nullptr;

LADSPA_Handle instantiate(const LADSPA_Descriptor*, unsigned long) {
    return &output;
}
void connectPort(LADSPA_Handle, unsigned long, LADSPA_Data* data) {
    output = data;
}
void run(LADSPA_Handle, unsigned long frames) {
    for (unsigned long i = 0; output != nullptr && i < frames; ++i) output[i] = 0.0f;
}
void runSynth(LADSPA_Handle handle, unsigned long frames, snd_seq_event_t*, unsigned long) {
    run(handle, frames);
}
void cleanup(LADSPA_Handle) {}

const char longName[] = "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\xc3\xa9 and more";

const LADSPA_PortDescriptor kinds[1] = {LADSPA_PORT_AUDIO | LADSPA_PORT_OUTPUT};
const char* const names[1] = {"Out"};
const LADSPA_PortRangeHint hints[1] = {{0, 0, 0}};

constexpr LADSPA_Descriptor ladspa(unsigned long id, const char* label, const char* name) {
    return {id,      label,       0,           name,    "w6 tests", "none",  1,       kinds,   names,  hints,
            nullptr, instantiate, connectPort, nullptr, run,        nullptr, nullptr, nullptr, cleanup};
}

const LADSPA_Descriptor ladspas[3] = {ladspa(9301, "w6cat_long", longName),
                                      ladspa(9302, "w6cat_effect", "Catalog effect"),
                                      ladspa(9303, "w6cat_plain", nullptr)};
const DSSI_Descriptor descriptors[3] = {
    {1, &ladspas[0], nullptr, nullptr, nullptr, nullptr, runSynth, nullptr, nullptr, nullptr},
    {1, &ladspas[1], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {1, &ladspas[2], nullptr, nullptr, nullptr, nullptr, runSynth, nullptr, nullptr, nullptr}};

}   // namespace

#ifdef W6_CATALOG_EFFECTS
__attribute__((constructor)) static void countLoad() {
    const char* log = std::getenv("W6_CATALOG_LOAD_LOG");
    if (log == nullptr) return;
    if (FILE* file = std::fopen(log, "a")) {
        std::fputc('x', file);
        std::fclose(file);
    }
}
#endif

FIXTURE_EXPORT const DSSI_Descriptor* dssi_descriptor(unsigned long index) {
#ifdef W6_CATALOG_EFFECTS
    return index < 1 ? &descriptors[1] : nullptr;
#elif defined(W6_CATALOG_ENDLESS)
    (void)index;
    return &descriptors[2];
#else
    return index < 3 ? &descriptors[index] : nullptr;
#endif
}
