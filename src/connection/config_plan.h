// What the config step would write now, shown before it is written: a unified diff of config.toml
// as it is and as writeConfig would leave it, both texts through the redactor (every secret value,
// the request's key and the secrets of every address hidden). No file is touched.
#pragma once

#include <string>

#include "base/error.h"
#include "connection/connection.h"

namespace zarmo {

struct ConfigPlan {
  bool existed = false;     // config.toml exists now
  bool changed = false;     // the write would change its bytes
  bool layoutKept = true;   // false: the old file's comments or layout would not be kept
  std::string diff;         // unified diff (see base/line_diff.h); empty when nothing changes
};

// The config step's refusals (writeConfig's, before its first write) come back unchanged.
Result<ConfigPlan> planConfig(const std::string& configDir, Connection connection);

}  // namespace zarmo
