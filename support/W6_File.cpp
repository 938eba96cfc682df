#include "support/W6_File.h"

#include <climits>

namespace {
// Sizes beyond the 32-bit result saturate instead of wrapping to a negative size.
int32_t toSize(long position) {
    if (position < 0) return 0;
    if (position > long(INT32_MAX)) return INT32_MAX;
    return int32_t(position);
}
}   // namespace

W6_File::~W6_File() {
    close();
}

bool W6_File::exists(const char* name) {
    if (file != nullptr) return true;
    if (name == nullptr) return false;
    FILE* probe = std::fopen(name, "r");
    if (probe == nullptr) return false;
    std::fclose(probe);
    return true;
}

int32_t W6_File::getSize() {
    if (file != nullptr) {
        const long here = std::ftell(file);
        if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
        const long end = std::ftell(file);
        std::fseek(file, here, SEEK_SET);
        return toSize(end);
    }
    if (path == nullptr) return 0;
    FILE* probe = std::fopen(path, "r");
    if (probe == nullptr) return 0;
    long end = -1;
    if (std::fseek(probe, 0, SEEK_END) == 0) end = std::ftell(probe);
    std::fclose(probe);
    return toSize(end);
}

bool W6_File::open(const char* name, const char* openMode) {
    close();
    path = name;
    mode = openMode;
    if (name == nullptr || openMode == nullptr) return false;
    file = std::fopen(name, openMode);
    return file != nullptr;
}

void W6_File::close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
}

int32_t W6_File::read(void* buffer, int32_t count, int32_t size) {
    if (file == nullptr || buffer == nullptr || count <= 0 || size <= 0) return 0;
    return int32_t(std::fread(buffer, size_t(size), size_t(count), file));
}

int32_t W6_File::write(const void* data, int32_t count, int32_t size) {
    if (file == nullptr || data == nullptr || count <= 0 || size <= 0) return 0;
    return int32_t(std::fwrite(data, size_t(size), size_t(count), file));
}
