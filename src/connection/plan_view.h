// What the plan shows of a config.toml, chosen by allow-list: the document in the program's
// written form with the value of every key not known to be harmless replaced by a mark, whatever
// its type (strings, numbers, arrays, arrays of tables; tables, inline ones too, show their keys
// and hide their values the same way). Shown as they are: the
// model and effort keys at the top and in profiles, and a provider's name, wire_api, env_key and
// retry settings; a provider's base_url through shownURL. Comments are never shown, only counted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/toml.h"

namespace zarmo {

inline constexpr std::string_view kHiddenValue = "（已隐藏）";
// A hidden value that differs from the one at the same place in the current file.
inline constexpr std::string_view kHiddenChangedValue = "（已隐藏，已更改）";

// The view of `document`. Given the current file's document as `current`, a hidden value that
// differs from the one there is marked as changed, so the diff of two views still shows every
// change; with no current document each hidden value gets the plain mark.
Result<std::string> planView(const toml::table& document, const toml::table* current = nullptr);

// How many comments of `before` do not appear in `after` (each counted once per occurrence).
std::size_t removedComments(std::string_view before, std::string_view after);

}  // namespace zarmo
