// effSetChunk with arbitrary bytes, on instances with 0, 1, 10 and 256 parameters, open or
// playing. Once the module takes a chunk, the state it then gives out must be taken back
// unchanged (either format goes in, the current one comes out); a chunk it refuses must
// change nothing; whatever values it restores, the synth reads control values inside its
// ports' bounds at the next block.
//
// Input: one byte that picks the synth and the state, one for the chunk index, then the
// chunk itself (exactly that many bytes, in a buffer of exactly that size).
#include "W6_FuzzHost.h"

namespace {

using namespace w6fuzz;

const int synths[] = {W6FX_MAP, W6FX_WIDE, W6FX_SILENT, kNoConfiguration, W6FX_MANY};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Modules& modules = Modules::get();
    const uint8_t pick = data[0];
    const int copy = synths[(pick & 0x7F) % std::size(synths)];
    const bool playing = (pick & 0x80) != 0;
    const int32_t index = static_cast<int32_t>(data[1] % 4) - 1;   // -1..2: 0 and 1 are valid
    vsthost::Host& host = modules.host(copy);
    AEffect* effect = modules.instantiate(copy);
    host.open();
    if (playing) {
        host.resume();
        Audio first(64);
        first.run(effect);
    }

    const std::vector<uint8_t> before = host.getChunk(0);
    if (before.size() < 8 || before[4] != 2) finding("effGetChunk gave no chunk of the current format");
    Block chunk(size - 2);
    memcpy(chunk.get(), data + 2, size - 2);
    const VstIntPtr answer =
        host.dispatch(effSetChunk, index, static_cast<VstIntPtr>(size - 2), size > 2 ? chunk.get() : nullptr);
    const std::vector<uint8_t> after = host.getChunk(0);
    if (answer == 0) {
        if (after != before) finding("a refused chunk changed the state");
    } else if (answer == 1) {
        if (host.setChunk(after) != 1) finding("the module refused the state it gave out");
        if (host.getChunk(0) != after) finding("the state given out does not come back as it was");
    } else {
        finding("effSetChunk answered neither 0 nor 1");
    }

    if (!playing) host.resume();
    Audio block(128);
    block.run(effect);
    block.checkFinite();
    modules.checkLog(false);
    host.close();
    host.clearCalls();
    modules.checkLog(true);
    return 0;
}
