// One instance of the synth inside the helper process: its W6_Dssi (the same hosting code
// the module runs in its own process), the library lock, the control values its ports read
// and write, the block its calls come through and the thread that runs them.
//
// Threads: [request] the helper's one thread that reads the set-up channel makes every
// instantiation- and control-class call (under the library lock); [call] the slot's own
// thread runs each posted call (run_synth or the group's run, and select_program). The
// request thread waits for the call thread's current call before a life-cycle call
// (DSSI forbids their overlap), which a late call from the module may otherwise cause.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "hosting/W6_Dssi.h"
#include "hosting/W6_RemoteBlock.h"
#include "hosting/W6_RemoteProtocol.h"
#include "plugin/W6_LibraryLock.h"

class W6_HelperSlot {
public:
    W6_HelperSlot() = default;
    ~W6_HelperSlot();
    W6_HelperSlot(const W6_HelperSlot&) = delete;
    W6_HelperSlot& operator=(const W6_HelperSlot&) = delete;

    // [request] Loads the library at path and selects descriptor index; what is missing.
    W6_RemoteMissing load(const char* path, uint32_t index);
    // [request] A new instance at rate, its control ports connected to the slot's values
    // (each at its default), its controller answers into answers (one per control input).
    bool instantiate(uint32_t rate, W6_RemoteMessage& answers);
    // [request] Takes the memfd fd of shape (which must match the ports) as the slot's block
    // and starts the call thread on it; the audio ports are connected into the block.
    bool takeBlock(int fd, const W6_RemoteShape& shape);
    // [request] activate, the host's block length (frames, 0 for not known) told to a group first.
    bool activate(uint32_t blockFrames);
    bool deactivate();
    bool cleanup();
    // [request] configure's answer (a text or null, the caller's to free()).
    char* configure(const char* key, const char* value);
    // [request] The program list, as the programs answer lists it.
    void programs(W6_RemoteMessage& answer);
    // [request] select_program while no call runs; the control inputs' values after it.
    bool select(uint32_t bank, uint32_t program, W6_RemoteMessage& answer);
    // [request] Stops the call thread, ends the instance and closes the library.
    void release();

    W6_Dssi dssi;

private:
    void stopCalls();
    void callLoop();
    void runCall();
    void applyScheduling(W6_RemoteHeader& header);

    W6_LibraryLock lock;
    float* controls = nullptr;         // control input k reads controls[k]
    float* controlOutputs = nullptr;   // control output k writes here
    W6_RemoteBlock block;
    std::thread calls;
    std::atomic<bool> quit{false};
    // Held by the call thread across a call, by the request thread across a life-cycle call.
    std::mutex running;
    // A selection that found the library lock taken, for the next call: bank << 32 | program.
    int64_t pendingProgram = W6_REMOTE_NO_PROGRAM;
    int32_t appliedPolicy = -1;   // none yet: the first call reports what it found
    int32_t appliedPriority = 0;
    uint32_t appliedMode = 0;   // the call thread's floating-point mode
};
