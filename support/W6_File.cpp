#include "support/W6_File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

// A read-only mode ("r", "rb", never "r+"): such opens go through openRegular.
bool readOnly(const char* mode) {
    if (mode[0] != 'r') return false;
    for (const char* c = mode; *c != 0; ++c)
        if (*c == '+') return false;
    return true;
}

// Opens path for reading only when it is a regular file. The open itself must not block:
// opening a FIFO for reading waits for a writer (forever, inside a host's scan), and a
// device such as /dev/zero never ends. O_NONBLOCK makes the open return at once; fstat then
// refuses everything that is not a plain file, on which the flag changes nothing.
FILE* openRegular(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) ::close(fd);
    return stream;
}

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
    FILE* probe = openRegular(name);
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
    FILE* probe = openRegular(path);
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
    file = readOnly(openMode) ? openRegular(name) : std::fopen(name, openMode);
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
