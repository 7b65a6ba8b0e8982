#include "app/startup.h"

#include <cstdio>

namespace zarmo {

int programMain(const std::vector<std::string>&) {
  std::fputs("zarmo-codex-installer: start-up is not built yet\n", stderr);
  return 1;
}

}  // namespace zarmo
