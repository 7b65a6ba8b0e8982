// An address as it may be shown: chosen by allow-list, not by looking for secrets. User info goes,
// every query and fragment value is hidden whatever its name, and a path segment is kept only when
// it reads as a plain word ("v1", "openai", "compatible-mode"); any other segment (a key written
// into the path, an ID) is hidden.
#pragma once

#include <string>
#include <string_view>

namespace zarmo {

std::string shownURL(std::string_view url);

}  // namespace zarmo
