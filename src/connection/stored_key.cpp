/*
 * Fills an empty key field from the provider entry in the configuration, provided that the typed
 * base URL matches the one stored beside the key. The overload taking a directory loads the file
 * and passes null when that fails.
 */
#include "connection/stored_key.h"

#include "base/text.h"
#include "connection/config_writer.h"
#include "connection/request_rules.h"

namespace zarmo {

Result<bool> fillStoredKey(const toml::table* config, Connection& connection) {
  if (!trimSpace(connection.key).empty() || config == nullptr) return false;
  const auto entry = (*config)["model_providers"][kInstallerProvider];
  auto key = entry["experimental_bearer_token"].value<std::string>();
  auto written = entry["base_url"].value<std::string>();
  if (!key || key->empty() || !written) return false;
  auto writtenURL = normalizeURL(*written);
  auto typedURL = normalizeURL(connection.baseURL);
  // An address the rules refuse is left to them; they name what is wrong with it.
  if (!writtenURL || !typedURL) return false;
  if (*writtenURL != *typedURL) {
    return failText("密钥框为空，而 config.toml 中保存的密钥属于另一个 API 地址；请填写这个地址的 API 密钥");
  }
  connection.key = *key;
  return true;
}

Result<bool> fillStoredKey(const std::string& configDir, Connection& connection) {
  auto config = loadConfig(configDir);
  return fillStoredKey(config ? &*config : nullptr, connection);
}

}  // namespace zarmo
