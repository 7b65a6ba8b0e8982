// Which proxy the program's HTTP client takes for a URL, told in words for the user. A proxy's user
// name, password and secret query values never appear in it (redactURL).
#pragma once

#include <string>

#include "base/error.h"

namespace zarmo::os {

// The proxy variables decide when any of them is set (as both clients read them); otherwise the
// system's own settings do (Windows: WinHTTP's settings for the current user, which the client
// follows; POSIX: none, so the connection is direct).
Result<std::string> proxyFor(const std::string& url);

namespace detail {
// The system's proxy settings, each platform its own; called when no proxy variable is set.
Result<std::string> systemProxySetting();
}  // namespace detail

}  // namespace zarmo::os
