/*
 * Turns the text of one PARAMETER=VALUE setting into a parameter index and a value from 0 to 1
 * that is left set in the module. Parsing needs no module and only splits and checks the text;
 * resolving then needs a loaded host, finds the index by number or name, and works out the value.
 * A normalised number is used as it is, otherwise the module is asked to read the text itself, and
 * failing that its own display is searched by bisection. That search works by really moving the
 * parameter, so a refused setting can leave it at a probed value.
 */
#include "tools/ParameterSetting.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace w6tools {

namespace {

constexpr int kSearchSteps = 40;
// effGetParameterProperties: three floats, then the 64-byte label.
constexpr size_t kPropertiesLabelOffset = 12;
constexpr size_t kPropertiesLabelSize = 64;
constexpr size_t kPropertiesBuffer = 4096;

// The whole text must be one finite number, so "12dB" and "inf" fail. An empty text is refused
// first because strtod would stop at its end at once and pass it as 0.
bool parseNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite(value);
}

std::string trimmed(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The leading number of a display text ("440.0", " -12 dB"), or false.
bool displayNumber(const std::string& display, double& value) {
    // Unlike parseNumber, this accepts text after the number: " -12 dB" gives -12. It fails only
    // when strtod consumes nothing or the number is not finite.
    const std::string text = trimmed(display);
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && std::isfinite(value);
}

std::string numberText(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}   // namespace

bool parseParameterSetting(const std::string& text, ParameterSetting& setting, std::string& error) {
    // The general message is set up front, so each plain "return false" below reports it; success
    // clears it.
    error = "--set " + text +
            ": expected PARAMETER=VALUE (PARAMETER an index or a name; VALUE in the parameter's "
            "units, or normalised 0..1 with the suffix n, e.g. 0.25n)";
    // Splitting at the last '=' lets a parameter name contain one: "A=B=0.5" is parameter "A=B"
    // with value 0.5.
    const size_t equals = text.find_last_of('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
    setting.text = text;
    setting.parameter = trimmed(text.substr(0, equals));
    std::string value = trimmed(text.substr(equals + 1));
    setting.normalised = !value.empty() && (value.back() == 'n' || value.back() == 'N');
    // A value of just "n" becomes empty here and is then refused by parseNumber.
    if (setting.normalised) value.pop_back();
    if (setting.parameter.empty() || !parseNumber(value, setting.number)) return false;
    if (setting.normalised && !(setting.number >= 0.0 && setting.number <= 1.0)) {
        error = "--set " + text + ": a normalised value lies from 0n to 1n";
        return false;
    }
    error.clear();
    return true;
}

std::string fullParameterName(vsthost::Host& host, int32_t index) {
    // The buffer starts zeroed, so a module that answers without filling in a label yields an
    // empty name and the short name is used instead.
    std::vector<char> properties(kPropertiesBuffer, 0);
    if (host.dispatch(effGetParameterProperties, index, 0, properties.data()) != 0) {
        const char* label = properties.data() + kPropertiesLabelOffset;
        // strnlen stops at 64 bytes, since a label that fills its field has no terminating zero.
        const std::string name(label, strnlen(label, kPropertiesLabelSize));
        if (!name.empty()) return name;
    }
    return host.parameterName(index);
}

bool resolveParameterSetting(vsthost::Host& host, const ParameterSetting& setting, int32_t& index, float& value,
                             std::string& error) {
    const int32_t count = host.effect()->numParams;
    const std::string& wanted = setting.parameter;
    const std::string has = count == 0 ? "the module has no parameters"
                                       : "the module has " + std::to_string(count) + " parameter" +
                                             (count == 1 ? "" : "s") + " (0.." + std::to_string(count - 1) + ")";
    index = -1;
    // A text of digits alone is always an index, so a parameter whose name is a plain number can
    // be reached only by its index.
    if (wanted.find_first_not_of("0123456789") == std::string::npos) {
        // Nine digits at most keep atoi within the range of int.
        if (wanted.size() > 9 || std::atoi(wanted.c_str()) >= count) {
            error = "--set " + setting.text + ": " + has;
            return false;
        }
        index = std::atoi(wanted.c_str());
    } else {
        std::vector<int32_t> named;
        for (int32_t i = 0; i < count; i++) {
            // Either the full or the short name may match, without regard to case or outer blanks.
            // A parameter that matches by both is counted once.
            if (strcasecmp(trimmed(fullParameterName(host, i)).c_str(), wanted.c_str()) == 0 ||
                strcasecmp(trimmed(host.parameterName(i)).c_str(), wanted.c_str()) == 0) {
                named.push_back(i);
            }
        }
        if (named.empty()) {
            error = "--set " + setting.text + ": no parameter is named \"" + wanted + "\" (" + has +
                    "; w6host info lists them)";
            return false;
        }
        if (named.size() > 1) {
            error = "--set " + setting.text + ": " + std::to_string(named.size()) + " parameters are named \"" +
                    wanted + "\": give the index (" + std::to_string(named[0]) + ", " + std::to_string(named[1]) +
                    ", ...)";
            return false;
        }
        index = named[0];
    }
    if (setting.normalised) {
        value = static_cast<float>(setting.number);
        host.setParameter(index, value);
        return true;
    }
    // The module's own parser first.
    std::string typed = setting.text.substr(setting.text.find_last_of('=') + 1);
    typed = trimmed(typed);
    std::vector<char> text(typed.begin(), typed.end());
    text.push_back('\0');
    // The module gets a writable, zero-terminated copy of the text. A nonzero answer means it took
    // the value, which is then read back.
    if (host.dispatch(effString2Parameter, index, 0, text.data()) != 0) {
        value = host.getParameter(index);
        return true;
    }
    // Else the value whose display shows the number: displays grow or fall with the value.
    auto shown = [&host, index](float x, double& number) {
        host.setParameter(index, x);
        return displayNumber(host.parameterDisplay(index), number);
    };
    double low = 0.0;
    double high = 0.0;
    // The test stops at the first end that shows no number, so the message quotes the display of
    // that end.
    if (!shown(0.0f, low) || !shown(1.0f, high)) {
        error = "--set " + setting.text + ": parameter " + std::to_string(index) + " shows \"" +
                trimmed(host.parameterDisplay(index)) + "\", not a number: give a normalised value, e.g. " + wanted +
                "=0.5n";
        return false;
    }
    const double target = setting.number;
    const double least = std::min(low, high);
    const double most = std::max(low, high);
    // A display rounds: allow half a unit of its last digit at either end.
    const double slack = (most - least) * 1e-6 + 0.5e-3 * std::max(1.0, std::fabs(target));
    if (target < least - slack || target > most + slack) {
        const std::string label = trimmed(host.parameterLabel(index));
        error = "--set " + setting.text + ": parameter " + std::to_string(index) + " (" +
                trimmed(fullParameterName(host, index)) + ") takes " + numberText(least) + " to " + numberText(most) +
                (label.empty() ? "" : " " + label) + ", or 0n to 1n normalised";
        return false;
    }
    const bool rising = high >= low;
    float from = 0.0f;
    float to = 1.0f;
    // Each step halves the interval, and 24 halvings of 0..1 bring it to about 6e-8, below the
    // 1e-7 limit.
    for (int step = 0; step < kSearchSteps && to - from > 1e-7f; step++) {
        const float middle = from + (to - from) / 2.0f;
        double number = 0.0;
        if (!shown(middle, number)) break;
        // The comparison flips for a falling display. With 100 at 0 and 0 at 1, a target of 25
        // sees 50 at the middle, so the search goes on in the upper half.
        if ((number < target) == rising)
            from = middle;
        else
            to = middle;
    }
    // The end of the last interval whose display is nearer the target.
    double atFrom = 0.0;
    double atTo = 0.0;
    shown(from, atFrom);
    shown(to, atTo);
    value = std::fabs(atFrom - target) <= std::fabs(atTo - target) ? from : to;
    // The last probe left the parameter at the upper end, so the chosen value has to be set again.
    host.setParameter(index, value);
    return true;
}

}   // namespace w6tools
