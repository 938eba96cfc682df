// w6dssi-helper: the process a wrapper's DSSI synth runs in when its .cfg asks for a process
// of its own, so that a synth that crashes or hangs costs that wrapper its sound and never
// the host. Started by the module only (hosting/W6_RemoteProcess.h), with its set-up channel
// on descriptor 3; it serves the requests of hosting/W6_RemoteProtocol.h on this thread, runs
// each instance's calls on a thread of that instance, and ends when the module's end of the
// channel closes, whichever way the host process ended.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "helper/W6_HelperSlot.h"
#include "hosting/W6_RemoteChannel.h"
#include "hosting/W6_RemoteProcess.h"
#include "hosting/W6_RemoteProtocol.h"

namespace {

W6_HelperSlot* slots[W6_REMOTE_MAX_SLOTS];

// Ends the process once the module's end of the channel is closed, also while the request
// thread is stuck inside a synth's call (a configure that never returns).
void watchChannel(int fd) {
    for (;;) {
        pollfd watch{fd, POLLRDHUP, 0};
        if (poll(&watch, 1, -1) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR))) _exit(0);
    }
}

W6_HelperSlot* slotOf(W6_RemoteMessage& request) {
    uint32_t slot;
    if (!request.getU32(slot) || slot >= W6_REMOTE_MAX_SLOTS) return nullptr;
    return slots[slot];
}

uint32_t load(W6_RemoteMessage& request, W6_RemoteMessage& answer) {
    const char* path;
    uint32_t index;
    if (!request.getText(path) || path == nullptr || !request.getU32(index) || !request.finished())
        return W6_REMOTE_REFUSED;
    uint32_t free = 0;
    while (free < W6_REMOTE_MAX_SLOTS && slots[free] != nullptr) ++free;
    if (free == W6_REMOTE_MAX_SLOTS) return W6_REMOTE_REFUSED;
    auto* slot = new W6_HelperSlot;
    const W6_RemoteMissing missing = slot->load(path, index);
    answer.putU32(W6_REMOTE_OK);
    answer.putU32(free);
    W6_RemotePutDescription(answer, slot->dssi, missing);
    slots[free] = slot;
    return W6_REMOTE_OK;
}

uint32_t serve(uint32_t type, W6_RemoteMessage& request, int passed, W6_RemoteMessage& answer) {
    if (type == W6_REMOTE_HELLO) {
        answer.putU32(W6_REMOTE_OK);
        answer.putU32(W6_REMOTE_PROTOCOL);
        answer.putU32(static_cast<uint32_t>(getpid()));
        return W6_REMOTE_OK;
    }
    if (type == W6_REMOTE_LOAD) return load(request, answer);
    if (type == W6_REMOTE_END) {
        answer.putU32(W6_REMOTE_OK);
        return W6_REMOTE_OK;
    }
    uint32_t number = 0;
    W6_HelperSlot* slot = slotOf(request);
    if (slot == nullptr) return W6_REMOTE_REFUSED;
    answer.putU32(W6_REMOTE_OK);
    switch (type) {
    case W6_REMOTE_INSTANTIATE: {
        uint32_t rate;
        return request.getU32(rate) && request.finished() && slot->instantiate(rate, answer) ? W6_REMOTE_OK
                                                                                             : W6_REMOTE_REFUSED;
    }
    case W6_REMOTE_BLOCK: {
        W6_RemoteShape shape{};
        const bool read = request.getU32(shape.maxFrames) && request.getU32(shape.numAudioInputs) &&
                          request.getU32(shape.numAudioOutputs) && request.getU32(shape.numControlInputs) &&
                          request.getU32(shape.numControlOutputs) && request.finished();
        return read && slot->takeBlock(passed, shape) ? W6_REMOTE_OK : W6_REMOTE_REFUSED;
    }
    case W6_REMOTE_ACTIVATE: {
        uint32_t blockFrames;
        return request.getU32(blockFrames) && request.finished() && slot->activate(blockFrames) ? W6_REMOTE_OK
                                                                                                : W6_REMOTE_REFUSED;
    }
    case W6_REMOTE_DEACTIVATE:
        return request.finished() && slot->deactivate() ? W6_REMOTE_OK : W6_REMOTE_REFUSED;
    case W6_REMOTE_CLEANUP:
        return request.finished() && slot->cleanup() ? W6_REMOTE_OK : W6_REMOTE_REFUSED;
    case W6_REMOTE_CONFIGURE: {
        const char *key, *value;
        if (!request.getText(key) || !request.getText(value) || !request.finished()) return W6_REMOTE_REFUSED;
        char* said = slot->configure(key, value);
        answer.putText(said);
        free(said);
        return W6_REMOTE_OK;
    }
    case W6_REMOTE_PROGRAMS:
        if (!request.finished()) return W6_REMOTE_REFUSED;
        slot->programs(answer);
        return W6_REMOTE_OK;
    case W6_REMOTE_SELECT: {
        uint32_t bank;
        return request.getU32(bank) && request.getU32(number) && request.finished() &&
                       slot->select(bank, number, answer)
                   ? W6_REMOTE_OK
                   : W6_REMOTE_REFUSED;
    }
    case W6_REMOTE_ENGINE:
        // Only this thread makes and ends instances: the answer holds until its next request.
        if (!request.finished()) return W6_REMOTE_REFUSED;
        answer.putU32(slot->dssi.wouldStartEngine() ? 1 : 0);
        return W6_REMOTE_OK;
    case W6_REMOTE_RELEASE:
        if (!request.finished()) return W6_REMOTE_REFUSED;
        for (auto*& held : slots)
            if (held == slot) held = nullptr;
        delete slot;
        return W6_REMOTE_OK;
    default:
        return W6_REMOTE_UNKNOWN;
    }
}

}   // namespace

int main() {
    struct stat socketInfo {};
    if (fstat(W6_HELPER_SOCKET_FD, &socketInfo) != 0 || !S_ISSOCK(socketInfo.st_mode)) {
        fprintf(stderr, "%s: started by the w6dssi module only\n", W6_HELPER_NAME);
        return 2;
    }
    // Whatever reached this process past the spawn's own closing.
    close_range(W6_HELPER_SOCKET_FD + 1, ~0U, 0);
    signal(SIGPIPE, SIG_IGN);
    std::thread(watchChannel, W6_HELPER_SOCKET_FD).detach();

    W6_RemoteChannel channel(W6_HELPER_SOCKET_FD);
    W6_RemoteMessage request, answer;
    for (;;) {
        uint32_t type, serial;
        int passed = -1;
        if (!channel.receive(type, serial, request, &passed, 0)) break;
        answer.clear();
        const uint32_t status = serve(type, request, passed, answer);
        if (passed >= 0) close(passed);
        if (status != W6_REMOTE_OK) {
            answer.clear();
            answer.putU32(status);
        }
        if (!channel.send(type | W6_REMOTE_ANSWER, serial, answer, -1, 0)) break;
        if (type == W6_REMOTE_END) {
            // A synth may write its files at cleanup: ended in turn, as in the host's process.
            for (auto*& slot : slots) {
                delete slot;
                slot = nullptr;
            }
            break;
        }
    }
    _exit(0);
}
