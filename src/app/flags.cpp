/*
 * Walks the arguments once, left to right, stripping one or two dashes and splitting off an inline
 * value before matching the name. The result starts from the defaults, and a repeated flag
 * overwrites its earlier value. The first bad flag returns its error in place of everything parsed
 * so far.
 */
#include "app/flags.h"

#include <optional>
#include <string_view>

namespace zarmo {
namespace {

// Matches these spellings exactly: "yes", "tRUE" and empty text give nullopt, so "-preview=" is an
// error, not false.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

Result<ParsedFlags> parseFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The size test comes first so that arg[0] and name[0] exist; a lone "-" counts as a non-flag.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    // Unset differs from empty: "-settings=" gives an empty path, while "-settings" takes the next
    // argument. Only the first '=' splits, so "-settings=a=b" yields "a=b".
    std::optional<std::string_view> value;
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    std::string flag = "-";  // built by appending: GCC 12 misreports "-" + string at -O3
    flag += name;
    if (name == "preview" || name == "no-browser") {
      bool& target = name == "preview" ? parsed.flags.preview : parsed.flags.noBrowser;
      // A boolean never takes the next argument: "-preview false" sets true, then "false" ends the
      // flags.
      if (!value) {
        target = true;
        continue;
      }
      auto boolean = parseBool(*value);
      if (!boolean) {
        return fail("invalid boolean value \"" + std::string(*value) + "\" for " + flag +
                    ": parse error");
      }
      target = *boolean;
    } else if (name == "settings") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: " + flag);
        // Taken even if it starts with a dash; advancing i keeps it from being parsed as a flag.
        value = args[++i];
      }
      parsed.flags.settingsFile = std::string(*value);
    } else if (name == "h" || name == "help") {
      parsed.helpRequested = true;
      return parsed;
    } else {
      return fail("flag provided but not defined: " + flag);
    }
  }
  return parsed;
}

std::string flagUsage() {
  return "Usage of zarmo-codex-installer:\n"
         "  -no-browser\n"
         "    \tDo not open the browser\n"
         "  -preview\n"
         "    \tPreview the interface without installing or editing configuration\n"
         "  -settings string\n"
         "    \tBrand settings JSON (never put API keys here)\n";
}

}  // namespace zarmo
