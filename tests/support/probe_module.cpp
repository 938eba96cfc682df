// Loaded by the tests with dlopen: reports the module paths as seen from inside a module.
#include "support/W6_Text.h"

extern "C" __attribute__((visibility("default"))) void w6ProbePaths(char* file, uint32_t fileSize, char* base,
                                                                    uint32_t baseSize) {
    W6_GetBaseFile(file, fileSize);
    W6_GetBasePath(base, baseSize);
}
