// The project's version, as both tools print it for --version.
#pragma once

#include "w6_version.h"

namespace w6tools {

inline const char* toolVersion() {
    return W6_VERSION_TEXT;
}

}   // namespace w6tools
