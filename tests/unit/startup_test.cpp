/*
 * Checks the decisions made at program start: which settings text is used and how it decodes,
 * where the Codex folder lies, and how random bytes become a token. The settings path runs from
 * settingsPaths, which lists candidates from the executable's path, through chooseSettingsBytes,
 * which picks the bytes, to decodeSettings, which lays them over built-in defaults. The tests
 * mostly unwrap results with value_or and a "?" marker, so an unexpected error shows up as a
 * failed comparison.
 */
#include <gtest/gtest.h>

#include "app/embedded.h"
#include "app/settings.h"
#include "app/startup_rules.h"
#include "base/path.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

using test::TempDir;

TEST(Settings, DecodeOverTheBuiltInDefaults) {
  struct Case {
    const char* json;
    std::string brand, provider, reasoning;
  };
  // Together the rows fix the key rules: letter case in a key does not matter, unknown keys are
  // ignored, the last of two equal keys wins, and null leaves the default in place, so a null
  // reasoning stays "medium".
  const Case cases[] = {
      // Keys a file omits keep the built-in defaults, not the embedded values.
      {R"({"brand":"Acme"})", "Acme", "", "medium"},
      {R"({"BRAND":"Up","ProviderName":"P","unknown":{"x":[1]}})", "Up", "P", "medium"},
      {R"({"brand":"A","brand":"B","reasoning":null})", "B", "", "medium"},
      {R"({"reasoning":"high","brand":null})", "", "", "high"},
      {"  {}\n", "", "", "medium"},
  };
  for (const Case& c : cases) {
    auto settings = decodeSettings(c.json);
    ASSERT_TRUE(settings.has_value()) << c.json << ": " << settings.error().message;
    EXPECT_EQ(settings->brand, c.brand) << c.json;
    EXPECT_EQ(settings->providerName, c.provider) << c.json;
    EXPECT_EQ(settings->signupURL, "") << c.json;
    EXPECT_EQ(settings->reasoning, c.reasoning) << c.json;
  }
  // Refused inputs are empty text, a cut-off object, a wrong type for a known key, text after the
  // object and a top-level array. White space around the object is fine, as the last row above
  // shows.
  for (const char* bad : {"", "{", R"({"brand":1})", R"({"model":["x"]})", "{} x", "[]"}) {
    EXPECT_FALSE(decodeSettings(bad).has_value()) << bad;
  }
}

TEST(Settings, EmbeddedFileIsTheBrandDefault) {
  // A missing embedded file becomes empty text, which decodeSettings refuses, so it fails at the
  // assertion below.
  auto settings = decodeSettings(embeddedFile("settings.json").value_or(""));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->brand, "Pellumo");
  EXPECT_EQ(settings->providerName, "Tavio");
  EXPECT_EQ(settings->signupLabel, "注册 Tavio ↗");
  EXPECT_TRUE(settings->signupURL.starts_with("https://"));
  EXPECT_NE(settings->signupURL.find("/sign-up?aff="), std::string::npos);
  EXPECT_TRUE(settings->baseURL.starts_with("https://"));
  EXPECT_TRUE(settings->baseURL.ends_with("/v1"));
  EXPECT_EQ(settings->model, "");
  EXPECT_EQ(settings->reasoning, "medium");
}

TEST(Settings, CandidatePathsBesideTheExecutable) {
  using Paths = std::vector<std::filesystem::path>;
  EXPECT_EQ(settingsPaths("/opt/tool/bin/prog"), Paths{"/opt/tool/bin/settings.json"});
  // Inside a bundle the folder holding Tool.app comes first and Resources second; the MacOS folder
  // itself is not a candidate.
  EXPECT_EQ(settingsPaths("/Apps/Tool.app/Contents/MacOS/prog"),
            (Paths{"/Apps/settings.json", "/Apps/Tool.app/Contents/Resources/settings.json"}));
  // The bundle rule is case-sensitive and needs both names.
  EXPECT_EQ(settingsPaths("/Apps/Tool.app/contents/MacOS/prog"),
            Paths{"/Apps/Tool.app/contents/MacOS/settings.json"});
  EXPECT_EQ(settingsPaths("/Apps/Tool.app/Other/MacOS/prog"),
            Paths{"/Apps/Tool.app/Other/MacOS/settings.json"});
}

TEST(Settings, ChoiceOfBytes) {
  TempDir dir;
  const std::string embedded(embeddedFile("settings.json").value_or(""));
  auto bundled = dir.path() / "Tool.app" / "Contents" / "MacOS" / "prog";
  auto plain = dir.path() / "plain" / "prog";

  // Nothing beside the executable, or no executable path: the embedded bytes.
  EXPECT_EQ(chooseSettingsBytes("", plain).value_or("?"), embedded);
  // The second argument may carry an error in place of a path, and that error is not passed on.
  EXPECT_EQ(chooseSettingsBytes("", fail("no path")).value_or("?"), embedded);

  // An unreadable candidate (here a folder) is skipped silently for the next one.
  std::filesystem::create_directories(dir.path() / "settings.json");
  dir.write("Tool.app/Contents/Resources/settings.json", "resources");
  EXPECT_EQ(chooseSettingsBytes("", bundled).value_or("?"), "resources");
  // The folder must go before a file can take its name. With both candidates readable, the one
  // beside the bundle then wins over Resources.
  std::filesystem::remove(dir.path() / "settings.json");
  dir.write("settings.json", "beside the bundle");
  EXPECT_EQ(chooseSettingsBytes("", bundled).value_or("?"), "beside the bundle");
  dir.write("plain/settings.json", "beside");
  EXPECT_EQ(chooseSettingsBytes("", plain).value_or("?"), "beside");

  // -settings wins over every file beside the executable, and its failure is an error.
  auto named = dir.write("named.json", "named");
  // plain/settings.json still exists here, so these checks show that a named file takes precedence
  // and that its failure does not fall back.
  EXPECT_EQ(chooseSettingsBytes(pathToUTF8(named), plain).value_or("?"), "named");
  auto missing = chooseSettingsBytes(pathToUTF8(dir.path() / "missing.json"), plain);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing.json"), std::string::npos);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
  // A folder is an error when named outright, though the same thing is skipped as a candidate.
  EXPECT_FALSE(chooseSettingsBytes(pathToUTF8(dir.path()), plain).has_value());
}

TEST(CodexHome, VariableElseHomeFolder) {
  const std::filesystem::path home = "/home/u";
  EXPECT_EQ(codexHome(std::nullopt, home).value_or("?"), "/home/u/.codex");
  EXPECT_EQ(codexHome("", home).value_or("?"), "/home/u/.codex");
  // Used as given: not trimmed, not cleaned.
  EXPECT_EQ(codexHome("/data/codex/", home).value_or("?"), "/data/codex/");
  EXPECT_EQ(codexHome("/a/../b ", home).value_or("?"), "/a/../b ");

  // " /abs" is relative because its leading space is kept. With an empty variable the relative
  // home folder makes the result relative, and the message is the same.
  for (auto [variable, homeFolder] : {std::pair<const char*, const char*>{"codex", "/home/u"},
                                      {" /abs", "/home/u"},
                                      {"", "relative-home"}}) {
    auto folder = codexHome(std::string(variable), std::filesystem::path(homeFolder));
    ASSERT_FALSE(folder.has_value()) << variable;
    EXPECT_EQ(folder.error().message, "CODEX_HOME 必须为绝对路径");
  }
  // The home folder must be known even when CODEX_HOME is set.
  auto noHome = codexHome("/data/codex", fail("$HOME is not defined"));
  ASSERT_FALSE(noHome.has_value());
  EXPECT_EQ(noHome.error().message, "$HOME is not defined");
}

TEST(Token, LowerHexOfEveryByte) {
  std::string bytes;
  // The bytes run 0x07, 0x0f, up to 31 * 8 + 7 = 0xff, which covers a leading zero digit and
  // values above 0x7f, negative where char is signed.
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<char>(i * 8 + 7));
  EXPECT_EQ(tokenFromBytes(bytes),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

}  // namespace
}  // namespace zarmo
