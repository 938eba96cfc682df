#include "hosting/W6_Library.h"

#include <dlfcn.h>

W6_Library::~W6_Library() {
    loaded = false;
    handle = nullptr;
}

bool W6_Library::openLibrary(const char* path) {
    // dlopen("") answers the running program's own handle, which would then be
    // searched for descriptor functions as if it were the plug-in.
    handle = (path != nullptr && path[0] != '\0') ? dlopen(path, RTLD_LAZY) : nullptr;
    if (handle == nullptr) return false;
    loaded = true;
    return true;
}

bool W6_Library::load(const char* path) {
    return openLibrary(path);
}

void W6_Library::unload() {
    if (!loaded || handle == nullptr) return;
    dlclose(handle);
    loaded = false;
    handle = nullptr;
}

void* W6_Library::getSymbol(const char* name) {
    // dlsym with a null handle is RTLD_DEFAULT: it would find any plug-in entry point
    // already mapped into the host process.
    if (handle == nullptr || name == nullptr) return nullptr;
    return dlsym(handle, name);
}
