// decodeSettings on any file: no exception escapes, and accepted settings, written in the form the
// state reply uses, decode to the same settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zarmo::Result<zarmo::Settings> decoded = zarmo::decodeSettings(bytes);
  if (!decoded) {
    if (decoded.error().message.empty()) __builtin_trap();
    return 0;
  }
  std::string written = zarmo::json::encodeCompact(zarmo::toJSON(*decoded));
  zarmo::Result<zarmo::Settings> back = zarmo::decodeSettings(written);
  if (!back || zarmo::json::encodeCompact(zarmo::toJSON(*back)) != written) __builtin_trap();
  return 0;
}
