// The CC Switch import link: "ccswitch://v1/import?" and ten form-encoded parameters in byte order
// of their names, one of them (`config`) the connection as a Codex configuration document in
// standard Base64. Pure: the same request always gives the same link.
#pragma once

#include <string>

#include "connection/connection.h"
#include "base/error.h"

namespace zarmo {

// Takes a request that validateRequest has passed; uses only its five connection fields. Fails only
// when the TOML writer refuses the text (never for text decoded from a JSON body, which is UTF-8).
Result<std::string> deepLink(const Connection& connection);

}  // namespace zarmo
