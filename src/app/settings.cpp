#include "app/settings.h"

#include "base/json.h"

namespace zarmo {

Result<Settings> decodeSettings(std::string_view bytes) {
  auto value = json::parseWhole(bytes);
  if (!value) return fail(value.error());
  Settings settings;
  auto status = json::ObjectReader()
                    .field("brand", settings.Brand)
                    .field("providerName", settings.ProviderName)
                    .field("signupURL", settings.SignupURL)
                    .field("signupLabel", settings.SignupLabel)
                    .field("baseURL", settings.BaseURL)
                    .field("model", settings.Model)
                    .field("reasoning", settings.Reasoning)
                    .read(*value);
  if (!status) return fail(status.error());
  return settings;
}

std::vector<std::filesystem::path> settingsPaths(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.parent_path();
  std::filesystem::path contents = folder.parent_path();
  if (folder.filename() == "MacOS" && contents.filename() == "Contents") {
    std::filesystem::path bundle = contents.parent_path();
    return {bundle.parent_path() / "settings.json",
            bundle / "Contents" / "Resources" / "settings.json"};
  }
  return {folder / "settings.json"};
}

nlohmann::ordered_json toJson(const Settings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["brand"] = settings.Brand;
  out["providerName"] = settings.ProviderName;
  out["signupURL"] = settings.SignupURL;
  out["signupLabel"] = settings.SignupLabel;
  out["baseURL"] = settings.BaseURL;
  out["model"] = settings.Model;
  out["reasoning"] = settings.Reasoning;
  return out;
}

}  // namespace zarmo
