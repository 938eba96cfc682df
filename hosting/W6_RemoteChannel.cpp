/*
 * Packs typed fields into a growable byte buffer and carries it over a socket as a 12-byte head
 * followed by the body. The writers of a message go through reserve and the readers through take,
 * and both set the shared failed flag, so a caller can run a whole series of fields and check once
 * at the end. Sending and receiving loop over partial transfers with calls that don't block, and
 * waiting happens only in waitFor, which is what makes a deadline hold. A receive reads the head
 * first, because the body's size stands in it.
 */
#include "hosting/W6_RemoteChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hosting/W6_RemoteBlock.h"
#include "support/W6_LateBound.h"

namespace {

// Looked up at their first call: a scan of a copy that plays its synth in the host's
// process never reaches them, and a host that binds at once would look each up at every scan.
namespace late {
W6_LATE_BOUND(sendmsg, -1)
W6_LATE_BOUND(recvmsg, -1)
W6_LATE_BOUND(poll, -1)
}   // namespace late

// type, serial, size.
constexpr size_t W6_REMOTE_HEAD_BYTES = 12;
// Stands in the length field for a null text, so no real text may have this length; putText fails
// a message rather than write it.
constexpr uint32_t W6_NO_TEXT = 0xFFFFFFFFu;
constexpr int64_t W6_NANOSECONDS_PER_MS = 1000000;

// Copied in the machine's own byte order, which suits two processes on one host; memcpy also
// spares the caller any alignment.
void storeU32(unsigned char* at, uint32_t value) {
    memcpy(at, &value, sizeof value);
}

uint32_t loadU32(const unsigned char* at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

}   // namespace

W6_RemoteMessage::~W6_RemoteMessage() {
    free(bytes);
}

// Keeps the buffer and its capacity, so a message used again need not allocate.
void W6_RemoteMessage::clear() {
    used = 0;
    readAt = 0;
    failed = false;
}

bool W6_RemoteMessage::reserve(size_t more) {
    if (failed) return false;
    // used never exceeds the limit, so the subtraction cannot wrap, whereas used + more could for
    // a huge more.
    if (more > W6_REMOTE_MAX_MESSAGE - used) {
        failed = true;
        return false;
    }
    if (used + more <= capacity) return true;
    // Doubles from 256: with 200 bytes used and 400 more asked for, 256 grows to 512 and then
    // 1024.
    size_t grown = capacity > 0 ? capacity : 256;
    while (grown < used + more) grown *= 2;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and the destructor still has to free it.
    auto* bigger = static_cast<unsigned char*>(realloc(bytes, grown));
    if (bigger == nullptr) {
        failed = true;
        return false;
    }
    bytes = bigger;
    capacity = grown;
    return true;
}

bool W6_RemoteMessage::resize(size_t size) {
    // Also lifts an earlier failure, so one message object can be received into again and again.
    clear();
    if (!reserve(size)) return false;
    used = size;
    return true;
}

void W6_RemoteMessage::putBytes(const void* data, size_t size) {
    if (!reserve(size)) return;
    // An empty field may come with a null pointer, or meet a buffer not yet allocated, and memcpy
    // must be given neither.
    if (size > 0) memcpy(bytes + used, data, size);
    used += size;
}

void W6_RemoteMessage::putU32(uint32_t value) {
    putBytes(&value, sizeof value);
}

void W6_RemoteMessage::putU64(uint64_t value) {
    putBytes(&value, sizeof value);
}

void W6_RemoteMessage::putF32(float value) {
    putBytes(&value, sizeof value);
}

// Written as length, bytes and terminator: "ab" takes 4 + 3 = 7 bytes. The terminator travels
// along so that getText can hand out a pointer into the buffer without copying.
void W6_RemoteMessage::putText(const char* text) {
    if (text == nullptr) {
        putU32(W6_NO_TEXT);
        return;
    }
    const size_t length = strlen(text);
    if (length >= W6_NO_TEXT) {
        failed = true;
        return;
    }
    putU32(static_cast<uint32_t>(length));
    putBytes(text, length + 1);
}

const unsigned char* W6_RemoteMessage::take(size_t count) {
    // readAt never passes used, so the difference cannot wrap. A failed read leaves readAt where
    // it was, but the flag makes the later ones fail too.
    if (failed || count > used - readAt) {
        failed = true;
        return nullptr;
    }
    const unsigned char* at = bytes + readAt;
    readAt += count;
    return at;
}

bool W6_RemoteMessage::getU32(uint32_t& value) {
    const unsigned char* at = take(sizeof value);
    if (at == nullptr) return false;
    value = loadU32(at);
    return true;
}

bool W6_RemoteMessage::getI32(int32_t& value) {
    uint32_t raw;
    if (!getU32(raw)) return false;
    value = static_cast<int32_t>(raw);
    return true;
}

bool W6_RemoteMessage::getU64(uint64_t& value) {
    const unsigned char* at = take(sizeof value);
    if (at == nullptr) return false;
    memcpy(&value, at, sizeof value);
    return true;
}

bool W6_RemoteMessage::getF32(float& value) {
    const unsigned char* at = take(sizeof value);
    if (at == nullptr) return false;
    memcpy(&value, at, sizeof value);
    return true;
}

bool W6_RemoteMessage::getText(const char*& text) {
    uint32_t length;
    if (!getU32(length)) return false;
    if (length == W6_NO_TEXT) {
        text = nullptr;
        return true;
    }
    const unsigned char* at = take(static_cast<size_t>(length) + 1);
    // The terminator is the sender's to write; one that is missing (or a zero inside) would
    // let a reader run past the field or see less than was sent.
    if (at == nullptr || at[length] != 0 || memchr(at, 0, length) != nullptr) {
        failed = true;
        return false;
    }
    text = reinterpret_cast<const char*>(at);
    return true;
}

W6_RemoteChannel::~W6_RemoteChannel() {
    reset(-1);
}

void W6_RemoteChannel::reset(int socket) {
    if (fd >= 0) close(fd);
    fd = socket;
}

bool W6_RemoteChannel::waitFor(short events, int64_t deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline > 0) {
            const int64_t left = deadline - W6_RemoteNow();
            if (left <= 0) return false;
            // Rounded up to whole milliseconds: 0.3 ms left gives 1, where rounding down would
            // give 0 and spin in poll until the deadline. A poll that times out goes round again,
            // and the check above ends the wait.
            timeout = static_cast<int>((left + W6_NANOSECONDS_PER_MS - 1) / W6_NANOSECONDS_PER_MS);
        }
        pollfd watch{fd, events, 0};
        const int result = late::poll(&watch, 1, timeout);
        if (result > 0) return true;   // ready, or hung up: the call that follows tells which
        // After a signal the time left is worked out anew, so interruptions don't extend the wait.
        if (result < 0 && errno != EINTR) return false;
    }
}

bool W6_RemoteChannel::send(uint32_t type, uint32_t serial, const W6_RemoteMessage& message, int passFd,
                            int64_t deadline) {
    if (fd < 0 || !message.ok()) return false;
    unsigned char head[W6_REMOTE_HEAD_BYTES];
    storeU32(head, type);
    storeU32(head + 4, serial);
    storeU32(head + 8, static_cast<uint32_t>(message.size()));
    size_t sent = 0;
    const size_t total = W6_REMOTE_HEAD_BYTES + message.size();
    while (sent < total) {
        iovec parts[2];
        int numParts = 0;
        // Resumes where the last write stopped. With a 20-byte body, a write of 5 leaves 7 head
        // bytes plus the body; a further 10 make sent 15, so the body goes on from byte 3.
        if (sent < W6_REMOTE_HEAD_BYTES) {
            parts[numParts++] = {head + sent, W6_REMOTE_HEAD_BYTES - sent};
            if (message.size() > 0) parts[numParts++] = {const_cast<unsigned char*>(message.data()), message.size()};
        } else {
            const size_t at = sent - W6_REMOTE_HEAD_BYTES;
            parts[numParts++] = {const_cast<unsigned char*>(message.data()) + at, message.size() - at};
        }
        msghdr header{};
        header.msg_iov = parts;
        header.msg_iovlen = static_cast<size_t>(numParts);
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
        // The descriptor goes with the first bytes only; attached to a later part as well, it
        // would reach the peer twice. A try that wrote nothing leaves sent at 0 and attaches it
        // again.
        if (sent == 0 && passFd >= 0) {
            memset(control, 0, sizeof control);
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(rights), &passFd, sizeof(int));
        }
        // MSG_NOSIGNAL: a helper that died must not raise SIGPIPE on the host.
        const ssize_t wrote = late::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

bool W6_RemoteChannel::receiveAll(unsigned char* into, size_t size, int* passed, int64_t deadline) {
    size_t got = 0;
    while (got < size) {
        iovec part{into + got, size - got};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // Room for more descriptors than the one expected, so that extra ones arrive where they
        // can be closed.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)];
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t read = late::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (read > 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                // cmsg_len counts the control header too; what remains is the array of
                // descriptors.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t k = 0; k < count; ++k) {
                    int given;
                    memcpy(&given, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
                    // Holds across both reads of a message: one that came with the head is kept,
                    // and another that comes with the body is closed.
                    if (passed != nullptr && *passed < 0)
                        *passed = given;
                    else
                        close(given);
                }
            }
            got += static_cast<size_t>(read);
            continue;
        }
        if (read == 0) return false;   // the peer closed its end
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN, deadline)) continue;
        return false;
    }
    return true;
}

bool W6_RemoteChannel::receive(uint32_t& type, uint32_t& serial, W6_RemoteMessage& message, int* passed,
                               int64_t deadline) {
    if (passed != nullptr) *passed = -1;
    if (fd < 0) return false;
    unsigned char head[W6_REMOTE_HEAD_BYTES];
    bool ok = receiveAll(head, sizeof head, passed, deadline);
    const uint32_t size = ok ? loadU32(head + 8) : 0;
    // The size is the peer's word, so it is checked before anything is allocated for it. A size of
    // 0 passes, and receiveAll then returns at once without reading.
    ok = ok && size <= W6_REMOTE_MAX_MESSAGE && message.resize(size) &&
         receiveAll(message.writable(), size, passed, deadline);
    if (!ok) {
        // A descriptor may have arrived before the failure; the caller gets -1 and would never
        // close it. type and serial are left untouched here.
        if (passed != nullptr && *passed >= 0) close(*passed);
        if (passed != nullptr) *passed = -1;
        message.clear();
        return false;
    }
    type = loadU32(head);
    serial = loadU32(head + 4);
    return true;
}
