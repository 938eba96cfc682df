// The set-up channel: fields come back as written, a descriptor travels with its message,
// nothing a peer sends can make a reader step past what arrived, and a peer that is silent or
// gone costs a call its deadline at most, never a signal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "hosting/W6_RemoteBlock.h"
#include "hosting/W6_RemoteChannel.h"

namespace {

constexpr int64_t kMillisecond = 1000000;

int openDescriptors() {
    int count = 0;
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (readdir(listing) != nullptr) ++count;
        closedir(listing);
    }
    return count;
}

struct Pair {
    Pair() {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        near.reset(ends[0]);
        far.reset(ends[1]);
    }
    W6_RemoteChannel near, far;
};

TEST(RemoteChannel, FieldsComeBackAsWritten) {
    Pair pair;
    W6_RemoteMessage out, in;
    out.putU32(7);
    out.putI32(-3);
    out.putU64(1ULL << 40);
    out.putF32(NAN);
    out.putText("");
    out.putText(nullptr);
    out.putText("Soft pad");
    ASSERT_TRUE(pair.near.send(42, 9, out, -1, W6_RemoteNow() + 1000 * kMillisecond));
    uint32_t type, serial, u;
    int32_t i;
    uint64_t w;
    float f;
    const char *empty, *none, *name;
    ASSERT_TRUE(pair.far.receive(type, serial, in, nullptr, W6_RemoteNow() + 1000 * kMillisecond));
    EXPECT_EQ(type, 42u);
    EXPECT_EQ(serial, 9u);
    ASSERT_TRUE(in.getU32(u) && in.getI32(i) && in.getU64(w) && in.getF32(f) && in.getText(empty) && in.getText(none) &&
                in.getText(name));
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(i, -3);
    EXPECT_EQ(w, 1ULL << 40);
    EXPECT_TRUE(std::isnan(f));
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(name, "Soft pad");
    EXPECT_TRUE(in.finished());
    EXPECT_FALSE(in.getU32(u));   // past the end
    EXPECT_FALSE(in.ok());
}

TEST(RemoteChannel, ADescriptorTravelsWithItsMessage) {
    Pair pair;
    W6_RemoteBlock block;
    ASSERT_TRUE(block.create({64, 0, 1, 0, 0}));
    W6_RemoteMessage out, in;
    out.putU32(1);
    ASSERT_TRUE(pair.near.send(1, 1, out, block.fd(), 0));
    uint32_t type, serial;
    int given = -1;
    ASSERT_TRUE(pair.far.receive(type, serial, in, &given, 0));
    ASSERT_GE(given, 0);
    EXPECT_NE(given, block.fd());
    EXPECT_TRUE(fcntl(given, F_GETFD) & FD_CLOEXEC);
    W6_RemoteBlock mapped;
    EXPECT_TRUE(mapped.attach(given, {64, 0, 1, 0, 0}));
    close(given);
    // A descriptor nobody asked for is closed, not left open in the receiver.
    ASSERT_TRUE(pair.near.send(1, 2, out, block.fd(), 0));
    const int before = openDescriptors();
    ASSERT_TRUE(pair.far.receive(type, serial, in, nullptr, 0));
    EXPECT_EQ(openDescriptors(), before);
}

// Broken messages, as a peer's bytes: each must fail the read, never read past the message.
struct BadField {
    const char* what;
    std::vector<unsigned char> bytes;
};

TEST(RemoteChannel, ATextThatDoesNotFitItsMessageIsRefused) {
    const BadField cases[] = {
        {"length past the end", {200, 0, 0, 0, 'a', 'b', 0}},
        {"no terminator", {2, 0, 0, 0, 'a', 'b', 'c'}},
        {"a zero inside", {3, 0, 0, 0, 'a', 0, 'c', 0}},
        {"length cut short", {1, 0}},
    };
    for (const BadField& c : cases) {
        W6_RemoteMessage m;
        ASSERT_TRUE(m.resize(c.bytes.size()));
        memcpy(m.writable(), c.bytes.data(), c.bytes.size());
        const char* text = "unchanged";
        EXPECT_FALSE(m.getText(text)) << c.what;
        EXPECT_FALSE(m.ok()) << c.what;
    }
}

TEST(RemoteChannel, AHeaderAnnouncingTooMuchIsRefused) {
    Pair pair;
    const uint32_t head[3] = {1, 1, W6_REMOTE_MAX_MESSAGE + 1};
    ASSERT_EQ(write(pair.near.socket(), head, sizeof head), static_cast<ssize_t>(sizeof head));
    uint32_t type, serial;
    W6_RemoteMessage in;
    EXPECT_FALSE(pair.far.receive(type, serial, in, nullptr, W6_RemoteNow() + 1000 * kMillisecond));
}

TEST(RemoteChannel, ASilentPeerCostsTheDeadlineAndAGoneOneNoSignal) {
    Pair pair;
    uint32_t type, serial;
    W6_RemoteMessage in, out;
    // Half a message, then silence.
    const uint32_t head[3] = {1, 1, 100};
    ASSERT_EQ(write(pair.near.socket(), head, sizeof head), static_cast<ssize_t>(sizeof head));
    EXPECT_FALSE(pair.far.receive(type, serial, in, nullptr, W6_RemoteNow() + 20 * kMillisecond));
    pair.near.reset(-1);
    EXPECT_FALSE(pair.far.receive(type, serial, in, nullptr, 0));   // end of file, no deadline needed
    out.putText("to nobody");
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    EXPECT_FALSE(pair.far.send(1, 1, out, -1, 0));
}

TEST(RemoteChannel, AMessagePastTheLimitIsNeverSent) {
    W6_RemoteMessage m;
    std::vector<unsigned char> chunk(1 << 20);
    for (uint32_t k = 0; k <= W6_REMOTE_MAX_MESSAGE / chunk.size(); ++k) m.putBytes(chunk.data(), chunk.size());
    EXPECT_FALSE(m.ok());
    Pair pair;
    EXPECT_FALSE(pair.near.send(1, 1, m, -1, 0));
}

}   // namespace
