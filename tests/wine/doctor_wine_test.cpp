// The doctor of the Windows exe under Wine, with no CODEX_HOME: Codex's records (as the pinned CLI
// wrote them) placed in %USERPROFILE%\.codex of the prefix, one session file larger than the part
// the doctor reads (so it takes the size, seeks to the tail and reads the head too), and a
// config.toml holding a Windows path in double quotes with single backslashes. GET /api/doctor
// answers the same turns as the Linux build judging the same files; the report carries them too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "doctor/doctor.h"
#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

fs::path records() { return fs::path(kSourceDir) / "tests" / "data" / "codex-records"; }

// The one session file of a captured kind.
fs::path sessionOf(const std::string& kind) {
  for (const auto& entry : fs::recursive_directory_iterator(records() / kind / "sessions")) {
    if (entry.is_regular_file()) return entry.path();
  }
  return {};
}

// The Linux path of a "C:\..." path of the prefix.
fs::path inPrefix(std::string windows) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || windows.size() < 3 || windows.substr(0, 3) != "C:\\") return {};
  for (char& c : windows) c = c == '\\' ? '/' : c;
  return fs::path(prefix) / "drive_c" / windows.substr(3);
}

// The captured session of `kind` with lines of a long reply after its first record, so that its
// turn lies past the head the doctor reads and the file is larger than the tail it reads.
std::string paddedSession(const std::string& kind) {
  std::istringstream lines(readFile(sessionOf(kind)));
  std::string first, rest, line;
  std::getline(lines, first);
  while (std::getline(lines, line)) rest += line + "\n";
  const std::string filler = R"({"timestamp":"2026-12-18T08:37:00.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
                             std::string(60 * 1024, 'x') + "\"}]}}\n";
  std::string session = first + "\n";
  while (session.size() < 2 * kSessionTailBytes + kSessionHeadBytes) session += filler;
  return session + rest;
}

// What Codex 0.177.3 refused at start for a Windows path (configs.json keeps the config and its
// words: "config.toml:3:32: too few unicode value digits"), with the line ends Notepad writes.
std::string windowsPathConfig() {
  std::ifstream file(records() / "configs.json");
  json configs = json::parse(file);
  std::string text;
  for (const json& line : configs["configs"]["windows-path"]["config"]) text += line.get<std::string>() + "\r\n";
  return text;
}

struct ProfileHome {
  fs::path path;
  explicit ProfileHome(fs::path where) : path(std::move(where)) { fs::remove_all(path); }
  ~ProfileHome() { fs::remove_all(path); }
};

TEST(WineDoctor, ReadsCodexsRecordsInTheUsersProfile) {
  ASSERT_NE(std::getenv("WINEPREFIX"), nullptr) << "run tests/wine/run.sh";
  TempDir dir;
  FakePrograms fakes;
  ProgramOptions options = wineProgram(fakes, dir.path() / "unused");
  options.env.emplace_back("CODEX_HOME", std::nullopt);
  Program program(std::move(options));
  ASSERT_TRUE(program.ready()) << program.stderrText();

  // The doctor names the home it reads: %USERPROFILE%\.codex, which does not exist yet.
  HTTPReply empty = program.api("GET", "/api/doctor");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const std::string shownHome = json::parse(empty.body)["home"].get<std::string>();
  ASSERT_TRUE(shownHome.starts_with("C:\\users\\") && shownHome.ends_with("\\.codex")) << shownHome;
  EXPECT_TRUE(json::parse(empty.body)["turns"].empty());
  ProfileHome home(inPrefix(shownHome));
  ASSERT_FALSE(home.path.empty());

  for (const char* kind : {"key-401", "rate-limit-429", "idle", "unreachable", "edit-rewritten"}) {
    const fs::path session = sessionOf(kind);
    fs::create_directories(home.path / "sessions" / "2026" / "12" / "18");
    fs::copy_file(session, home.path / "sessions" / "2026" / "12" / "18" / session.filename());
  }
  const std::string big = paddedSession("server-500");
  ASSERT_GT(big.size(), 2 * kSessionTailBytes);
  fs::create_directories(home.path / "sessions" / "2026" / "12" / "19");
  std::ofstream(home.path / "sessions" / "2026" / "12" / "19" / "rollout-2026-12-19T08-00-00-big.jsonl", std::ios::binary)
      << big;
  std::ofstream(home.path / "config.toml", std::ios::binary) << windowsPathConfig();

  HTTPReply reply = program.api("GET", "/api/doctor");
  ASSERT_EQ(reply.status, 200) << reply.body;
  HTTPReply report = program.api("GET", "/api/report");
  (void)program.api("POST", "/api/quit", "{}");
  const std::string reportText = json::parse(report.body)["text"].get<std::string>();
  EXPECT_NE(reportText.find("【最近的 Codex 对话】"), std::string::npos) << reportText;
  EXPECT_NE(reportText.find("服务拒绝了 API 密钥"), std::string::npos) << reportText;
  json doctor = json::parse(reply.body);
  EXPECT_EQ(doctor["home"], shownHome);

  // Codex said 3:32 of this config.toml; the doctor says the same place and both effects.
  EXPECT_EQ(doctor["config"]["ok"], false);
  ASSERT_EQ(doctor["config"]["problems"].size(), 1u) << doctor["config"].dump();
  const json& problem = doctor["config"]["problems"][0];
  EXPECT_EQ(problem["line"], 3);
  EXPECT_EQ(problem["column"], 32);
  EXPECT_NE(problem["message"].get<std::string>().find("Windows 路径"), std::string::npos) << problem["message"];
  EXPECT_EQ(problem["cli"], "Codex 命令行无法启动");
  EXPECT_EQ(problem["desktop"], "桌面版会忽略此配置，改用内置默认设置（OpenAI 登录），你的中转服务不会被使用");
  EXPECT_EQ(problem["message"].get<std::string>().find("sk-capture-key"), std::string::npos);

  // Each kind in the check's words, the large file's turn among them.
  std::multiset<std::pair<std::string, std::string>> outcomes;
  for (const json& turn : doctor["turns"]) {
    outcomes.emplace(turn["outcome"].get<std::string>(), turn["verdict"].get<std::string>());
    EXPECT_EQ(turn["provider"], "zarmo_installer");
    EXPECT_EQ(turn["ours"], true);
    EXPECT_EQ(turn["model"], "gpt-5.5");
  }
  const std::multiset<std::pair<std::string, std::string>> expected = {
      {"failed", "key"},          {"failed", "rate-limit"}, {"failed", "timeout"},
      {"interrupted", ""},        {"edit-rewritten", "tools"}, {"failed", "server"}};
  EXPECT_EQ(outcomes, expected);

  // The same turns, newest first, as the Linux build reads them from the same files.
  nlohmann::ordered_json native = toJSON(diagnose({home.path.string()}));
  EXPECT_EQ(doctor["turns"].dump(), json::parse(native["turns"].dump()).dump());
}

}  // namespace
}  // namespace zarmo::test
