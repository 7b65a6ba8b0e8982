// GET /api/doctor through the built program: Codex's own records of a failed turn (as the pinned
// CLI wrote them) and a config.toml Codex refuses, answered in the route's JSON shape; the
// environment report carries the same section; the token is required; preview mode reads nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void copyRecords(const std::string& kind, const fs::path& home) {
  fs::create_directories(home);
  fs::copy(fs::path(kSourceDir) / "tests" / "data" / "codex-records" / kind / "sessions", home / "sessions",
           fs::copy_options::recursive);
}

TEST(DoctorRoute, AnswersTheLastTurnsAndTheStartUpLint) {
  TempDir dir;
  const fs::path home = dir.path() / "codex";
  copyRecords("key-401", home);
  dir.write("codex/config.toml", "model = \"gpt-5.5\"\nmodel_instructions_file = \"C:\\Users\\me\\a.md\"\n");
  auto program = startWithCodexHome(dir);

  HTTPReply reply = program->api("GET", "/api/doctor");
  ASSERT_EQ(reply.status, 200) << reply.body;
  json doctor = json::parse(reply.body);
  EXPECT_EQ(doctor["home"], home.string());
  EXPECT_EQ(doctor["config"]["ok"], false);
  ASSERT_EQ(doctor["config"]["problems"].size(), 1u);
  const json& problem = doctor["config"]["problems"][0];
  EXPECT_EQ(problem["line"], 2);
  EXPECT_TRUE(problem["column"].is_number());
  EXPECT_EQ(problem["cli"], "Codex 命令行无法启动");
  EXPECT_EQ(problem["desktop"], "桌面版会忽略此配置，改用内置默认设置（OpenAI 登录），你的中转服务不会被使用");
  ASSERT_EQ(doctor["turns"].size(), 1u);
  const json& turn = doctor["turns"][0];
  for (const char* field : {"time", "provider", "ours", "afterLastWrite", "model", "outcome", "verdict", "message", "advice"}) {
    EXPECT_TRUE(turn.contains(field)) << field;
  }
  EXPECT_EQ(turn["provider"], "zarmo_installer");
  EXPECT_EQ(turn["ours"], true);
  EXPECT_EQ(turn["afterLastWrite"], true);  // the program never wrote here
  EXPECT_EQ(turn["outcome"], "failed");
  EXPECT_EQ(turn["verdict"], "key");

  json report = json::parse(program->api("GET", "/api/report").body);
  EXPECT_NE(report["text"].get<std::string>().find("【最近的 Codex 对话】"), std::string::npos);
  EXPECT_NE(report["text"].get<std::string>().find("服务拒绝了 API 密钥"), std::string::npos);

  EXPECT_EQ(program->request("GET", "/api/doctor").status, 401);
  EXPECT_EQ(program->api("HEAD", "/api/doctor").status, 405);
}

TEST(DoctorRoute, PreviewAnswersMadeUpTurns) {
  TempDir dir;
  auto program = startWithCodexHome(dir, {"-preview"});
  json doctor = json::parse(program->api("GET", "/api/doctor").body);
  ASSERT_FALSE(doctor["turns"].empty());
  EXPECT_EQ(doctor["config"]["ok"], true);
  EXPECT_FALSE(fs::exists(dir.path() / "codex"));
}

}  // namespace
}  // namespace zarmo::test
