// The key written into config.toml stands in for an empty key field only for the address it was
// written for.
#include "connection/stored_key.h"

#include <gtest/gtest.h>

#include "connection/config_writer.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

// The entry holds the address next to the key, which is what lets a later request be compared with
// it.
constexpr const char* kWritten =
    "model_provider = \"zarmo_installer\"\n[model_providers.zarmo_installer]\nname = \"Acme\"\n"
    "base_url = \"https://api.acme.test/v1\"\nexperimental_bearer_token = \"sk-written-0123\"\n";

TEST(FillStoredKey, UsesTheWrittenKeyOnlyForItsOwnAddress) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.toml
    const char* key;     // the page's key field
    const char* baseURL;
    bool filled;
    const char* error;  // nullptr: no refusal
    const char* keyAfter;
  };
  // A different scheme case or a trailing slash still means the same address, and a field of
  // spaces counts as empty. An address without a scheme yields false without an error; a
  // well-formed but different one is refused.
  const Case cases[] = {
      {"same address", kWritten, "", "https://api.acme.test/v1", true, nullptr, "sk-written-0123"},
      {"same address, typed differently", kWritten, "  ", "HTTPS://api.acme.test/v1/", true, nullptr,
       "sk-written-0123"},
      {"a key was typed", kWritten, "sk-typed", "https://api.acme.test/v1", false, nullptr, "sk-typed"},
      {"nothing written", nullptr, "", "https://api.acme.test/v1", false, nullptr, ""},
      {"entry without a key",
       "[model_providers.zarmo_installer]\nbase_url = \"https://api.acme.test/v1\"\n", "",
       "https://api.acme.test/v1", false, nullptr, ""},
      {"unparsable config", "model = = 1\n", "", "https://api.acme.test/v1", false, nullptr, ""},
      {"address the rules refuse", kWritten, "", "api.acme.test/v1", false, nullptr, ""},
      {"another address", kWritten, "", "https://evil.test/v1", false,
       "密钥框为空，而 config.toml 中保存的密钥属于另一个 API 地址；请填写这个地址的 API 密钥", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (c.config != nullptr) dir.write("config.toml", c.config);
    Connection connection{.providerName = "Acme", .baseURL = c.baseURL, .model = "m", .key = c.key, .reasoning = ""};
    auto config = loadConfig(dir.path().string());
    // The pointer is null when loadConfig yields nothing, and it borrows from config, which must
    // outlive the call.
    auto filled = fillStoredKey(config ? &*config : nullptr, connection);
    if (c.error != nullptr) {
      ASSERT_FALSE(filled);
      EXPECT_EQ(filled.error().message, c.error);
      // A refusal must leave the connection as it was, so the stored key cannot slip out with the
      // error.
      EXPECT_EQ(connection.key, c.key);
      continue;
    }
    ASSERT_TRUE(filled);
    EXPECT_EQ(*filled, c.filled);
    // Unfilled rows compare with the key that went in, so a typed key has to survive untouched.
    EXPECT_EQ(connection.key, c.filled ? c.keyAfter : c.key);
  }
}

}  // namespace
}  // namespace zarmo
