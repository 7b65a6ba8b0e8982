// The key already written into config.toml, for the check, the plan and the model list after an install has
// emptied the page's key field. The key stays in the program: it goes only to the address it was
// written for, and only the fact that it was used goes back to the page.
#pragma once

#include <string>

#include "base/error.h"
#include "base/toml.h"
#include "connection/connection.h"

namespace zarmo {

// When the connection's key is empty and config.toml holds the installer's provider entry with a
// key and the same base URL (both normalised), puts that key into the connection; true when it
// did. False, with the connection unchanged, when the key was given or nothing usable is written.
// Fails when a key is written for another address, so the user is asked for the key. `config` is
// config.toml as loadConfig() read it; null when it is absent or unreadable.
Result<bool> fillStoredKey(const toml::table* config, Connection& connection);

// As above, reading config.toml from `configDir` first. A config that cannot be read stores no
// key: the request goes on as typed.
Result<bool> fillStoredKey(const std::string& configDir, Connection& connection);

}  // namespace zarmo
