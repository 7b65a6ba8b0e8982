// Test pins for the CC Switch installer, linked into zarmo-codex-installer-pinned in place of the
// build's own: the installers come from http://ccswitch.test/ (under test, the HTTP proxy is the
// test's download server) and must hash to the files in tests/wine/pinned/.
#include "integration/ccswitch.h"

namespace zarmo {

CCSwitchSource ccSwitchBuildSource() {
  return {.downloadBase = "http://ccswitch.test/v4.0.50/",
          .sha256X64 = ZARMO_PINNED_SHA256_X64,
          .sha256Arm64 = ZARMO_PINNED_SHA256_ARM64};
}

}  // namespace zarmo
