// normalizeURL on any text: no crash, and an accepted URL comes back unchanged when normalised
// again, never ends with "/" and keeps to plain URL characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/request_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view typed(reinterpret_cast<const char*>(data), size);
  zarmo::Result<std::string> first = zarmo::normalizeURL(typed);
  if (!first) return 0;
  zarmo::Result<std::string> second = zarmo::normalizeURL(*first);
  if (!second || *second != *first) __builtin_trap();
  if (first->ends_with('/')) __builtin_trap();
  for (char c : *first) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) __builtin_trap();
  }
  return 0;
}
