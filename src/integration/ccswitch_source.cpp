// The pinned CC Switch release of this build. Kept alone in its file so that a test build of the
// program can link its own pins (a local download location and known digests) in its place.
#include "integration/ccswitch.h"

namespace zarmo {

CCSwitchSource ccSwitchBuildSource() {
  return {.downloadBase = ZARMO_CCSWITCH_DOWNLOAD_BASE,
          .sha256X64 = ZARMO_CCSWITCH_SHA256_X64,
          .sha256Arm64 = ZARMO_CCSWITCH_SHA256_ARM64};
}

}  // namespace zarmo
