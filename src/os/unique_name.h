// Candidate names for os::createUniqueFile: prefix, 16 random hexadecimal digits, suffix. Both
// platforms try a few candidates, created exclusively, before giving up.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zarmo::os {

inline constexpr int kUniqueNameAttempts = 16;

Result<std::filesystem::path> uniqueCandidate(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view suffix);

// The error after every candidate was taken.
Error noUniqueName(const std::filesystem::path& folder, std::string_view prefix,
                   std::string_view suffix);

}  // namespace zarmo::os
