// `--set PARAMETER=VALUE` of w6host render: PARAMETER by index or by name, VALUE in the
// parameter's own units as `w6host info` shows them, or normalised 0..1 with the suffix 'n'
// ("0.25n").
#pragma once

#include <string>

#include "host/VstHost.h"

namespace w6tools {

struct ParameterSetting {
    std::string text;        // as given, for messages
    std::string parameter;   // index or name
    double number = 0.0;
    bool normalised = false;
};

// Parses one --set argument (split at the last '='); false with a message.
bool parseParameterSetting(const std::string& text, ParameterSetting& setting, std::string& error);

// The full name of parameter index: effGetParameterProperties' label when the module
// answers it, else effGetParamName.
std::string fullParameterName(vsthost::Host& host, int32_t index);

// Finds the parameter and the normalised value that shows the requested one: the module's
// effString2Parameter when it answers, else a search over the values its display shows
// (displays grow or fall with the value). Leaves the parameter set to it. False with a
// message naming the setting.
bool resolveParameterSetting(vsthost::Host& host, const ParameterSetting& setting, int32_t& index, float& value,
                             std::string& error);

}   // namespace w6tools
