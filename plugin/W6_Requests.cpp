/*
 * Hands requests over by exchanging slot indexes through one atomic word, so the host's, shared
 * and audio indexes always stay a permutation of 0, 1 and 2.
 */
#include "plugin/W6_Requests.h"

#include <bit>
#include <cstring>

W6_StateRequest& W6_Requests::hostSlot(const std::atomic<float>* hostValues, int32_t count) {
    W6_StateRequest& request = slots[hostIndex];
    request.program = -1;
    request.hasValues = false;
    memset(request.given, 0, sizeof request.given);
    for (int32_t i = 0; i < count; ++i)
        request.seen[i] = std::bit_cast<uint32_t>(hostValues[i].load(std::memory_order_relaxed));
    return request;
}

void W6_Requests::post() {
    uint32_t previous = sharedSlot.exchange(hostIndex | W6_REQUEST_FRESH, std::memory_order_acq_rel);
    // Masks off the fresh flag: a previous word of 5 gives slot 1, whose untaken request the next
    // hostSlot overwrites.
    hostIndex = previous & 3u;
}

W6_StateRequest* W6_Requests::take() {
    hold();
    if (!heldRequest) return nullptr;
    heldRequest = false;
    return &slots[audioIndex];
}

void W6_Requests::hold() {
    if ((sharedSlot.load(std::memory_order_acquire) & W6_REQUEST_FRESH) != 0) {
        uint32_t previous = sharedSlot.exchange(audioIndex, std::memory_order_acq_rel);
        audioIndex = previous & 3u;
        heldRequest = true;
    }
}
