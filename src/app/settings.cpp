/*
 * Turns JSON bytes into Settings and Settings back into a JSON object, and works out from the
 * executable's path alone, without touching the disk, where settings.json may lie.
 */
#include "app/settings.h"

#include "base/json.h"

namespace zarmo {

// Fields are read into a local that is dropped on failure, so a caller gets the parse or field
// error, never half-filled settings.
Result<Settings> decodeSettings(std::string_view bytes) {
  auto value = json::parseWhole(bytes);
  if (!value) return fail(value.error());
  Settings settings;
  auto status = json::ObjectReader()
                    .field("brand", settings.brand)
                    .field("providerName", settings.providerName)
                    .field("signupURL", settings.signupURL)
                    .field("signupLabel", settings.signupLabel)
                    .field("baseURL", settings.baseURL)
                    .field("model", settings.model)
                    .field("reasoning", settings.reasoning)
                    .read(*value);
  if (!status) return fail(status.error());
  return settings;
}

std::vector<std::filesystem::path> settingsPaths(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.parent_path();
  std::filesystem::path contents = folder.parent_path();
  // For /Apps/X.app/Contents/MacOS/x the list is /Apps/settings.json, beside the bundle, then
  // /Apps/X.app/Contents/Resources/settings.json.
  if (folder.filename() == "MacOS" && contents.filename() == "Contents") {
    std::filesystem::path bundle = contents.parent_path();
    return {bundle.parent_path() / "settings.json",
            bundle / "Contents" / "Resources" / "settings.json"};
  }
  // A bare file name has an empty parent, which gives a path relative to the working directory.
  return {folder / "settings.json"};
}

// The keys must match those decodeSettings reads; ordered_json keeps them in insertion order.
nlohmann::ordered_json toJSON(const Settings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["brand"] = settings.brand;
  out["providerName"] = settings.providerName;
  out["signupURL"] = settings.signupURL;
  out["signupLabel"] = settings.signupLabel;
  out["baseURL"] = settings.baseURL;
  out["model"] = settings.model;
  out["reasoning"] = settings.reasoning;
  return out;
}

}  // namespace zarmo
