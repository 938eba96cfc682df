#include "hosting/W6_Library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr uint16_t W6_ELF_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t W6_ELF_MACHINE = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t W6_ELF_MACHINE = EM_386;
#elif defined(__arm__)
constexpr uint16_t W6_ELF_MACHINE = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t W6_ELF_MACHINE = EM_RISCV;
#elif defined(__powerpc64__)
constexpr uint16_t W6_ELF_MACHINE = EM_PPC64;
#else
constexpr uint16_t W6_ELF_MACHINE = EM_NONE;   // unknown here: the machine is not compared
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char W6_ELF_DATA = ELFDATA2LSB;
#else
constexpr unsigned char W6_ELF_DATA = ELFDATA2MSB;
#endif
constexpr unsigned char W6_ELF_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// Program headers read per pread, so any count is checked without allocating.
constexpr uint32_t W6_PHDR_BATCH = 32;

// True when [offset, offset + length) lies within size, without overflowing.
bool fits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

bool readAt(int fd, void* buffer, size_t length, uint64_t offset) {
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
        ssize_t got = pread(fd, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        length -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// Bytes read from the start of the file at once: the header and, in every library seen,
// the program headers with it (one read where there were two).
constexpr size_t W6_ELF_HEAD_BYTES = sizeof(ElfW(Ehdr)) + W6_PHDR_BATCH * sizeof(ElfW(Phdr));

W6_LoadFailure checkElf(int fd, uint64_t size) {
    alignas(ElfW(Ehdr)) unsigned char head[W6_ELF_HEAD_BYTES];
    ElfW(Ehdr) header;
    const size_t headBytes = size < sizeof head ? static_cast<size_t>(size) : sizeof head;
    if (size < sizeof header || !readAt(fd, head, headBytes, 0)) return W6_LoadFailure::damaged;
    std::memcpy(&header, head, sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != W6_ELF_CLASS ||
        header.e_ident[EI_DATA] != W6_ELF_DATA || header.e_ident[EI_VERSION] != EV_CURRENT || header.e_type != ET_DYN ||
        (W6_ELF_MACHINE != EM_NONE && header.e_machine != W6_ELF_MACHINE) || header.e_ehsize < sizeof header ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum == PN_XNUM)
        return W6_LoadFailure::damaged;
    if (!fits(header.e_phoff, uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), size)) return W6_LoadFailure::damaged;
    uint32_t loadable = 0;
    ElfW(Phdr) batch[W6_PHDR_BATCH];
    for (uint32_t first = 0; first < header.e_phnum; first += W6_PHDR_BATCH) {
        uint32_t count = header.e_phnum - first < W6_PHDR_BATCH ? header.e_phnum - first : W6_PHDR_BATCH;
        const uint64_t offset = header.e_phoff + uint64_t{first} * sizeof(ElfW(Phdr));
        const size_t bytes = count * sizeof(ElfW(Phdr));
        if (fits(offset, bytes, headBytes))
            std::memcpy(batch, head + offset, bytes);
        else if (!readAt(fd, batch, bytes, offset))
            return W6_LoadFailure::damaged;
        for (uint32_t k = 0; k < count; ++k) {
            const ElfW(Phdr)& segment = batch[k];
            if (segment.p_type != PT_LOAD) continue;
            ++loadable;
            if (!fits(segment.p_offset, segment.p_filesz, size) || segment.p_filesz > segment.p_memsz)
                return W6_LoadFailure::damaged;
        }
    }
    return loadable > 0 ? W6_LoadFailure::none : W6_LoadFailure::damaged;
}

}   // namespace

W6_LoadFailure W6_CheckLibraryFile(const char* path, W6_FileId* file) {
    if (path == nullptr || path[0] == '\0') return W6_LoadFailure::noPath;
    // Non-blocking: opening a FIFO waits for a writer, inside a host's scan.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return W6_LoadFailure::missing;
    struct stat info {};
    W6_LoadFailure result = W6_LoadFailure::notAFile;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) result = checkElf(fd, static_cast<uint64_t>(info.st_size));
    close(fd);
    if (result == W6_LoadFailure::none && file != nullptr) {
        file->device = static_cast<uint64_t>(info.st_dev);
        file->inode = static_cast<uint64_t>(info.st_ino);
    }
    return result;
}

W6_Library::~W6_Library() {
    loaded = false;
    handle = nullptr;
}

bool W6_Library::openLibrary(const char* path) {
    handle = nullptr;
    // An empty path fails here too: dlopen("") answers the running program's own handle,
    // which would then be searched for descriptor functions as if it were the plug-in.
    failure = W6_CheckLibraryFile(path, &file);
    if (failure != W6_LoadFailure::none) return false;
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        failure = W6_LoadFailure::refused;
        return false;
    }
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
