// The measure every redaction test applies: the longest piece of a secret that a text still holds,
// in any letter case. A redacted text may show a secret's first three and last four characters,
// so a piece of eight bytes or more is a leak.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarmo::test {

inline std::string lowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first piece of eight bytes of `secret` that `text` holds; empty when there is none.
inline std::string leakedPiece(std::string_view text, std::string_view secret) {
  constexpr std::size_t kPiece = 8;
  const std::string haystack = lowerCased(text);
  const std::string needle = lowerCased(secret);
  for (std::size_t i = 0; i + kPiece <= needle.size(); ++i) {
    if (haystack.find(needle.substr(i, kPiece)) != std::string::npos) return needle.substr(i, kPiece);
  }
  return {};
}

}  // namespace zarmo::test
