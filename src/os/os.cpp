#include <cstdio>

#include "os/os.h"

namespace zarmo::os {

std::string exitStatusText(std::uint32_t code) {
  if (code >= 65536) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return "exit status 0x" + std::string(hex);
  }
  return "exit status " + std::to_string(code);
}

}  // namespace zarmo::os
