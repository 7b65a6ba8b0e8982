/*
 * Judges a host by its spelling alone, with no name lookup.
 */
#include "base/loopback.h"

#include "base/text.h"

namespace zarmo {
namespace {

// One to three decimal digits worth at most 255.
bool isOctet(std::string_view part) {
  // Three digits at most keep value within 999, so the int cannot overflow.
  if (part.empty() || part.size() > 3) return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "::1" || equalFoldASCII(host, "localhost")) return true;
  if (!host.starts_with("127.")) return false;
  std::size_t parts = 0;
  while (true) {
    std::size_t dot = host.find('.');
    // Without a further dot, npos makes substr take the whole rest; "127.0.0." fails here on its
    // empty last part.
    if (!isOctet(host.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 4;
    host.remove_prefix(dot + 1);
  }
}

}  // namespace zarmo
