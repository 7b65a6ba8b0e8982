// The "\\?\" form of long Windows paths. Win32 file functions refuse a path of MAX_PATH (260)
// UTF-16 units or more, and folder creation one of 248, unless the machine's long-path switch is
// on; the manifest's longPathAware alone does not lift the limit. In the "\\?\" form they take
// about 32767. Plain text handling, built on every platform so that it is tested natively.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarmo::os {

// From this length on (in UTF-16 units) a path gets the long form: CreateDirectoryW's limit,
// MAX_PATH less room for an 8.3 file name, is the lowest of the file functions'.
inline constexpr std::size_t kLongPathFrom = 248;

// An absolute path (UTF-8) of kLongPathFrom units or more in its long form: "C:\a\..." becomes
// "\\?\C:\a\...", "\\server\share\..." becomes "\\?\UNC\server\share\...". The long form skips
// Windows' own path cleaning, so the path is cleaned first ("/" to "\", "." and ".." resolved,
// repeated separators collapsed). Shorter paths, relative ones and those already in a "\\?\" or
// "\\.\" form pass unchanged.
std::string longPathForm(std::string_view path);

}  // namespace zarmo::os
