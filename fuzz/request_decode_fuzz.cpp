// decodeRequest on any body: no exception escapes, and text after a closed first value is never
// read, so appending bytes to an accepted body changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/request.h"

namespace {

bool same(const zarmo::Request& a, const zarmo::Request& b) {
  return a.providerName == b.providerName && a.baseURL == b.baseURL && a.model == b.model &&
         a.key == b.key && a.reasoning == b.reasoning && a.chatGPT == b.chatGPT &&
         a.ccSwitch == b.ccSwitch && a.configure == b.configure;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  zarmo::Result<zarmo::Request> decoded = zarmo::decodeRequest(body);
  if (!decoded) {
    if (decoded.error().message.empty()) __builtin_trap();
    return 0;
  }
  // An object or array has ended at its closing bracket; a number or word at the very end has not.
  std::size_t last = body.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || (body[last] != '}' && body[last] != ']')) return 0;
  zarmo::Result<zarmo::Request> extended = zarmo::decodeRequest(body + "1{\"key\":\"x\"}");
  if (!extended || !same(*decoded, *extended)) __builtin_trap();
  return 0;
}
