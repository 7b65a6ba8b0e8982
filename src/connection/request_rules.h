// The rules for a connection request: validateRequest cleans and checks the connection fields;
// normalizeURL checks a base URL and brings it into the one form the program stores and uses.
// Both are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connection/connection.h"

namespace zarmo {

// Trims providerName, key and model in place, checks every field and replaces baseURL with its
// normalised form (empty when normalisation fails). The step flags are neither read nor changed.
Status validateRequest(Connection& connection);

// The normalised base URL: lower-case scheme, the host as typed, no trailing "/" ("/v1" when the
// path is empty).
Result<std::string> normalizeURL(std::string_view typed);

// Codex takes a provider named exactly "OpenAI" for OpenAI's own service and adds members to its
// requests (`stream_options`, metadata on every input message) that other services may refuse.
// For that name on any other service's base URL, the warning to show; the name itself is kept.
std::optional<std::string_view> providerNameWarning(const Connection& connection);

}  // namespace zarmo
