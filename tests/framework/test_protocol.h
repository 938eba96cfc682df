// How the framework's test plug-in talks to the tests that host it. The plug-in reports
// each hook as a text line through the host callback (audioMasterVendorSpecific with
// index kLogMagic and the text as the pointer) and asks for its configuration the same
// way (index kConfigMagic; the host answers with a pointer to a TestConfig or 0).
#pragma once

#include <cstdint>

namespace w6test {

constexpr int32_t kLogMagic = 0x57364C47;      // "W6LG"
constexpr int32_t kConfigMagic = 0x57364346;   // "W6CF"
constexpr int32_t kNoTimer = INT32_MIN;

struct TestConfig {
    uint32_t addFlags = 0;     // W6_PLUGIN_* ORed into the defaults
    uint32_t clearFlags = 0;   // W6_PLUGIN_* removed from them
    int32_t tailSize = 0;
    int32_t extraParameters = 0;        // plain parameters appended after the standard five
    int32_t timerInterval = kNoTimer;   // timer started at open
    int32_t midiPerBlock = 0;           // sendMidi calls in each block
    int32_t midiPerParameterChange = 0;
    int32_t reportParameter = -1;   // updateHostParameter(index, reportValue) on program change
    float reportValue = 0.0f;
    int32_t readTime = 0;   // updateTimeInfo in each block, logged
    int32_t quiet = 0;      // no log lines for parameter changes and blocks
    int32_t editorWidth = 256;
    int32_t editorHeight = 256;
};

}   // namespace w6test
