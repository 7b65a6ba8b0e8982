/*
 * Cleans paths purely as text, without touching the file system, so symbolic links are not
 * considered. The path is split into a volume, an optional root separator and a stack of parts,
 * then joined again.
 */
#include "os/path_clean.h"

#include <vector>

#include "os/os.h"

namespace zarmo::os {
namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string cleanPathWithRule(std::string_view input, bool windowsRule) {
  const char separator = windowsRule ? '\\' : '/';
  std::string path(input);
  if (windowsRule) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }

  // The part that ".." never climbs above: a drive ("C:") or a UNC share ("\\server\share").
  std::string volume;
  std::size_t pos = 0;
  if (windowsRule) {
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
      volume = path.substr(0, 2);
      pos = 2;
    } else if (path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
      std::size_t server = path.find('\\', 2);
      std::size_t share = server == std::string::npos ? std::string::npos : path.find('\\', server + 1);
      // A share must follow the server; when nothing follows the share, its end is npos and the
      // whole path becomes the volume.
      if (server != std::string::npos && server + 1 < path.size() && path[server + 1] != '\\') {
        volume = path.substr(0, share);
        pos = volume.size();
      }
    }
  }
  bool rooted = pos < path.size() && path[pos] == separator;

  // These views point into `path`, which must stay unchanged until the join below.
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(path).substr(pos);
  while (!rest.empty()) {
    std::size_t end = rest.find(separator);
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled, so "../../a" stays whole. Under a root the surplus is
      // dropped: "C:\a\..\..\b" becomes "C:\b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out = volume;
  if (rooted) out += separator;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  // "a/.." and empty input leave nothing, which is written as ".".
  if (out.empty()) out.push_back('.');
  return out;
}

std::string cleanPath(std::string_view path) {
  return cleanPathWithRule(path, platformName() == "windows");
}

}  // namespace zarmo::os
