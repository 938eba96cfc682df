// The set-up channel to a helper process: requests and their answers (instantiate, configure,
// select a program, describe, the program list, end) as messages over a stream socket of a
// socketpair, a descriptor (a block's memfd) passed along where one is needed. Every call may
// block, on host threads only (never the audio thread), and only until its deadline: a helper
// that stops answering costs a set-up call its time-out, never the host's thread for good.
// A message is a header (type, serial, size) and fields in the order the type defines;
// reading checks every length against what arrived, so that a peer's bytes cannot make a
// reader step out of its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes a message may carry at most (a program list of every program a synth may list fits).
constexpr uint32_t W6_REMOTE_MAX_MESSAGE = 16u << 20;

// The fields of one message, written in turn and read back in the same order.
class W6_RemoteMessage {
public:
    W6_RemoteMessage() = default;
    ~W6_RemoteMessage();
    W6_RemoteMessage(const W6_RemoteMessage&) = delete;
    W6_RemoteMessage& operator=(const W6_RemoteMessage&) = delete;
    W6_RemoteMessage(W6_RemoteMessage&& other) noexcept
        : bytes(other.bytes), used(other.used), capacity(other.capacity), readAt(other.readAt), failed(other.failed) {
        other.bytes = nullptr;
        other.used = other.capacity = other.readAt = 0;
    }

    // [host] Empties it for writing.
    void clear();
    // [host] Appends a field; a message that cannot grow (no memory, past the limit) is
    // marked failed and sends nothing.
    void putU32(uint32_t value);
    void putI32(int32_t value) { putU32(static_cast<uint32_t>(value)); }
    void putU64(uint64_t value);
    void putF32(float value);
    // A text, or null (told apart from "").
    void putText(const char* text);
    void putBytes(const void* data, size_t size);

    // [host] Takes the next field; false (and every later read false) when the message holds
    // no such field. Texts point into the message, terminated, valid until it changes.
    bool getU32(uint32_t& value);
    bool getI32(int32_t& value);
    bool getU64(uint64_t& value);
    bool getF32(float& value);
    bool getText(const char*& text);
    // Every field read, and no read failed.
    bool finished() const { return !failed && readAt == used; }
    bool ok() const { return !failed; }

    const unsigned char* data() const { return bytes; }
    size_t size() const { return used; }
    // [host] Room for size bytes to be received into; false past the limit or without memory.
    bool resize(size_t size);
    unsigned char* writable() { return bytes; }

private:
    bool reserve(size_t more);
    const unsigned char* take(size_t count);

    unsigned char* bytes = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    size_t readAt = 0;
    bool failed = false;
};

// One end of the socketpair.
class W6_RemoteChannel {
public:
    explicit W6_RemoteChannel(int socket = -1) : fd(socket) {}
    ~W6_RemoteChannel();
    W6_RemoteChannel(const W6_RemoteChannel&) = delete;
    W6_RemoteChannel& operator=(const W6_RemoteChannel&) = delete;

    // [host] Takes the socket (closing the one held); -1 closes.
    void reset(int socket);
    int socket() const { return fd; }
    bool open() const { return fd >= 0; }

    // [host] Sends one message, with descriptor passFd when not -1, until deadline
    // (W6_RemoteNow's clock; 0 waits as long as it takes). False when the peer is gone, the
    // deadline passed or the message failed. Never raises SIGPIPE.
    bool send(uint32_t type, uint32_t serial, const W6_RemoteMessage& message, int passFd, int64_t deadline);
    // [host] Receives one message into message until deadline; a descriptor that came with it
    // lands in *passed (close-on-exec) when passed is not null, and is closed otherwise (as
    // are any beyond the first). False when the peer closed its end, the deadline passed or
    // the message is longer than the limit; the stream is then out of step and the channel
    // is to be closed.
    bool receive(uint32_t& type, uint32_t& serial, W6_RemoteMessage& message, int* passed, int64_t deadline);

private:
    bool waitFor(short events, int64_t deadline);
    bool receiveAll(unsigned char* into, size_t size, int* passed, int64_t deadline);

    int fd;
};
