// The command line: three single-dash flags parsed the way Go's flag package does (-flag,
// -flag=value, -flag value for text; --flag works like -flag; parsing stops at the first argument
// that is not a flag or after "--"). Parsing is pure; the caller prints and exits.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zarmo {

struct Flags {
  bool preview = false;
  bool noBrowser = false;
  std::string settingsFile;
};

struct ParsedFlags {
  Flags flags;
  bool helpRequested = false;  // -h or -help: print the usage and exit 0
};

// Fails with the problem's text (for example "flag provided but not defined: -x"); the caller
// then prints it and the usage to standard error and exits 2.
Result<ParsedFlags> parseFlags(const std::vector<std::string>& args);

// "Usage of zarmo-codex-installer:" followed by each flag with its help text.
std::string flagUsage();

}  // namespace zarmo
