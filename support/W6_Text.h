// Zero-terminated byte texts: module and home paths, path cutting, ASCII classes, one-character
// edits and the number <-> text conversions behind the parameter displays.
// Every function is [any]: no lock, no allocation, no state but the module's path, taken once
// while the module is loaded; all writing happens in the caller's buffer. Unusable arguments get fixed answers instead
// of errors: "NULL" from the path helpers (a real four-letter constant, never to be written into), "0" from the
// number-to-text conversions.
#pragma once

#include <cstdint>

// Longest W6_IntToString result plus terminator: 32 binary digits (a sign and 10 decimal digits
// is shorter).
constexpr uint32_t W6_INT_TEXT_SIZE = 33;
// Widths above this make W6_IntToString answer "0" without writing.
constexpr uint32_t W6_INT_WIDTH_MAX = 33;
// W6_AppendHex writes at most this many digits after its prefix.
constexpr uint32_t W6_HEX_DIGITS_MAX = 16;

// [any] The one bounded copy: at most limit characters of src and always a terminator, so dst
// must hold limit + 1 bytes. A null src gives the empty text; a null dst writes nothing.
char* W6_CopyText(char* dst, const char* src, uint32_t limit);

// [any] size is the whole buffer in bytes, terminator included. A result that does not fit gives
// the empty text (callers read that as "not found"); size 0 or a null dst writes nothing.
// The user's home directory (HOME) followed by '/'; "/" when HOME is unset.
char* W6_GetHomePath(char* dst, uint32_t size);
// The directory of the loaded module with its trailing '/', or "./" when its path has none.
char* W6_GetBasePath(char* dst, uint32_t size);
// The full path of the loaded module: the path the host opened, made absolute against the
// working directory of the moment the module was loaded (links not resolved).
char* W6_GetBaseFile(char* dst, uint32_t size);

// Room for the module's own path, terminator included; a longer one reads as empty.
constexpr uint32_t W6_MODULE_PATH_SIZE = 4096;

// [any] prefix, then the hex digits of value least significant first (0 gives none, negatives
// 16 digits). dst must hold the prefix, W6_HEX_DIGITS_MAX digits and the terminator.
void W6_AppendHex(char* dst, const char* prefix, int32_t value);

// [any] Path cutting, by the last occurrence; '/' takes precedence over '\'. The extension is
// the part after the last '.' of the last path component.
const char* W6_GetFileExt(const char* text);    // the extension, or "NULL" without one
const char* W6_StripFileExt(char* text);        // cuts the extension and its '.': text, or "NULL"
char* W6_StripFileName(char* text);             // keeps the directory and its separator; text or nullptr
const char* W6_GetFileName(const char* text);   // after the last separator, or "NULL"

// [any] ASCII classes of a 32-bit code: 1 or 0. Negative codes fall outside every class.
int32_t W6_IsAlpha(int32_t c);
int32_t W6_IsDigit(int32_t c);
int32_t W6_IsPrintable(int32_t c);   // every code from 32 up, 127 and above included
int32_t W6_IsSpace(int32_t c);
int32_t W6_IsUpper(int32_t c);
int32_t W6_IsHexDigit(int32_t c);
int32_t W6_IsAlphaNum(int32_t c);
int32_t W6_ToLower(int32_t c);
int32_t W6_ToUpper(int32_t c);

// [any] One-character edits in place; null text gives null. A position outside the text changes
// nothing. InsertChar needs room for length + 2 bytes; pos == length appends.
char* W6_InsertChar(char* text, int32_t pos, char c);
char* W6_DeleteChar(char* text, int32_t pos);

// [any] signMode: 0 nothing before a non-negative value, 1 '+', 2 a blank; the sign counts
// against the width. Base 10 only: sign and width, a row of '9's when the digits do not fit.
// Other bases (2..36) print the bits unsigned. Null out, width above W6_INT_WIDTH_MAX or a base
// outside 2..36 give "0" and write nothing. out must hold W6_INT_TEXT_SIZE bytes.
const char* W6_IntToString(char* out, int32_t value, uint32_t width, uint32_t base, int32_t signMode);
// [any] Blanks/tabs, an optional sign, decimal digits (32-bit wrap-around); null gives 0.
int32_t W6_StringToInt(const char* text);
// [any] Exactly width characters where the value allows, digits truncated not rounded, a row of
// '9's when the integer part does not fit. Null out gives "0". out must hold width + 1 bytes.
const char* W6_FloatToString(char* out, double value, int32_t width, int32_t signMode);
// [any] Optional '-', digits, fraction, exponent; trailing characters ignored; null gives 0.
double W6_StringToFloat(const char* text);
