/*
 * Builds and tears down the base state of a plug-in instance and supplies the defaults behind its
 * virtual operations. Most of those defaults do nothing or return null, zero or false, so a
 * derived class overrides just what it needs; the exception that does work is the conversion of a
 * normalised value before onParameterChange. Instance memory is zeroed and noted before any
 * constructor runs. The two lists hold pointers, and lookups check the index first and answer null
 * outside the range.
 */
#include "framework/W6_Plugin_Base.h"

#include <cstdlib>
#include <cstring>

#include "framework/W6_Parameter.h"
#include "framework/W6_Program.h"
#include "support/W6_Text.h"
#include "support/W6_ZeroFill.h"

// The mask of size - 1 suits a power of two: 512 entries give 511, so position 512 masked becomes
// 0. A failed allocation leaves size and mask at 0 with null data, and nothing else reports it.
void W6_Queue::create(int32_t entries) {
    data = static_cast<int32_t*>(std::calloc(static_cast<size_t>(entries), sizeof(int32_t)));
    size = data != nullptr ? entries : 0;
    mask = size > 0 ? size - 1 : 0;
    readPosition.store(0, std::memory_order_relaxed);
    writePosition.store(0, std::memory_order_relaxed);
}

// Can be repeated, since freeing null does nothing; the two positions keep their values.
void W6_Queue::release() {
    std::free(data);
    data = nullptr;
    size = 0;
    mask = 0;
}

W6_Plugin_Base::W6_Plugin_Base()
    : attention(&ownAttention),
      effectName("test plugin"),
      vendorName("orvel.dunmarch"),
      productName("w6 example plugin"),
      vendorVersion(0),
      uniqueId(0x57360000),
      latency(0),
      tailSize(0),
      flags(0),
      numInputs(0),
      numOutputs(0),
      editorRect{0, 0, 256, 256},
      firstResumeDone(false),
      parameters(static_cast<int32_t>(sizeof(W6_Parameter*))),
      programs(static_cast<int32_t>(sizeof(W6_Program*))),
      parameterValues{},
      notifiedValues{},
      mirrorValues{},
      queueA{},
      queueB{} {
    parameters.reset();
    programs.reset();
    queueA.create(W6_QUEUE_SIZE);
    queueB.create(W6_QUEUE_SIZE);
}

// Destructors run from the most derived class down, so W6_Plugin has already deleted the listed
// objects. The entries are stale pointers by now and must not be followed here.
W6_Plugin_Base::~W6_Plugin_Base() {
    queueB.release();
    queueA.release();
    programs.destroy();
    parameters.destroy();
}

// Being noexcept, a null result makes the new expression skip the constructor and yield null, so
// callers must test it.
void* W6_Plugin_Base::operator new(std::size_t size) noexcept {
    void* memory = std::calloc(1, size);
    // For the constructors that rely on these zeros (W6_ASSERT_ZERO_FILLED).
    if (memory != nullptr) W6_NoteZeroFilled(memory, size);
    return memory;
}

void* W6_Plugin_Base::operator new(std::size_t size, std::align_val_t alignment) noexcept {
    void* memory = nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    // posix_memalign refuses alignments below the size of a pointer, so smaller ones are raised to
    // it. It does not clear the memory, hence the memset before the block is noted.
    if (posix_memalign(&memory, align > sizeof(void*) ? align : sizeof(void*), size) != 0) return nullptr;
    std::memset(memory, 0, size);
    W6_NoteZeroFilled(memory, size);
    return memory;
}

void W6_Plugin_Base::operator delete(void* memory) noexcept {
    // Forgotten before it is freed: afterwards another thread could be given the same address and
    // note it for a new instance.
    W6_ForgetZeroFilled(memory);
    std::free(memory);
}

void W6_Plugin_Base::operator delete(void* memory, std::align_val_t) noexcept {
    W6_ForgetZeroFilled(memory);
    std::free(memory);
}

AEffect* W6_Plugin_Base::formatEntry(audioMasterCallback) {
    return nullptr;
}
void W6_Plugin_Base::probeHost() {}
void W6_Plugin_Base::updateTimeInfo() {}
void W6_Plugin_Base::sendMidi(int32_t, int32_t, int32_t, int32_t) {}
void W6_Plugin_Base::updateHostParameter(int32_t, float) {}
void W6_Plugin_Base::resizeEditor(int32_t, int32_t) {}
void W6_Plugin_Base::dispatchParameterChanges() {}
void W6_Plugin_Base::updateMirrorValues() {}
void W6_Plugin_Base::initParameterValues() {}
void W6_Plugin_Base::markAllParametersChanged() {}
void W6_Plugin_Base::onCreate() {}
void W6_Plugin_Base::onDestroy() {}
void W6_Plugin_Base::onStateChange(int32_t) {}
void W6_Plugin_Base::onParameterChange(int32_t, float) {}
// An index with no parameter behind it passes its normalised value on unconverted.
void W6_Plugin_Base::onNormalisedChange(int32_t index, float normalised) {
    W6_Parameter* parameter = param(index);
    onParameterChange(index, parameter != nullptr ? parameter->fromNormalised(normalised) : normalised);
}
void W6_Plugin_Base::onMidiEvent(int32_t, int32_t, int32_t, int32_t) {}
void W6_Plugin_Base::onProgramChange(int32_t) {}
void W6_Plugin_Base::onProcessBlock(float**, float**, int32_t) {}
bool W6_Plugin_Base::onEditorOpen(void*) {
    return false;
}
void W6_Plugin_Base::onEditorClose() {}
void W6_Plugin_Base::onEditorIdle() {}
void W6_Plugin_Base::reservedHook1() {}
void W6_Plugin_Base::reservedHook2() {}
int32_t W6_Plugin_Base::reservedHook3() {
    return 0;
}
int32_t W6_Plugin_Base::reservedHook4() {
    return 0;
}
void W6_Plugin_Base::reservedHook5() {}

bool W6_Plugin_Base::appendParameter(W6_Parameter* parameter) {
    // The value arrays have W6_MAX_PARAMETERS entries; a parameter beyond them would have none.
    if (parameter == nullptr || parameters.getCount() >= static_cast<uint32_t>(W6_MAX_PARAMETERS)) {
        return false;
    }
    // Kept so that a failed append leaves the parameter as it came.
    const int32_t previousIndex = parameter->getIndex();
    // The count before appending is the new index: with 3 parameters listed, the next becomes 3.
    // That keeps it in step with the value arrays.
    parameter->setIndex(static_cast<int32_t>(parameters.getCount()));
    if (!parameters.append(&parameter)) {
        parameter->setIndex(previousIndex);
        return false;
    }
    return true;
}

// Append a program once only, because W6_Plugin::deletePrograms deletes each listed entry that
// lies outside the program block.
bool W6_Plugin_Base::appendProgram(W6_Program* program) {
    if (program == nullptr) return false;
    return programs.append(&program);
}

W6_Parameter* W6_Plugin_Base::param(int32_t index) const {
    if (!validParameter(index)) return nullptr;
    return parameters.pointerAt<W6_Parameter>(static_cast<uint32_t>(index));
}

W6_Program* W6_Plugin_Base::program(int32_t index) const {
    if (!validProgram(index)) return nullptr;
    return programs.pointerAt<W6_Program>(static_cast<uint32_t>(index));
}

int32_t W6_Plugin_Base::programCount() const {
    const uint32_t count = programs.getCount();
    // Clamped so that a huge unsigned count cannot turn into a negative number.
    return count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
}

const char* W6_Plugin_Base::programName(int32_t index) const {
    const W6_Program* entry = program(index);
    return entry != nullptr ? entry->name : nullptr;
}

bool W6_Plugin_Base::copyProgramName(int32_t index, char* text, uint32_t limit) const {
    // Asks through the virtual programName, so a plug-in that overrides it with its own table is
    // served here too. On false, text is left untouched.
    const char* name = programName(index);
    if (name == nullptr) return false;
    W6_CopyText(text, name, limit);
    return true;
}
