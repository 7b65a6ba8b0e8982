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

// The first piece of eight bytes of `secret` that `text` holds; empty when there is none. A piece
// that the text the secret was planted among (`company`) holds on its own, in any letter case, is
// that text's and no leak: an address whose host happens to read "OOOOOOOO" may show it.
inline std::string leakedPiece(std::string_view text, std::string_view secret,
                               std::string_view company = {}) {
  constexpr std::size_t kPiece = 8;
  const std::string haystack = lowerCased(text);
  const std::string needle = lowerCased(secret);
  const std::string others = lowerCased(company);
  for (std::size_t i = 0; i + kPiece <= needle.size(); ++i) {
    const std::string piece = needle.substr(i, kPiece);
    if (haystack.find(piece) != std::string::npos && others.find(piece) == std::string::npos) return piece;
  }
  return {};
}

}  // namespace zarmo::test
