// Renders a TOML tree in the program's one fixed text form (the form of the written config.toml and
// of the CC Switch import document). Parsing the output gives back the same tree.
#pragma once

#include <string>

#include "base/toml.h"

#include "base/error.h"

namespace zarmo {

// Fails (never crashes) for a tree nested deeper than can be written and read back safely.
Result<std::string> renderTOML(const toml::table& document);

}  // namespace zarmo
