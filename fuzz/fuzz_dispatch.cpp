// A host gone wild: a stream of dispatcher calls decoded from the input (opcode, index,
// value, opt; every pointer null or a buffer of exactly the size the opcode needs),
// interleaved with parameter writes and reads, event lists, state changes (rate changes
// between a suspend and a resume among them) and audio blocks of any length, on the module
// wrapping one of the fixture synths (or none).
#include "W6_FuzzHost.h"

namespace {

using namespace w6fuzz;

// How call() builds ptr for an opcode. Text, events and chunk buffers are sized from the decoded
// input, so their shapes carry 0 bytes. Write and none use the byte count given by shapeOf().
enum class Pointer { none, write, text, events, chunk };

struct Shape {
    Pointer pointer;
    size_t bytes;   // for write: what the module may fill, terminator included
};

// The buffer each opcode takes. Unlisted opcodes get null or a zeroed 512-byte buffer.
Shape shapeOf(int32_t opcode) {
    switch (opcode) {
    case effSetProgramName:
    case effCanDo:
    case effString2Parameter:
        return {Pointer::text, 0};
    case effGetProgramName:
    case effGetProgramNameIndexed:
        return {Pointer::write, kVstMaxProgNameLen + 1};
    case effGetParamLabel:
    case effGetParamDisplay:
    case effGetParamName:
        return {Pointer::write, kVstMaxParamStrLen + 1};
    case effGetEffectName:
        return {Pointer::write, kVstMaxEffectNameLen + 1};
    case effGetVendorString:
        return {Pointer::write, kVstMaxVendorStrLen + 1};
    case effGetProductString:
        return {Pointer::write, kVstMaxProductStrLen + 1};
    case effEditGetRect:
    case effGetChunk:
        // The opcode writes a pointer here, not characters. call() tells these shapes from text by
        // their size, which is no larger than a pointer.
        return {Pointer::write, sizeof(void*)};
    case effGetInputProperties:
    case effGetOutputProperties:
        return {Pointer::write, sizeof(VstPinProperties)};
    case effGetParameterProperties:
        return {Pointer::write, sizeof(VstParameterProperties)};
    case effProcessEvents:
        return {Pointer::events, 0};
    case effSetChunk:
        return {Pointer::chunk, 0};
    default:
        return {Pointer::none, 512};
    }
}

const char* const canDoTexts[] = {"sendVstEvents",      "sendVstMidiEvent", "receiveVstEvents", "receiveVstMidiEvent",
                                  "receiveVstTimeInfo", "bypass",           "offline"};

float rateFrom(FuzzedDataProvider& in) {
    static const float rates[] = {44100.0f, 48000.0f, 96000.0f, 22050.0f, 192000.0f, 0.0f,
                                  -1.0f,    NAN,      INFINITY, 1.0e30f,  1.0f,      0.5f};
    // The range includes one past the table: with twelve rates, picks 0 to 11 take a listed rate
    // and 12 draws a float from the input. ConsumeFloatingPoint yields finite values, so NaN and
    // infinity have to be listed.
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(rates));
    return pick < std::size(rates) ? rates[pick] : in.ConsumeFloatingPoint<float>();
}

int32_t indexFrom(FuzzedDataProvider& in) {
    // Half the draws stay near the valid range, just below zero or past the largest parameter
    // count the entry function accepts (256). The others may be any 32-bit value.
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-3, 1100) : in.ConsumeIntegral<int32_t>();
}

float valueFrom(FuzzedDataProvider& in) {
    static const float special[] = {NAN, INFINITY, -INFINITY, -0.0f, 1.0f, 0.0f, 0.5f, 2.0f, -1.0f, 1e-45f};
    // Two picks lie past the ten special values: 10 draws from 0 to 1, the normal parameter range,
    // and 11 draws any finite float.
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(special) + 1);
    if (pick < std::size(special)) return special[pick];
    return pick == std::size(special) ? in.ConsumeProbability<float>() : in.ConsumeFloatingPoint<float>();
}

// The state shared by the operations on one instance. The effect is read through the host each
// time, so it turns null once a close has gone through the dispatcher.
struct Session {
    vsthost::Host& host;
    Modules& modules;
    bool nanSynth;

    AEffect* effect() const { return host.effect(); }

    void block(FuzzedDataProvider& in) {
        // Zero and negative lengths are drawn on purpose, since a host may pass them. The other
        // branch keeps to ordinary block lengths.
        const int32_t frames = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-2, kMaxFrames)
                                                : in.ConsumeIntegralInRange<int32_t>(1, 600);
        Audio audio(frames);
        // About one block in sixteen takes the double-precision path. The finite check applies to
        // float blocks only, and not to the synth that produces NaN by design.
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            audio.runDouble(effect());
        } else {
            audio.run(effect());
            if (!nanSynth) audio.checkFinite();
        }
        modules.checkLog(false);
    }

    void events(FuzzedDataProvider& in) {
        Events list;
        list.decode(in, 300);
        // The answer must be 1 whatever the decoded list holds.
        const VstIntPtr answer = host.dispatch(effProcessEvents, 0, 0, list.list());
        if (answer != 1) finding("effProcessEvents refused a list");
    }

    // Opcode, index, value, opt and a pointer of the opcode's shape. false once closed.
    bool call(FuzzedDataProvider& in) {
        // 80 is an escape value: 0 to 79 are used as they are, while 80 is replaced by any 32-bit
        // opcode, so unknown and negative numbers are tried too.
        int32_t opcode = in.ConsumeIntegralInRange<int32_t>(0, 80);
        if (opcode == 80) opcode = in.ConsumeIntegral<int32_t>();
        const int32_t index = indexFrom(in);
        VstIntPtr value =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<VstIntPtr>(-3, 10000) : in.ConsumeIntegral<VstIntPtr>();
        float opt = opcode == effSetSampleRate ? rateFrom(in) : in.ConsumeFloatingPoint<float>();
        const Shape shape = shapeOf(opcode);
        // Drawn before the buffer is built but applied after it, so a null pointer does not change
        // how many input bytes the opcode uses up.
        const bool null = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        std::unique_ptr<Block> buffer;
        std::string text;
        Events list;
        void* ptr = nullptr;
        switch (shape.pointer) {
        case Pointer::text: {
            // The pick is drawn for every text opcode, but a listed text is used for effCanDo
            // alone. Pick 7, one past the seven texts, gives effCanDo a random string as well.
            const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(canDoTexts));
            text = pick < std::size(canDoTexts) && opcode == effCanDo ? canDoTexts[pick]
                                                                      : in.ConsumeRandomLengthString(300);
            // Exactly the text and its terminator, so there is no slack behind the string. A
            // random string may hold zeros of its own, in which case a reader sees a shorter text.
            buffer = std::make_unique<Block>(text.size() + 1);
            memcpy(buffer->get(), text.c_str(), text.size() + 1);
            ptr = buffer->get();
            break;
        }
        case Pointer::write:
            buffer = std::make_unique<Block>(shape.bytes);
            ptr = buffer->get();
            break;
        case Pointer::events:
            list.decode(in, 300);
            ptr = list.list();
            break;
        case Pointer::chunk: {
            std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1100));
            // An empty chunk is a valid case: the block has size 0 and the copy is skipped,
            // because data() of an empty vector may be null.
            buffer = std::make_unique<Block>(bytes.size());
            if (!bytes.empty()) memcpy(buffer->get(), bytes.data(), bytes.size());
            // Replaces the random value drawn above, because value is the chunk's length for this
            // opcode. It must match the buffer, or the module would be told to read past its end.
            // When the pointer is nulled below, the length stays.
            value = static_cast<VstIntPtr>(bytes.size());
            ptr = buffer->get();
            break;
        }
        case Pointer::none:
            if (in.ConsumeBool()) {
                buffer = std::make_unique<Block>(shape.bytes);
                ptr = buffer->get();
            }
            break;
        }
        if (null) ptr = nullptr;
        const VstIntPtr answer = host.dispatch(opcode, index, value, ptr, opt);
        // The dispatcher has dropped the instance by now, so no further operation may use it.
        // Returning false ends the loop in the entry function.
        if (opcode == effClose) return false;
        // What a text opcode wrote is terminated inside its buffer.
        if (shape.pointer == Pointer::write && ptr != nullptr && shape.bytes > sizeof(void*) &&
            opcode != effGetInputProperties && opcode != effGetOutputProperties &&
            opcode != effGetParameterProperties) {
            // The search covers the whole buffer, so the zero may stand in its last byte but no
            // later. Pointer-sized buffers and property records hold binary data and are left out
            // by the condition above.
            if (memchr(ptr, 0, shape.bytes) == nullptr)
                finding("unterminated text from opcode", std::to_string(opcode).c_str());
        }
        if (opcode == effGetChunk && answer > 0 && ptr != nullptr) {
            // The chunk handed out must be readable for the whole size answered.
            const uint8_t* chunk = *static_cast<uint8_t**>(ptr);
            if (chunk == nullptr) finding("effGetChunk answered a size with no data");
            volatile uint8_t sum = 0;
            // Touches each byte so that a memory checker sees a bad size. The volatile sum keeps
            // the compiler from dropping the loop.
            for (VstIntPtr i = 0; i < answer; ++i) sum = static_cast<uint8_t>(sum + chunk[i]);
        }
        return true;
    }

    // The state the module gave out must be taken back as it is.
    void chunkRoundTrip() {
        // getChunk() returns a copy, so the reference bytes stay as they were even if the module
        // reuses its own chunk memory during setChunk() or the second getChunk().
        const std::vector<uint8_t> chunk = host.getChunk(0);
        if (chunk.empty()) finding("effGetChunk gave nothing");
        if (host.setChunk(chunk) != 1) finding("the module refused its own chunk");
        if (host.getChunk(0) != chunk) finding("a chunk round trip changed the state");
    }
};

}   // namespace

// Runs one input as a session of up to 64 operations. The modules and their hosts outlive the
// call, so the log is reset at the start and the instance and recorded calls are dropped at the
// end. The configuration must be set before instantiate(), because the module may already question
// the host from its entry point.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Modules& modules = Modules::get();
    const int copy = in.ConsumeIntegralInRange<int>(0, kCopies - 1);
    vsthost::Host& host = modules.host(copy);
    configureHost(host.config, in);
    modules.resetLog();
    AEffect* effect = host.instantiate();
    if (effect == nullptr) {
        // Only a host that reports version 0 may be refused an effect. With any other version a
        // null effect is a finding.
        if (host.config.version != 0) finding("no effect:", host.error().c_str());
        modules.checkLog(true);
        return 0;
    }
    if (effect->numOutputs != 2 || effect->numInputs != 0 || effect->numParams < 0 || effect->numParams > 256 ||
        effect->numPrograms < 0 || effect->numPrograms > 65536)
        finding("implausible effect record");

    Session session{host, modules, copy == W6FX_NAN};
    bool open = true;
    // Stops at 64 operations, at the end of the input, or once call() has closed the effect. That
    // last condition keeps the effect pointer valid inside the loop.
    for (int op = 0; op < 64 && open && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange<int>(0, 12)) {
        case 0:
        case 1:
        case 2:
        case 3:
            open = session.call(in);
            break;
        case 4:
            host.setParameter(indexFrom(in), valueFrom(in));
            break;
        case 5: {
            const int32_t index = indexFrom(in);
            const float value = host.getParameter(index);
            // Indices outside 0 to numParams - 1 must read as exactly 0. With 10 parameters, both
            // -1 and 10 are stray.
            if ((index < 0 || index >= effect->numParams) && value != 0.0f) finding("stray index read a value");
            break;
        }
        case 6:
        case 7:
            session.block(in);
            break;
        case 8:
            session.events(in);
            break;
        case 9:
            host.dispatch(effMainsChanged, 0, in.ConsumeBool() ? 1 : 0);
            break;
        case 10:
            session.chunkRoundTrip();
            break;
        case 11:
            // Nothing opens the effect before the loop, so blocks may run on an instance never
            // opened, and effOpen may arrive twice or in the middle of playing.
            host.dispatch(effOpen);
            break;
        case 12:
            // A host moving the project to another rate (or naming one no synth can take):
            // the module makes a new instance at the next resume.
            host.dispatch(effMainsChanged, 0, 0);
            // Either the rate alone, or block size and rate in one call, where value carries the
            // size and opt the rate.
            if (in.ConsumeBool())
                host.dispatch(effSetSampleRate, 0, 0, nullptr, rateFrom(in));
            else
                host.dispatch(effSetBlockSizeAndSampleRate, 0, in.ConsumeIntegralInRange<int32_t>(-1, 9000), nullptr,
                              rateFrom(in));
            host.dispatch(effMainsChanged, 0, 1);
            break;
        }
    }
    // call() may have closed the effect already. Otherwise it is closed here, before the final log
    // check.
    if (host.effect() != nullptr) host.close();
    host.clearCalls();
    modules.checkLog(true);
    return 0;
}
