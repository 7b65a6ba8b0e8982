/*
 * Puts the "\\?\" prefix on long drive and UNC paths and returns all others unchanged.
 */
#include "os/windows_long_path.h"

#include "os/path_clean.h"

namespace zarmo::os {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// UTF-16 units of UTF-8 text: one per sequence, two for a four-byte one.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes add nothing: "é" (C3 A9) counts 1, a four-byte emoji (F0 first) counts 2.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

}  // namespace

std::string longPathForm(std::string_view path) {
  if (utf16Length(path) < kLongPathFrom) return std::string(path);
  // Must precede the UNC test, which would also match "\\?\C:\x" and prefix it again.
  const bool device = path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
                      (path[2] == '?' || path[2] == '.') && isSeparator(path[3]);
  if (device) return std::string(path);
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && isSeparator(path[2]);
  // Windows does not normalise a path with this prefix, so it is cleaned beforehand.
  if (drive) return "\\\\?\\" + cleanPathWithRule(path, true);
  const bool unc = path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) &&
                   !isSeparator(path[2]);
  // "\\server\share" becomes "\\?\UNC\server\share"; substr drops the two leading separators.
  if (unc) return "\\\\?\\UNC\\" + cleanPathWithRule(path, true).substr(2);
  return std::string(path);
}

}  // namespace zarmo::os
