// Small text helpers shared by every module. All text is UTF-8.
#pragma once

#include <optional>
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

// A URL (or a bare "host:port") without the user name and password of its authority, for showing
// a proxy or service address to the user.
std::string withoutUserInfo(std::string_view url);

// Replaces every occurrence of `from` (when not empty), left to right, none inside a replacement.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

// What of a secret (an API key) may be shown: its first three and last four characters. Nothing
// of one shorter than twelve bytes, as those seven would be most of it, nor of one beyond ASCII,
// whose characters could be cut in half.
struct SecretEnds {
  std::string_view head;
  std::string_view tail;
};
std::optional<SecretEnds> showableEnds(std::string_view secret);

// The value of the four hexadecimal digits (either case) that start the text; false when the text
// does not start with four.
bool parseHex4(std::string_view text, unsigned& value);

}  // namespace zarmo
