// Small text helpers shared by every module. All text is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zarmo {

// Removes white space as Unicode defines it (White_Space property) from both ends.
std::string trimSpace(std::string_view text);

// Lower-case hexadecimal, high four bits first.
std::string hexLower(std::string_view bytes);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string toValidUTF8(std::string_view text);

// Whether toValidUTF8 would leave the text as it is; builds nothing.
bool isValidUTF8(std::string_view text);

// The letter in lower case when it is an ASCII capital; any other byte as it is.
inline char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b);

// Valid text cut at a character boundary at or below `limit` bytes, with "…" after it when cut.
std::string cutUTF8(std::string text, std::size_t limit);

// The value of the four hexadecimal digits (either case) that start the text; false when the text
// does not start with four.
bool parseHex4(std::string_view text, unsigned& value);

}  // namespace zarmo
