// The one conversion of a path for the Win32 file functions of this layer: UTF-16, and the
// "\\?\" form when it is long (os/windows_long_path.h), so that a deep Codex home works while the
// machine's long-path switch is off.
#pragma once

#include <filesystem>
#include <string>

namespace zarmo::os {

std::wstring win32Path(const std::filesystem::path& path);

}  // namespace zarmo::os
