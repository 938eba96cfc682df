#include "framework/W6_Plugin.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/W6_PlainMemory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The change scan reads the value arrays as plain floats, eight entries at a time and
// never past the arrays' end.
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(sizeof(std::atomic<float>) == sizeof(float));
static_assert(W6_MAX_PARAMETERS % W6_SCAN_LANES == 0);

// Host threads write parameterValues while the audio thread reads them here without the
// atomics: the answer is only a hint of which lanes to look at, and each one it names is
// re-read atomically before use, so a write landing meanwhile is delivered in this pass or
// the next. Exempt from the thread sanitizer, which would report that benign race.
__attribute__((no_sanitize("thread"))) uint32_t W6_Plugin::changedLanes(int32_t start) const {
#if defined(__SSE2__)
    const auto* values = reinterpret_cast<const float*>(parameterValues + start);
    const auto* notified = reinterpret_cast<const float*>(notifiedValues + start);
    // "Not equal or unordered": a NaN on either side always counts as changed.
    const __m128 low = _mm_cmpneq_ps(_mm_loadu_ps(values), _mm_loadu_ps(notified));
    const __m128 high = _mm_cmpneq_ps(_mm_loadu_ps(values + 4), _mm_loadu_ps(notified + 4));
    return static_cast<uint32_t>(_mm_movemask_ps(low) | (_mm_movemask_ps(high) << 4));
#else
    uint32_t bits = 0;
    for (int32_t lane = 0; lane < W6_SCAN_LANES; lane++) {
        const float value = parameterValues[start + lane].load(std::memory_order_relaxed);
        if (!(notifiedValues[start + lane].load(std::memory_order_relaxed) == value)) bits |= 1u << lane;
    }
    return bits;
#endif
}

void W6_Plugin::deliverChanges(int32_t start, uint32_t lanes) {
    // Lowest lane first, so changes are delivered in ascending index order.
    for (; lanes != 0; lanes &= lanes - 1) {
        const int32_t i = start + __builtin_ctz(lanes);
        const float value = parameterValues[i].load(std::memory_order_relaxed);
        // NaN never compares equal, so a NaN value is handed on at every block.
        if (notifiedValues[i].load(std::memory_order_relaxed) == value) continue;
        if (value != value) markParametersWritten();   // a NaN is handed on at every block
        notifiedValues[i].store(value, std::memory_order_relaxed);
        onNormalisedChange(i, value);
    }
}

W6_Plugin::W6_Plugin()
    : timer(nullptr),
      timerInterval(-1),
      programBlock(nullptr),
      programBlockCount(0),
      parameterStorage(nullptr),
      parameterSlotBytes(0),
      parameterSlots(0),
      parameterSlotsUsed(0),
      reportBits{} {}

W6_Plugin::~W6_Plugin() {
    // The timer may still be calling onTimer: it ends before anything it could touch goes.
    stopTimer();
    deleteParameters();
    deletePrograms();
}

void W6_Plugin::dispatchParameterChanges() {
    // Nothing written since the last scan: nothing to hand on. A write racing the scan sets
    // the flag again, for the next block.
    if ((attention->load(std::memory_order_relaxed) & W6_ATTENTION_PARAMETERS) == 0 ||
        (attention->fetch_and(~W6_ATTENTION_PARAMETERS, std::memory_order_acquire) & W6_ATTENTION_PARAMETERS) == 0)
        return;
    const int32_t count = parameterCount();
    // Whole groups of lanes, then the last partial one with the lanes past count masked off
    // (the arrays hold whole groups, so reading them stays inside).
    const int32_t whole = count & ~(W6_SCAN_LANES - 1);
    for (int32_t start = 0; start < whole; start += W6_SCAN_LANES) {
        const uint32_t lanes = changedLanes(start);
        if (__builtin_expect(lanes != 0, 0)) deliverChanges(start, lanes);
    }
    if (whole < count) {
        const uint32_t lanes = changedLanes(whole) & ((1u << (count - whole)) - 1u);
        if (lanes != 0) deliverChanges(whole, lanes);
    }
}

void W6_Plugin::updateMirrorValues() {
    const int32_t count = parameterCount();
    for (int32_t i = 0; i < count; i++) {
        const float value = parameterValues[i].load(std::memory_order_relaxed);
        if (mirrorValues[i].load(std::memory_order_relaxed) != value) {
            mirrorValues[i].store(value, std::memory_order_relaxed);
        }
    }
}

void W6_Plugin::initParameterValues() {
    const int32_t count = parameterCount();
    for (int32_t i = 0; i < count; i++) {
        W6_Parameter* parameter = parameters.pointerAt<W6_Parameter>(static_cast<uint32_t>(i));
        const float normalised = parameter != nullptr ? parameter->getDefault() : 0.0f;
        parameterValues[i].store(normalised, std::memory_order_relaxed);
        notifiedValues[i].store(normalised + 1.0f, std::memory_order_relaxed);
        mirrorValues[i].store(normalised + 1.0f, std::memory_order_relaxed);
    }
    markParametersWritten();
}

void W6_Plugin::markAllParametersChanged() {
    const int32_t count = parameterCount();
    for (int32_t i = 0; i < count; i++) {
        const float marker = parameterValues[i].load(std::memory_order_relaxed) + 1.0f;
        notifiedValues[i].store(marker, std::memory_order_relaxed);
        mirrorValues[i].store(marker, std::memory_order_relaxed);
    }
    markParametersWritten();
}

void W6_Plugin::onTimer() {}

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(W6_MAX_PARAMETERS % 64 == 0);

void W6_Plugin::markForReport(int32_t index) {
    if (index < 0 || index >= W6_MAX_PARAMETERS) return;
    reportBits[index / 64].fetch_or(uint64_t{1} << (index % 64), std::memory_order_release);
}

void W6_Plugin::markAllForReport() {
    const int32_t count = parameterCount();
    for (int32_t i = 0; i < count; i++) markForReport(i);
}

void W6_Plugin::reportMarked() {
    for (int32_t word = 0; word < W6_REPORT_WORDS; word++) {
        if (reportBits[word].load(std::memory_order_relaxed) == 0) continue;
        // Taken whole: a mark set meanwhile belongs to the next report, never lost or doubled.
        for (uint64_t bits = reportBits[word].exchange(0, std::memory_order_acquire); bits != 0; bits &= bits - 1) {
            const int32_t i = word * 64 + __builtin_ctzll(bits);
            if (i < parameterCount()) updateHostParameter(i, parameterValues[i].load(std::memory_order_relaxed));
        }
    }
}

void W6_Plugin::startReports() {
    startTimer(W6_REPORT_INTERVAL_MS);
}

void W6_Plugin::startTimer(int32_t milliseconds) {
    if (timer != nullptr) return;
    timer = W6_MakePlain<W6_Plugin_Timer>();
    if (timer == nullptr) return;
    timerInterval = milliseconds;
    // A timer the shared worker cannot take leaves nothing behind; a later start may try again.
    if (!timer->start(this, milliseconds)) {
        W6_FreePlain(timer);
        timer = nullptr;
    }
}

void W6_Plugin::stopBackgroundWork() {
    stopTimer();
}

void W6_Plugin::stopTimer() {
    if (timer == nullptr) return;
    timer->stop();
    W6_FreePlain(timer);
    timer = nullptr;
}

void W6_Plugin::deleteParameters() {
    const uint32_t count = parameters.getCount();
    for (uint32_t i = 0; i < count; i++) {
        W6_Parameter* parameter = parameters.pointerAt<W6_Parameter>(i);
        if (inParameterStorage(parameter)) {
            parameter->~W6_Parameter();
            continue;
        }
        delete parameter;
    }
    std::free(parameterStorage);
    parameterStorage = nullptr;
    parameterSlotBytes = 0;
    parameterSlots = 0;
    parameterSlotsUsed = 0;
}

bool W6_Plugin::reserveParameterStorage(uint32_t count, size_t bytesEach) {
    if (parameterStorage != nullptr || count == 0 || bytesEach == 0) return false;
    // Every slot starts on the malloc alignment, which suits any parameter object.
    constexpr size_t alignment = alignof(std::max_align_t);
    const size_t slotBytes = (bytesEach + alignment - 1) / alignment * alignment;
    parameterStorage = static_cast<uint8_t*>(std::malloc(slotBytes * count));
    if (parameterStorage == nullptr) return false;
    parameterSlotBytes = slotBytes;
    parameterSlots = count;
    parameterSlotsUsed = 0;
    return true;
}

void* W6_Plugin::parameterSlot(size_t bytes) {
    if (parameterStorage == nullptr || parameterSlotsUsed >= parameterSlots || bytes > parameterSlotBytes)
        return nullptr;
    return parameterStorage + parameterSlotBytes * parameterSlotsUsed++;
}

bool W6_Plugin::inParameterStorage(const W6_Parameter* parameter) const {
    if (parameterStorage == nullptr || parameter == nullptr) return false;
    const auto address = reinterpret_cast<uintptr_t>(parameter);
    const auto first = reinterpret_cast<uintptr_t>(parameterStorage);
    return address >= first && address < first + parameterSlotBytes * parameterSlots;
}

void W6_Plugin::deletePrograms() {
    // Hosts create and destroy instances by the hundred while scanning: nothing may stay behind.
    const uint32_t count = programs.getCount();
    for (uint32_t i = 0; i < count; i++) {
        W6_Program* program = programs.pointerAt<W6_Program>(i);
        // Entries of the block go with it below.
        if (inProgramBlock(program)) continue;
        delete program;
    }
    for (uint32_t i = 0; i < programBlockCount; i++) programBlock[i].~W6_Program();
    std::free(programBlock);
    programBlock = nullptr;
    programBlockCount = 0;
}

W6_Program* W6_Plugin::makeProgramBlock(uint32_t count) {
    if (programBlock != nullptr || count == 0) return nullptr;
    // In malloc's memory (see W6_PlainMemory.h); a program's constructor does not throw.
    void* memory = std::malloc(sizeof(W6_Program) * count);
    if (memory == nullptr) return nullptr;
    programBlock = static_cast<W6_Program*>(memory);
    for (uint32_t i = 0; i < count; i++) new (programBlock + i) W6_Program;
    programBlockCount = count;
    return programBlock;
}

bool W6_Plugin::inProgramBlock(const W6_Program* program) const {
    if (programBlock == nullptr || program == nullptr) return false;
    const auto address = reinterpret_cast<uintptr_t>(program);
    const auto first = reinterpret_cast<uintptr_t>(programBlock);
    return address >= first && address < first + programBlockCount * sizeof(W6_Program);
}

// The shared timer lives in W6_Thread; what a tick does belongs to the plug-in layer.
W6_Plugin_Timer::~W6_Plugin_Timer() {
    // Stop while this layer still exists, so no tick runs half-destroyed.
    stop();
}

// [timer]
void W6_Plugin_Timer::onTick(void* tickUser) {
    if (tickUser != nullptr) static_cast<W6_Plugin*>(tickUser)->onTimer();
}
