#include "support/W6_Text.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/W6_LateBound.h"

namespace {

// A module loaded by a relative path, and the home folder's lookup: neither at a host's scan.
namespace late {
W6_LATE_BOUND(getcwd, nullptr)
W6_LATE_BOUND(getenv, nullptr)
}   // namespace late

const char kNullText[] = "NULL";
const char kZeroText[] = "0";
const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kHexDigits[] = "0123456789abcdef";
constexpr uint32_t kBaseMin = 2;
constexpr uint32_t kBaseMax = 36;

// A constant of this module's own read-only data: dladdr on its address names the object the
// support code was linked into (the plug-in module), not the host executable.
const char kModuleAnchor[] = "w6 module anchor";

// The two real-number constants are single-precision on purpose: the display texts depend on
// one tenth lying slightly above 0.1 (0.7f shows as 0.699).
constexpr float kTen = 10.0f;
constexpr float kTenth = 0.1f;

// Copies len bytes of src and a terminator when that fits size, else leaves the empty text.
char* copyWhole(char* dst, uint32_t size, const char* src, size_t len) {
    if (dst == nullptr || size == 0) return dst;
    dst[0] = '\0';
    if (src == nullptr || len + 1 > size) return dst;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

// The module's path, absolute, as it was when the loader mapped the module: the loader keeps
// the path a host gave it, and a relative one would name another file (or none) once the
// host changes its working directory, which hosts do between loading and instantiating.
// Links are kept as they are: a copy linked into a plug-in folder reads the .cfg beside the
// link. Longer than W6_MODULE_PATH_SIZE, or unreadable, it is the empty text (no
// configuration). An absolute one is the loader's own text, kept while the module is
// loaded; only a relative one is joined into a buffer of its own (a buffer in the image
// would take its zero-filled data past the page mapped from the file: a mapping more at
// every load).
const char* gModulePath = nullptr;
char* gJoinedPath = nullptr;

void joinModulePath(const char* name) {
    if (name == nullptr || name[0] == '\0') return;
    size_t length = std::strlen(name);
    if (name[0] == '/') {
        if (length < W6_MODULE_PATH_SIZE) gModulePath = name;
        return;
    }
    while (name[0] == '.' && name[1] == '/') {
        name += 2;
        length -= 2;
    }
    auto* joined = static_cast<char*>(std::malloc(W6_MODULE_PATH_SIZE));
    if (joined == nullptr) return;
    if (late::getcwd(joined, W6_MODULE_PATH_SIZE) == nullptr) {
        std::free(joined);
        return;
    }
    size_t directory = std::strlen(joined);
    if (directory > 0 && joined[directory - 1] == '/') --directory;
    if (directory + 1 + length + 1 > W6_MODULE_PATH_SIZE) {
        std::free(joined);
        return;
    }
    joined[directory] = '/';
    std::memcpy(joined + directory + 1, name, length + 1);
    gJoinedPath = joined;
    gModulePath = joined;
}

// Runs while the loader maps the module (it cannot run later: the host's directory may have
// changed by then), before any other code of the module.
__attribute__((constructor)) void resolveModulePath() {
    Dl_info info{};
    if (dladdr(static_cast<const void*>(kModuleAnchor), &info) == 0) return;
    joinModulePath(info.dli_fname);
}

__attribute__((destructor)) void freeModulePath() {
    std::free(gJoinedPath);
}

const char* modulePath() {
    return gModulePath != nullptr ? gModulePath : "";
}

bool inRange(int32_t c, char lo, char hi) {
    // Unsigned difference: negative codes land far above every range.
    return uint32_t(c) - uint32_t(lo) <= uint32_t(hi - lo);
}

// trunc(x) as a digit. The scaled value stays within [0, 10); only a NaN falls outside, and it
// shows as 0 instead of an arbitrary byte.
int digitOf(double x) {
    return (x >= 0.0 && x < 10.0) ? static_cast<int>(x) : 0;
}

}   // namespace

char* W6_CopyText(char* dst, const char* src, uint32_t limit) {
    if (dst == nullptr) return dst;
    uint32_t i = 0;
    if (src != nullptr)
        for (; i < limit && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
    return dst;
}

char* W6_GetHomePath(char* dst, uint32_t size) {
    if (dst == nullptr || size == 0) return dst;
    const char* home = late::getenv("HOME");
    if (home == nullptr) home = "";
    const size_t len = std::strlen(home);
    dst[0] = '\0';
    if (len + 2 > size) return dst;   // HOME, '/' and the terminator
    std::memcpy(dst, home, len);
    dst[len] = '/';
    dst[len + 1] = '\0';
    return dst;
}

char* W6_GetBaseFile(char* dst, uint32_t size) {
    const char* path = modulePath();
    return copyWhole(dst, size, path, std::strlen(path));
}

char* W6_GetBasePath(char* dst, uint32_t size) {
    const char* path = modulePath();
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return copyWhole(dst, size, "./", 2);
    return copyWhole(dst, size, path, size_t(slash - path) + 1);
}

void W6_AppendHex(char* dst, const char* prefix, int32_t value) {
    if (dst == nullptr) return;
    char* out = dst;
    if (prefix != nullptr)
        while (*prefix != '\0') *out++ = *prefix++;
    // Sign-extended to 64 bits, then shifted with zero fill: negatives give 16 digits.
    uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(value));
    while (v != 0) {
        *out++ = kHexDigits[v & 15u];
        v >>= 4;
    }
    *out = '\0';
}

namespace {
// '/' wins over '\' wherever the two stand.
const char* lastSeparator(const char* text) {
    const char* sep = std::strrchr(text, '/');
    return sep != nullptr ? sep : std::strrchr(text, '\\');
}

// The last '.' of the last path component: a dot in a folder's name is no extension.
const char* extensionDot(const char* text) {
    const char* dot = std::strrchr(text, '.');
    const char* sep = lastSeparator(text);
    return dot != nullptr && (sep == nullptr || dot > sep) ? dot : nullptr;
}
}   // namespace

const char* W6_GetFileExt(const char* text) {
    if (text == nullptr) return kNullText;
    const char* dot = extensionDot(text);
    return dot != nullptr ? dot + 1 : kNullText;
}

const char* W6_StripFileExt(char* text) {
    if (text == nullptr) return kNullText;
    const char* dot = extensionDot(text);
    if (dot == nullptr) return kNullText;
    text[dot - text] = '\0';
    return text;
}

char* W6_StripFileName(char* text) {
    if (text == nullptr) return nullptr;
    const char* sep = lastSeparator(text);
    if (sep != nullptr) text[sep - text + 1] = '\0';
    return text;
}

const char* W6_GetFileName(const char* text) {
    if (text == nullptr) return kNullText;
    const char* sep = lastSeparator(text);
    return sep != nullptr ? sep + 1 : kNullText;
}

int32_t W6_IsAlpha(int32_t c) {
    return inRange(c, 'A', 'Z') || inRange(c, 'a', 'z') ? 1 : 0;
}
int32_t W6_IsDigit(int32_t c) {
    return inRange(c, '0', '9') ? 1 : 0;
}
int32_t W6_IsPrintable(int32_t c) {
    return c >= 32 ? 1 : 0;
}
int32_t W6_IsSpace(int32_t c) {
    return inRange(c, 9, 13) || c == 32 ? 1 : 0;
}
int32_t W6_IsUpper(int32_t c) {
    return inRange(c, 'A', 'Z') ? 1 : 0;
}
int32_t W6_IsHexDigit(int32_t c) {
    return inRange(c, '0', '9') || inRange(c, 'A', 'F') || inRange(c, 'a', 'f') ? 1 : 0;
}
int32_t W6_IsAlphaNum(int32_t c) {
    return W6_IsAlpha(c) || W6_IsDigit(c) ? 1 : 0;
}
int32_t W6_ToLower(int32_t c) {
    return inRange(c, 'A', 'Z') ? c + 32 : c;
}
int32_t W6_ToUpper(int32_t c) {
    return inRange(c, 'a', 'z') ? c - 32 : c;
}

char* W6_InsertChar(char* text, int32_t pos, char c) {
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text);
    if (pos < 0 || size_t(pos) > n) return text;
    std::memmove(text + pos + 1, text + pos, n - size_t(pos) + 1);
    text[pos] = c;
    return text;
}

char* W6_DeleteChar(char* text, int32_t pos) {
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text);
    if (pos < 0 || size_t(pos) >= n) return text;
    std::memmove(text + pos, text + pos + 1, n - size_t(pos));
    return text;
}

const char* W6_IntToString(char* out, int32_t value, uint32_t width, uint32_t base, int32_t signMode) {
    if (out == nullptr || width > W6_INT_WIDTH_MAX) return kZeroText;
    if (base < kBaseMin || base > kBaseMax) return kZeroText;   // past the digit table otherwise
    char* p = out;
    uint32_t magnitude = uint32_t(value);
    if (base == 10) {
        if (value < 0) {
            *p++ = '-';
            magnitude = 0u - uint32_t(value);
            --width;
        } else if (signMode == 1 || signMode == 2) {
            *p++ = signMode == 1 ? '+' : ' ';
            --width;
        }
        // A width below the sign it pays for wraps around and so never cuts the digits.
        uint32_t digits = 1;
        for (uint32_t rest = magnitude / 10; rest != 0; rest /= 10) ++digits;
        if (digits > width) {
            for (uint32_t i = 0; i < width; ++i) *p++ = '9';
            *p = '\0';
            return out;
        }
    }
    char reversed[W6_INT_TEXT_SIZE];
    uint32_t count = 0;
    do {
        reversed[count++] = kDigits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    while (count > 0) *p++ = reversed[--count];
    *p = '\0';
    return out;
}

int32_t W6_StringToInt(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    } else if (*text == '+') {
        ++text;
    }
    uint32_t value = 0;   // unsigned: wraps like two's complement without undefined overflow
    for (; W6_IsDigit(*text); ++text) value = value * 10u + uint32_t(*text - '0');
    return int32_t(negative ? 0u - value : value);
}

const char* W6_FloatToString(char* out, double value, int32_t width, int32_t signMode) {
    if (out == nullptr) return kZeroText;
    const int32_t n = width;
    // The caller's buffer holds width + 1 bytes: a width with no room for even the sign
    // character gets the empty text instead of a sign written past it.
    if (n < 1) {
        out[0] = '\0';
        return out;
    }
    char* p = out;
    double x = value;
    int32_t s = 0;
    if (x < 0.0) {
        *p++ = '-';
        x = -x;
        s = 1;
    } else if (signMode == 1 || signMode == 2) {
        *p++ = signMode == 1 ? '+' : ' ';
        s = 1;
    }
    int32_t e = 0;
    if (x != 0.0) {
        while (x < 1.0) {
            x *= kTen;
            --e;
        }
        while ((x >= 10.0 && e < n) || e < 0) {
            x *= kTenth;
            ++e;
        }
    }
    if (e > n - 1 - s) {
        for (int32_t i = 0; i < n - s; ++i) *p++ = '9';
        *p = '\0';
        return out;
    }
    // Every digit is truncated from the scaled value, never rounded.
    while (e > 0) {
        const int d = digitOf(x);
        *p++ = char('0' + d);
        x = (x - d) * kTen;
        --e;
    }
    const int32_t c = int32_t(p - out);
    int d = digitOf(x);
    *p++ = char('0' + d);
    if (c + 2 < n) {
        *p++ = '.';
        x = (x - d) * kTen;
        while (int32_t(p - out) < n) {
            d = digitOf(x);
            *p++ = char('0' + d);
            x = (x - d) * kTen;
        }
    }
    *p = '\0';
    return out;
}

double W6_StringToFloat(const char* text) {
    if (text == nullptr) return 0.0;
    double sign = 1.0;
    if (*text == '-') {
        sign = -1.0;
        ++text;
    }
    double sum = 0.0;
    int64_t d = 0;
    for (; W6_IsDigit(*text); ++text) sum = sum * kTen + (*text - '0');
    if (*text == '.') {
        for (++text; W6_IsDigit(*text); ++text) {
            sum = sum * kTen + (*text - '0');
            --d;
        }
    }
    if (*text == 'E' || *text == 'e') {
        ++text;
        bool negative = false;
        if (*text == '+' || *text == '-') negative = *text++ == '-';
        // Saturated: far beyond any finite result, and d + n cannot overflow.
        constexpr int64_t kExponentCap = 1000000000;
        int64_t exponent = 0;
        for (; W6_IsDigit(*text); ++text)
            if (exponent < kExponentCap) exponent = exponent * 10 + (*text - '0');
        d += negative ? -exponent : exponent;
    }
    // Once the sum is 0 or infinite further factors change nothing, so a huge exponent ends early.
    for (; d > 0 && sum != 0.0 && std::isfinite(sum); --d) sum *= kTen;
    for (; d < 0 && sum != 0.0 && std::isfinite(sum); ++d) sum *= kTenth;
    return sign * sum;
}
