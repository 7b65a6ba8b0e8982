// What the config step would write now, shown before it is written: a unified diff of the plan's
// views (connection/plan_view.h) of config.toml as it is and as writeConfig would leave it, so
// every key that changes is there while only values known to be harmless are shown. Comments the
// write drops are counted in a note, never shown. No file is touched.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "connection/connection.h"

namespace zarmo {

struct ConfigPlan {
  bool existed = false;     // config.toml exists now
  bool changed = false;     // the write would change its bytes
  bool layoutKept = true;   // false: the old file's comments or layout would not be kept
  std::string diff;         // unified diff (see base/line_diff.h); empty when nothing changes
  std::vector<std::string> notes;  // one sentence each on what the write changes beyond the
                                   // connection (comments it drops), or what the connection will
                                   // make Codex do
};

// The config step's refusals (writeConfig's, before its first write) come back unchanged.
Result<ConfigPlan> planConfig(const std::string& configDir, Connection connection);

}  // namespace zarmo
