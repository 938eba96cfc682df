// The user-level plug-in layer: hands changed parameter values to onParameterChange
// before each block and runs an optional timer thread that calls onTimer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "framework/W6_Parameter.h"
#include "framework/W6_Plugin_Vst.h"
#include "framework/W6_Program.h"
#include "framework/W6_Thread.h"

// Entries of the value arrays that the change scan compares in one step.
constexpr int32_t W6_SCAN_LANES = 8;
// Words of the report marks, one bit per parameter.
constexpr int32_t W6_REPORT_WORDS = W6_MAX_PARAMETERS / 64;
// Interval of the thread that reports marked values to the host (about 30 per second).
constexpr int32_t W6_REPORT_INTERVAL_MS = 33;

class W6_Plugin : public W6_Plugin_Vst {
public:
    W6_Plugin();
    // Stops the timer, then deletes the parameters and programs.
    ~W6_Plugin() override;

    void dispatchParameterChanges() override;
    void updateMirrorValues() override;
    void initParameterValues() override;
    void markAllParametersChanged() override;
    // Stops the timer.
    void stopBackgroundWork() override;

    // [timer] Called on the timer thread, beside the host's calls: guard what it shares.
    virtual void onTimer();

    // [host] Starts the timer unless one exists (a running timer keeps its interval).
    void startTimer(int32_t milliseconds);
    // [host] Stops and deletes the timer; waits for a tick of this instance that runs. Never
    // from onTimer (of any instance: they share one thread). A plug-in whose onTimer uses its own members calls this in
    // onDestroy.
    void stopTimer();
    // [any] Marks parameter index for one report to the host (begin edit, automate, end
    // edit) with the value it holds when the report is made. Lock-free: the audio thread
    // marks, a host or the timer thread reports, since a host's callback may lock or
    // allocate.
    void markForReport(int32_t index);
    // [any] Marks every parameter.
    void markAllForReport();
    // [host] or [timer] Reports each marked parameter once and clears its mark.
    void reportMarked();
    // [host] Starts the timer that calls onTimer (and so reports marked values) unless it
    // runs; never from the audio thread.
    void startReports();

    // Deletes every parameter of the list (nulls skipped; those made in the parameter
    // storage are destroyed in place) and frees that storage; count and storage stay.
    void deleteParameters();
    // [host] Room for count parameters of up to bytesEach bytes, made in place with
    // placement new on parameterSlot, for a plug-in that makes many: hosts create an
    // instance for every scan. Appended ones go with deleteParameters; one the list refuses
    // is the caller's to destroy (its slot stays taken). False when storage exists already,
    // for nothing to reserve or when the allocation fails.
    bool reserveParameterStorage(uint32_t count, size_t bytesEach);
    // [host] The next slot of the reserved storage, or null when none is left or a slot is
    // smaller than bytes.
    void* parameterSlot(size_t bytes);
    // Deletes every program of the list (nulls skipped) and frees the program block; count
    // and storage stay.
    void deletePrograms();
    // [host] count programs (named "default") in one allocation, for a plug-in that lists
    // many: hosts create an instance for every scan. The caller names and appends them; the
    // block stays this instance's and goes with deletePrograms, appended or not. Null when a
    // block exists already, for count 0 or when the allocation fails.
    W6_Program* makeProgramBlock(uint32_t count);

    W6_Plugin_Timer* timer;
    int32_t timerInterval;
    W6_Program* programBlock;
    uint32_t programBlockCount;
    uint8_t* parameterStorage;
    size_t parameterSlotBytes;
    uint32_t parameterSlots;
    uint32_t parameterSlotsUsed;
    std::atomic<uint64_t> reportBits[W6_REPORT_WORDS];

private:
    // [audio] Bit k set: entry start + k may differ from its notified value (every lane of
    // the group, whether or not a parameter is behind it).
    uint32_t changedLanes(int32_t start) const;
    // [audio] Hands on the changed entries among the set lanes, lowest first.
    void deliverChanges(int32_t start, uint32_t lanes);
    bool inProgramBlock(const W6_Program* program) const;
    bool inParameterStorage(const W6_Parameter* parameter) const;
};
