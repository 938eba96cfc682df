// A thin owner of one stdio stream. The wrapper reads its configuration through one of these.
// Used by one thread at a time; the path and mode texts are borrowed from the caller.
#pragma once

#include <cstdint>
#include <cstdio>

class W6_File {
public:
    W6_File() = default;
    // Closes a stream that is still open.
    virtual ~W6_File();
    W6_File(const W6_File&) = delete;
    W6_File& operator=(const W6_File&) = delete;

    // [any] True while a stream is open (path not looked at); otherwise whether path names a
    // regular file that can be opened for reading. Leaves no stream open and stores nothing.
    virtual bool exists(const char* path);
    // [any] Size in bytes of the open file (read position kept), or of the file named by the last
    // open when closed; 0 when that cannot be opened.
    virtual int32_t getSize();
    // [any] Stores path and mode, then opens them. A stream still open is closed first so it is
    // neither leaked nor left unflushed. Read-only modes open only a regular file and never
    // wait (a FIFO, a device or a directory fails at once); other modes go to fopen.
    virtual bool open(const char* path, const char* mode);
    // [any] Safe to call when closed.
    virtual void close();
    // [any] Item count before item size (the reverse of fread); whole items read or written.
    // 0 when closed or for a non-positive count or size.
    virtual int32_t read(void* buffer, int32_t count, int32_t size);
    virtual int32_t write(const void* data, int32_t count, int32_t size);

    FILE* file = nullptr;
    const char* path = "";
    const char* mode = "";
};
