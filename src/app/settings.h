// The brand settings: seven texts, embedded in the program or replaced by a file beside the
// executable or named with -settings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zarmo {

struct Settings {
  std::string brand;
  std::string providerName;
  std::string signupURL;
  std::string signupLabel;
  std::string baseURL;
  std::string model;
  std::string reasoning = "medium";
};

inline constexpr std::string_view kDefaultBrand = "Pellumo";
// A settings file holds seven short texts; anything larger is not one.
inline constexpr std::size_t kSettingsReadLimit = 64 * 1024;

// Decodes settings bytes over the built-in defaults (reasoning "medium", all else empty).
Result<Settings> decodeSettings(std::string_view bytes);

// Candidate settings files beside the executable, in the order they are tried.
std::vector<std::filesystem::path> settingsPaths(const std::filesystem::path& executable);

nlohmann::ordered_json toJSON(const Settings& settings);

}  // namespace zarmo
