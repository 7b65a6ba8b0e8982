/*
 * Hashes one whole string with a fresh hasher, since finishHex() ends it.
 */
#include "os/sha256.h"

namespace zarmo {

std::string digest(std::string_view bytes) {
  os::SHA256 hasher;
  hasher.update(bytes);
  return hasher.finishHex();
}

}  // namespace zarmo
