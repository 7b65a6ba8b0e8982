// A depth bound for TOML text read from disk. toml++ recurses once per level of a document's tree
// while it builds, tracks and frees it, so a config.toml whose headers or dotted keys nest tens of
// thousands of levels deep overflows the stack (1 MiB on Windows threads) before the library can
// refuse it. The text is measured first, without recursion, and refused when deeper than this.
#pragma once

#include <cstddef>
#include <string_view>

namespace zarmo {

// toml++'s own limit for nested inline values (TOML_MAX_NESTED_VALUES), applied to every kind of
// nesting together.
inline constexpr std::size_t kMaxTOMLNesting = 256;

// Whether no point of the text lies deeper than `limit` levels. Each part of the current table
// header ([a.b] and [[a.b]]), each part of a dotted key (inside inline tables too) and each open
// array or inline table counts one level. One pass over the text with a bounded stack. Strings and
// comments are skipped by the same rules toml++ reads them with, so for any text the count never
// falls below the nesting toml++ builds before it stops; for malformed text it may say "too deep"
// where toml++ would report a syntax error instead.
bool tomlNestingWithin(std::string_view text, std::size_t limit = kMaxTOMLNesting);

}  // namespace zarmo
