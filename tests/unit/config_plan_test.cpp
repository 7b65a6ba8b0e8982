// The preview of the config step against real files: the diff it shows, the keys it hides, and
// the config step's own refusals, with nothing on disk touched.
#include "connection/config_plan.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/line_diff.h"
#include "connection/backup.h"
#include "connection/config_writer.h"
#include "connection/plan_view.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

const std::string kKey = "sk-plan-SECRET-middle-9f3e";

Connection connection() {
  Connection c;
  c.providerName = "Pellumo";
  c.baseURL = "https://api.example.com/v1";
  c.model = "gpt-5";
  c.key = kKey;
  c.reasoning = "high";
  return c;
}

// Every file below the folder with its bytes, to show that nothing changed.
std::vector<std::pair<std::string, std::string>> snapshotOf(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string bytes = entry.is_regular_file() && !entry.is_symlink() ? readFile(entry.path()) : "";
    files.emplace_back(entry.path().string(), bytes);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(UnifiedDiff, HunksLikeDiffU) {
  struct Case {
    const char* name;
    std::string before, after, diff;
  };
  const std::string head = "--- a\n+++ b\n";
  const std::vector<Case> cases = {
      {"equal", "x\n", "x\n", ""},
      {"from nothing", "", "a\nb\n", head + "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"to nothing", "a\n", "", head + "@@ -1,1 +0,0 @@\n-a\n"},
      {"one line changed amid context", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nV\n6\n7\n8\n9\n",
       head + "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+V\n 6\n 7\n 8\n"},
      {"two far changes make two hunks", "a\n1\n2\n3\n4\n5\n6\n7\n8\nb\n", "A\n1\n2\n3\n4\n5\n6\n7\n8\nB\n",
       head + "@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -7,4 +7,4 @@\n 6\n 7\n 8\n-b\n+B\n"},
      {"missing final line feed", "a\nb", "a\nb\n",
       head + "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"carriage returns differ", "a\r\n", "a\n", head + "@@ -1,1 +1,1 @@\n-a\r\n+a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unifiedDiff(c.before, c.after, "a", "b"), c.diff);
  }
}

TEST(PlanConfig, ShowsTheWriteAsADiffWithEveryKeyHiddenAndTouchesNothing) {
  TempDir dir;
  const std::string home = (dir.path() / "codex").string();
  const std::string old =
      "# my settings\n"
      "model = 'old'\n"
      "[model_providers.other]\n"
      "experimental_bearer_token = 'sk-other-provider-key-7777'\n"
      "[model_providers.escaped]\n"
      "experimental_bearer_token = \"sk-\\u0065scaped-key-with-escapes\"\n";
  dir.write("codex/config.toml", old);
  const auto before = snapshotOf(dir.path());

  auto plan = planConfig(home, connection());
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->existed);
  EXPECT_TRUE(plan->changed);
  EXPECT_FALSE(plan->layoutKept);  // the comment goes
  EXPECT_EQ(snapshotOf(dir.path()), before);

  const std::string& diff = plan->diff;
  EXPECT_TRUE(diff.starts_with("--- config.toml（当前）\n+++ config.toml（写入后）\n")) << diff;
  EXPECT_EQ(diff.find("my settings"), std::string::npos) << diff;
  EXPECT_EQ(plan->notes, std::vector<std::string>{"将删除 1 行注释。"});
  EXPECT_NE(diff.find("\n-model = 'old'\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\n+model = 'gpt-5'\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\n+experimental_bearer_token = '（已隐藏）'\n"), std::string::npos) << diff;
  for (const char* secret : {"SECRET", "other-provider", "escaped-key", "u0065"}) {
    EXPECT_EQ(diff.find(secret), std::string::npos) << secret << "\n" << diff;
  }
  // The written form is what writeConfig then writes.
  ASSERT_TRUE(writeConfig(home, connection()).status);
  auto again = planConfig(home, connection());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(again->layoutKept);
  EXPECT_EQ(again->diff, "");
}

// Only values of keys known to be harmless are shown; every other value, whatever its type, is a
// mark that still tells a changed value from a kept one, so the diff shows every change.
TEST(PlanConfig, ShowsOnlyHarmlessValuesYetEveryChange) {
  TempDir dir;
  const std::string home = (dir.path() / "codex").string();
  dir.write("codex/config.toml",
            "model = 'old'\n"
            "password = 123456789012  # kept comment\n"
            "extra = ['ArraySecret0123', { n = 'InlineSecret0123' }]\n"
            "model_provider = 'zarmo_installer'\n"
            "[model_providers.zarmo_installer]\n"
            "name = 'Pellumo'\n"
            "base_url = 'https://api.example.com/v1'\n"
            "experimental_bearer_token = 'sk-old-key-0123456789'\n"
            "query_params = { code = 'QueryCode0123456' }\n"
            "[model_providers.other]\n"
            "base_url = 'https://me:UserInfo0123@x.example/sk-PathKey0123456789/v1?ak=QueryAk0123456'\n"
            "wire_api = 'responses'\n"
            "[mcp_servers.gh]\n"
            "args = ['--token', 'McpArgSecret0123']\n"
            "[shell_environment_policy]\n"
            "set = { A = 'ShellSetSecret0123' }\n");
  auto plan = planConfig(home, connection());
  ASSERT_TRUE(plan) << plan.error().message;
  const std::string& diff = plan->diff;
  for (const std::string line : {
           "-model = 'old'", "+model = 'gpt-5'",
           "-experimental_bearer_token = '（已隐藏）'", "+experimental_bearer_token = '（已隐藏，已更改）'",
           "+model_reasoning_effort = 'high'", " name = 'Pellumo'", " base_url = 'https://api.example.com/v1'",
       }) {
    EXPECT_NE(diff.find("\n" + line + "\n"), std::string::npos) << line << "\n" << diff;
  }
  for (const char* secret : {"123456789012", "ArraySecret", "InlineSecret", "old-key", "QueryCode", "UserInfo",
                             "PathKey", "QueryAk", "McpArgSecret", "ShellSetSecret", "SECRET", "comment"}) {
    EXPECT_EQ(diff.find(secret), std::string::npos) << secret << "\n" << diff;
  }

  // The views alone: kept values keep their plain mark; an address keeps its plain words.
  auto document = parseConfig(
      "password = 1\nlist = [1]\n[model_providers.other]\n"
      "base_url = 'https://me:UserInfo0123@x.example/sk-PathKey0123456789/v1?ak=QueryAk0123456#frag'\n");
  ASSERT_TRUE(document);
  auto view = planView(*document, &*document);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view,
            "list = '（已隐藏）'\npassword = '（已隐藏）'\n\n[model_providers]\n[model_providers.other]\n"
            "base_url = 'https://x.example/****/v1?ak=****#****'\n");
}

// Comments the write drops are counted once each, wherever they stand; a "#" inside a string is
// no comment.
TEST(PlanConfig, CountsTheCommentsTheWriteDrops) {
  const std::string before =
      "# one\na = 'x # not a comment' # two\nb = \"\"\"\n# not one either\n\"\"\"\nc = '''#no''' # one\n";
  EXPECT_EQ(removedComments(before, ""), 3u);
  EXPECT_EQ(removedComments(before, "# one\nz = 1 # two\n"), 1u);
  EXPECT_EQ(removedComments(before, before), 0u);
}

TEST(PlanConfig, NoFileYetShowsOnlyAdditions) {
  TempDir dir;
  auto plan = planConfig((dir.path() / "codex").string(), connection());
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->existed);
  EXPECT_TRUE(plan->layoutKept);
  EXPECT_TRUE(plan->diff.starts_with("--- config.toml（尚不存在）\n+++ config.toml（写入后）\n@@ -0,0 +1,"))
      << plan->diff;
  EXPECT_FALSE(fs::exists(dir.path() / "codex"));
}

TEST(PlanConfig, GivesEachRefusalOfTheConfigStepAndTouchesNothing) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, Connection&)> setup;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a bad request", [](const TempDir&, Connection& c) { c.key = ""; }, "请填写有效的 API 密钥"},
      {"a bad base URL", [](const TempDir&, Connection& c) { c.baseURL = "http://example.com"; },
       "API 地址必须使用 HTTPS；本机测试地址可使用 HTTP"},
      {"an unparsable file",
       [](const TempDir& d, Connection&) { d.write("codex/config.toml", "a = 1\na = 2\n"); },
       "现有 config.toml 无法解析，已停止写入；请先修复原配置"},
      {"a forced ChatGPT login",
       [](const TempDir& d, Connection&) { d.write("codex/config.toml", "forced_login_method = 'chatgpt'\n"); },
       "现有配置强制使用 ChatGPT 登录，请先确认并解除 forced_login_method 限制"},
      {"config.toml a link",
       [](const TempDir& d, Connection&) {
         d.write("real.toml", "model = 'x'\n");
         fs::create_directories(d.path() / "codex");
         fs::create_symlink(d.path() / "real.toml", d.path() / "codex" / "config.toml");
       },
       "检测到配置文件是符号链接，请手动处理，原文件未更改"},
      {"a linked backup root",
       [](const TempDir& d, Connection&) {
         fs::create_directories(d.path() / "elsewhere");
         fs::create_directories(d.path() / "codex");
         fs::create_directory_symlink(d.path() / "elsewhere",
                                      d.path() / "codex" / "zarmo-installer-backups");
       },
       std::string(kForeignBackupRoot)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string home = (dir.path() / "codex").string();
    Connection request = connection();
    c.setup(dir, request);
    const auto before = snapshotOf(dir.path());
    auto plan = planConfig(home, request);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, c.refusal);
    EXPECT_EQ(snapshotOf(dir.path()), before);
    // The write itself refuses with the same words.
    EXPECT_EQ(writeConfig(home, request).status.error().message, c.refusal);
  }
}

// Beyond the diff, the plan names in a sentence each what the write changes on its own accord and
// what the typed connection will make Codex do.
TEST(PlanConfig, NotesTheLegacyProfileKeyAndTheNameOpenAI) {
  const std::string removal = "移除顶层 profile 设置：" + std::string(kLegacyProfileReason) + "。";
  const std::string nameWarning =
      "供应商名称为 OpenAI 时，Codex 会按 OpenAI 官方服务改变请求内容，第三方服务可能因此拒绝；建议改用其他名称。";
  struct Case {
    const char* name;
    std::string config;
    std::string providerName, baseURL;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"plain", "model = 'x'\n", "Pellumo", "https://api.example.com/v1", {}},
      {"legacy key and its table", "profile = 'work'\n[profiles.work]\nmodel = 'x'\n", "Pellumo",
       "https://api.example.com/v1", {removal}},
      {"legacy key naming no table", "profile = 'work'\n", "Pellumo", "https://api.example.com/v1", {removal}},
      {"OpenAI on a relay", "", "OpenAI", "https://relay.example.com/v1", {nameWarning}},
      {"both", "profile = ''\n", " OpenAI ", "https://relay.example.com/v1", {removal, nameWarning}},
      {"OpenAI on its own service", "", "OpenAI", "https://API.openai.com/v1", {}},
      {"another case of the name", "", "openai", "https://relay.example.com/v1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.config.empty()) dir.write("codex/config.toml", c.config);
    Connection request = connection();
    request.providerName = c.providerName;
    request.baseURL = c.baseURL;
    auto plan = planConfig((dir.path() / "codex").string(), request);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->notes, c.notes);
    if (!c.notes.empty() && c.notes[0] == removal) {
      EXPECT_NE(plan->diff.find("\n-profile = "), std::string::npos) << plan->diff;
    }
  }
}

}  // namespace
}  // namespace zarmo
