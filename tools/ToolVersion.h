// The project's version, as both tools print it for --version.
#pragma once

namespace w6tools {

inline const char* toolVersion() {
    return W6_TOOLS_VERSION;
}

}   // namespace w6tools
