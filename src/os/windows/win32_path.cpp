/*
 * The long form is chosen on UTF-8 text first, and the result then widened.
 */
#include "os/windows/win32_path.h"

#include "base/path.h"
#include "os/windows/wide.h"
#include "os/windows_long_path.h"

namespace zarmo::os {

std::wstring win32Path(const std::filesystem::path& path) {
  return toWide(longPathForm(pathToUTF8(path)));
}

}  // namespace zarmo::os
