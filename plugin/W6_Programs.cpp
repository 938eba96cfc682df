#include "plugin/W6_Programs.h"

#include <bit>

void W6_Programs::post(W6_StateRequest& request) {
    if (!instance.running()) {
        W6_LibraryCalls calls(lock);
        apply(request);
        return;
    }
    requests.post();
    hot.attention.fetch_or(W6_ATTENTION_REQUEST, std::memory_order_release);
    plugin.startReports();
}

void W6_Programs::showValues(W6_StateRequest& request) {
    int32_t count = plugin.parameterCount();
    for (int32_t i = 0; i < count; ++i) {
        if (!request.gives(i)) continue;
        plugin.parameterValues[i].store(request.values[i], std::memory_order_relaxed);
        request.seen[i] = std::bit_cast<uint32_t>(request.values[i]);
    }
    plugin.markParametersWritten();
}

void W6_Programs::applyUntaken() {
    // The timer (started with the request) reports it.
    if (W6_StateRequest* request = requests.take()) {
        W6_LibraryCalls calls(lock);
        apply(*request);
    }
}

// select_program runs under the library lock since some synths share program data between
// instances. Taken by another instance's set-up (never long), the request waits.
void W6_Programs::applyBlock() {
    // Cleared before the slot is looked at: a request posted meanwhile sets it again.
    if ((hot.attention.load(std::memory_order_relaxed) & W6_ATTENTION_REQUEST) != 0)
        hot.attention.fetch_and(~W6_ATTENTION_REQUEST, std::memory_order_acq_rel);
    if (!requests.waiting()) return;
    if (!lock.tryLock()) {
        requests.hold();
        return;
    }
    if (W6_StateRequest* request = requests.take()) apply(*request);
    const int32_t program = requests.takeHeldProgram();
    if (program >= 0) selectHeld(program);
    lock.unlock();
}

void W6_Programs::apply(const W6_StateRequest& request) {
    selectEntry(request.program);
    publish(&request);
}

// select_program of a table entry (none past the table), and the values it wrote kept in
// their ports' bounds.
void W6_Programs::selectEntry(int32_t tableIndex) {
    if (tableIndex >= 0) synth.selectProgram(static_cast<uint32_t>(tableIndex));
    controls.clampAll(controlValues, synth.numControlInputs());
}

// The values the synth ends up with become the host's, marked for one report each: the
// host's own later writes first, then the request's values, then what the program set.
void W6_Programs::publish(const W6_StateRequest* request) {
    int32_t count = plugin.parameterCount();
    for (int32_t i = 0; i < count; ++i) {
        W6_Parameter* parameter = plugin.param(i);
        if (parameter == nullptr) continue;
        float now = plugin.parameterValues[i].load(std::memory_order_relaxed);
        float x;
        bool deliver = true;
        if (request != nullptr && std::bit_cast<uint32_t>(now) != request->seen[i])
            x = now;
        else if (request != nullptr && request->hasValues && request->gives(i))
            x = request->values[i];
        else if (request == nullptr || request->program >= 0)
            x = W6_HostValue(parameter, controlValues[i]), deliver = false;
        else {
            editor.noteValue(i, now);
            continue;
        }
        // The GUI knows what the program set; values from the host it is sent.
        if (deliver) {
            plugin.onParameterChange(i, parameter->fromNormalised(x));
            editor.noteFromHost(i);
        } else {
            editor.noteValue(i, x);
        }
        plugin.parameterValues[i].store(x, std::memory_order_relaxed);
        plugin.notifiedValues[i].store(x, std::memory_order_relaxed);
        plugin.markForReport(i);
    }
    editor.noteProgram(request != nullptr && request->program >= 0
                           ? request->program
                           : plugin.currentProgram.load(std::memory_order_relaxed));
    editor.noteSelection();
}

void W6_Programs::selectNow(int32_t tableIndex) {
    if (tableIndex < 0 || static_cast<uint32_t>(tableIndex) >= synth.programCount()) return;
    if (!lock.tryLock()) {
        // Another instance of the library is being set up: the next block selects it.
        requests.holdProgram(tableIndex);
        return;
    }
    selectHeld(tableIndex);
    lock.unlock();
}

// [audio] Under the library lock.
void W6_Programs::selectHeld(int32_t tableIndex) {
    selectEntry(tableIndex);
    // A host's request set the current program when it was made (a newer one may have
    // come since); the synth's own program change sets it here.
    plugin.currentProgram.store(tableIndex, std::memory_order_relaxed);
    publish(nullptr);
}
