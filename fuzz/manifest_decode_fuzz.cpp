// decodeSnapshot on any manifest: no exception escapes, and an accepted manifest, written back in
// the file form, decodes to the same record and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zarmo::Result<zarmo::Snapshot> decoded = zarmo::decodeSnapshot(text);
  if (!decoded) {
    if (decoded.error().message.empty()) __builtin_trap();
    return 0;
  }
  std::string written = zarmo::encodeSnapshot(*decoded);
  zarmo::Result<zarmo::Snapshot> back = zarmo::decodeSnapshot(written);
  if (!back || zarmo::encodeSnapshot(*back) != written) __builtin_trap();
  return 0;
}
