// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The text in double quotes with special characters escaped, as the "%q"
// placeholder of the system's messages shows it: printable Unicode stays,
// quotes and backslashes are escaped, control and non-printing characters
// become \n, \t, \xNN, \uNNNN or \UNNNNNNNN, and bytes that are not valid
// UTF-8 become \xNN.
std::string Quote(std::string_view s);

// ASCII-only case mapping and trimming of ASCII white space.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// True for the Unicode White_Space characters: tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. TrimSpace trims exactly these.
bool IsSpace(int32_t code);

// Letters, marks, numbers, punctuation, symbols and space separators (Unicode
// 15 general categories); format characters (Cf) are never graphic.
bool IsGraphic(int32_t code);

// Decodes one UTF-8 sequence at the start of s: the code point and its
// length, or code point -1 and length 1 for an invalid byte.
struct Rune {
  int32_t code;
  size_t size;
};
Rune DecodeRune(std::string_view s);

}  // namespace util
