// The doctor over records the pinned Codex CLI wrote (tests/data/codex-records, made by
// scripts/capture-codex-records.mjs): the verdict for each failure kind, what it never shows, its
// bounds, and the start-up lint against what Codex itself said of each bad config.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/config_writer.h"
#include "doctor/doctor.h"
#include "report/doctor_section.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

fs::path records() { return fs::path(test::kSourceDir) / "tests" / "data" / "codex-records"; }

struct Expected {
  const char* kind;
  const char* outcome;
  const char* verdict;
};

// What each captured failure means, in the check's words.
constexpr Expected kCaptured[] = {
    {"completed", "completed", ""},
    {"key-401", "failed", "key"},
    {"quota-403", "failed", "rate-limit"},  // quota words weigh more than the status
    {"official-only-403", "failed", "official-only"},
    {"model-404", "failed", "model"},
    {"custom-400", "failed", "rejected"},
    {"rate-limit-429", "failed", "rate-limit"},
    {"server-500", "failed", "server"},
    {"html-502", "failed", "server"},
    {"stream-cut", "failed", "stream-cut"},
    {"idle", "failed", "timeout"},
    {"response-failed", "failed", "failed"},
    {"unreachable", "interrupted", ""},
    {"edit-rewritten", "edit-rewritten", "tools"},
};

TEST(Doctor, JudgesEachCapturedFailureInTheChecksWords) {
  for (const Expected& expected : kCaptured) {
    SCOPED_TRACE(expected.kind);
    DoctorReport report = diagnose({(records() / expected.kind).string()});
    ASSERT_EQ(report.turns.size(), 1u);
    const DoctorTurn& turn = report.turns.front();
    EXPECT_EQ(outcomeWord(turn.outcome), expected.outcome);
    EXPECT_EQ(turn.verdict, expected.verdict);
    EXPECT_EQ(turn.provider, kInstallerProvider);
    EXPECT_TRUE(turn.ours);
    EXPECT_EQ(turn.model, "gpt-5.5");
    EXPECT_TRUE(turn.time.starts_with("20")) << turn.time;
    if (!std::string_view(expected.verdict).empty()) {
      EXPECT_FALSE(turn.message.empty());
      EXPECT_FALSE(turn.advice.empty());
    }
    // Codex's own address and request ID are never the provider's words.
    EXPECT_EQ(turn.message.find("127.0.0.1"), std::string::npos) << turn.message;
    EXPECT_EQ(turn.message.find("<html"), std::string::npos) << turn.message;
  }
}

TEST(Doctor, QuotesTheProvidersTextAsTheCheckDoes) {
  DoctorReport report = diagnose({(records() / "official-only-403").string()});
  ASSERT_EQ(report.turns.size(), 1u);
  EXPECT_NE(report.turns[0].message.find("This account only allows Codex official clients"), std::string::npos);
  EXPECT_NE(report.turns[0].message.find("HTTP 403"), std::string::npos);
}

TEST(Doctor, AHomeWithoutSessionsIsNormal) {
  TempDir dir;
  DoctorReport missing = diagnose({(dir.path() / "nowhere").string()});
  EXPECT_FALSE(missing.homeExists);
  EXPECT_TRUE(missing.turns.empty());
  EXPECT_TRUE(missing.notes.empty());
  ReportSection section = codexTurnsSection(missing);
  ASSERT_EQ(section.items.size(), 1u);
  EXPECT_EQ(section.items[0].detail, "还没有 Codex 会话记录");
  EXPECT_EQ(section.items[0].state, ItemState::ok);
}

std::string line(const nlohmann::json& record) { return record.dump() + "\n"; }

nlohmann::json settings(const std::string& provider, const std::string& model) {
  return {{"timestamp", "2099-01-01T00:00:00.000Z"}, {"type", "event_msg"},
          {"payload", {{"type", "thread_settings_applied"},
                       {"thread_settings", {{"model", model}, {"model_provider_id", provider}, {"cwd", "/home/u/secret-project"}}}}}};
}

nlohmann::json failure(const std::string& time, const std::string& message, int status) {
  return {{"timestamp", time}, {"type", "event_msg"},
          {"payload", {{"type", "task_complete"}, {"last_agent_message", nullptr},
                       {"error", {{"message", message},
                                  {"codex_error_info", {{"http_connection_failed", {{"http_status_code", status}}}}}}}}}};
}

nlohmann::json prompt(const std::string& text) {
  return {{"timestamp", "2099-01-01T00:00:00.000Z"}, {"type", "response_item"},
          {"payload", {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}}}};
}

TEST(Doctor, ShowsNoPromptCodePathOrKeyFromTheRecords) {
  TempDir dir;
  const std::string key = "sk-planted-key-0123456789abcdef";
  dir.write("config.toml", "model_provider = \"zarmo_installer\"\n[model_providers.zarmo_installer]\nname = \"Z\"\n"
                           "base_url = \"https://relay.example/v1\"\nexperimental_bearer_token = \"" + key + "\"\n");
  std::string session = line({{"timestamp", "2099-01-01T00:00:00.000Z"}, {"type", "session_meta"},
                              {"payload", {{"cwd", "/home/u/secret-project"}, {"model_provider", "zarmo_installer"},
                                           {"git", {{"repository_url", "https://git.example/secret-repo.git"}}}}}});
  session += line(settings("zarmo_installer", "gpt-5.5"));
  session += line(prompt("PLANTED-PROMPT please fix int secretFunction() { return 42; }"));
  session += line({{"timestamp", "2099-01-01T00:00:01.000Z"}, {"type", "response_item"},
                   {"payload", {{"type", "function_call"}, {"name", "shell"}, {"arguments", "{\"cmd\":\"PLANTED-ARGUMENT\"}"}}}});
  session += line(failure("2099-01-01T00:00:02.000Z",
                          "unexpected status 401 Unauthorized: bad key " + key + " Bearer sk-other-planted-9876543210 for "
                          "https://user:PLANTED-PASSWORD@relay.example/v1?key=PLANTED-QUERY, url: https://relay.example/v1/responses",
                          401));
  dir.write("sessions/2099/01/01/rollout-2099-01-01T00-00-00-x.jsonl", session);

  DoctorReport report = diagnose({dir.path().string()});
  ASSERT_EQ(report.turns.size(), 1u);
  EXPECT_EQ(report.turns[0].verdict, "key");
  std::string shown = toJSON(report).dump() + reportText(Report{.preview = false, .sections = {codexTurnsSection(report)}});
  for (std::string planted : {std::string("PLANTED-PROMPT"), std::string("secretFunction"), std::string("PLANTED-ARGUMENT"),
                              std::string("secret-project"), std::string("secret-repo"), std::string("PLANTED-PASSWORD"),
                              std::string("PLANTED-QUERY"), key.substr(8, 12), std::string("other-planted-98765")}) {
    EXPECT_EQ(shown.find(planted), std::string::npos) << planted << " in " << shown;
  }
}

TEST(Doctor, ReadsOnlyTheEndOfALargeFileAndSkipsWhatItCannotRead) {
  TempDir dir;
  std::string session = line(settings("other_relay", "m1"));
  std::string filler = line(prompt(std::string(100 * 1024, 'x')));
  while (session.size() < 3 * kSessionTailBytes) session += filler;
  session += line(settings("other_relay", "m1"));
  session += line(failure("2099-01-01T00:00:02.000Z", "unexpected status 500 Internal Server Error: boom, url: x", 500));
  dir.write("sessions/2099/01/01/rollout-2099-01-01T00-00-00-big.jsonl", session);
  dir.write("sessions/2099/01/02/rollout-2099-01-02T00-00-00-packed.jsonl.zst", "\x28\xb5\x2f\xfd");

  DoctorReport report = diagnose({dir.path().string()});
  ASSERT_EQ(report.turns.size(), 1u);
  EXPECT_EQ(report.turns[0].provider, "other_relay");
  EXPECT_FALSE(report.turns[0].ours);
  EXPECT_EQ(report.turns[0].verdict, "server");
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes[0].find(".jsonl.zst"), std::string::npos);
  ReportSection section = codexTurnsSection(report);
  EXPECT_NE(section.items[0].detail.find("其他服务（other_relay），与本程序写入的服务无关"), std::string::npos);
}

TEST(Doctor, KeepsTheNewestTwentyTurnsAndMarksThoseBeforeTheLastWrite) {
  TempDir dir;
  ASSERT_TRUE(writeConfig(dir.path().string(), Connection{"Relay", "https://relay.example/v1", "gpt-5.5", "sk-0123456789abcdef", ""}).status);
  std::string old = line(settings("zarmo_installer", "gpt-5.5"));
  for (int i = 0; i < 30; ++i) {
    old += line(failure("2000-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z",
                        "unexpected status 401 Unauthorized: no, url: x", 401));
  }
  dir.write("sessions/2000/01/01/rollout-2000-01-01T00-00-00-old.jsonl", old);
  dir.write("sessions/2099/01/01/rollout-2099-01-01T00-00-00-new.jsonl",
            line(settings("zarmo_installer", "gpt-5.5")) +
                line(failure("2099-01-01T00:00:00.000Z", "exceeded retry limit, last status: 429 Too Many Requests", 429)));

  DoctorReport report = diagnose({dir.path().string()});
  ASSERT_EQ(report.turns.size(), kDoctorTurnLimit);
  EXPECT_EQ(report.turns[0].time, "2099-01-01T00:00:00.000Z");
  EXPECT_TRUE(report.turns[0].afterLastWrite);
  EXPECT_EQ(report.turns[0].verdict, "rate-limit");
  EXPECT_EQ(report.turns[1].time, "2000-01-01T00:00:29.000Z");
  EXPECT_FALSE(report.turns[1].afterLastWrite);
  EXPECT_EQ(lastFailureOfOurs(report), &report.turns[0]);
  EXPECT_TRUE(report.problems.empty());  // the program's own write starts Codex
}

// Each bad config Codex refused at start (configs.json holds the config and what Codex said).
TEST(ConfigLint, FindsWhatCodexRefusesAtStart) {
  std::ifstream file(records() / "configs.json");
  nlohmann::json captured = nlohmann::json::parse(file);
  ASSERT_GE(captured["configs"].size(), 7u);
  for (const auto& [kind, config] : captured["configs"].items()) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(config["exit"], 1) << "Codex started with this config";
    std::string text;
    for (const auto& each : config["config"]) text += each.get<std::string>() + "\n";
    std::vector<ConfigProblem> problems = lintConfig(text);
    ASSERT_EQ(problems.size(), 1u);
    // Codex names the line of a TOML error as "config.toml:<line>:<column>:"; the lint names the same line.
    std::string said = config["said"].dump();
    if (auto at = said.find("/config.toml:"); at != std::string::npos) {
      ++at;
      ASSERT_TRUE(problems[0].line.has_value());
      EXPECT_EQ(said.substr(at + 12, said.find(':', at + 12) - at - 12), std::to_string(*problems[0].line));
    }
  }
  EXPECT_TRUE(lintConfig("").empty());
  EXPECT_TRUE(lintConfig("model_provider = \"openai\"\nmodel = \"gpt-5.5\"\n").empty());
}

TEST(ConfigLint, NamesTheWindowsPathAndThePlacesItStands) {
  std::vector<ConfigProblem> path = lintConfig("model = \"x\"\nmodel_instructions_file = \"C:\\Users\\me\\a.md\"\n");
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].line, 2);
  EXPECT_TRUE(path[0].column.has_value());
  EXPECT_NE(path[0].message.find("Windows 路径"), std::string::npos);

  std::vector<ConfigProblem> profile = lintConfig("model = \"x\"\nprofile = \"work\"\n");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].line, 2);
  EXPECT_NE(profile[0].message.find("重新写入连接即可修正"), std::string::npos);

  std::vector<ConfigProblem> chat = lintConfig("[model_providers.mine]\nname = \"m\"\nwire_api = \"chat\"\n");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].line, 3);
  EXPECT_NE(chat[0].message.find("请手动修改"), std::string::npos);
}

TEST(Doctor, PreviewReadsNothing) {
  DoctorReport report = previewDoctor({"/nonexistent/codex-home"});
  ASSERT_FALSE(report.turns.empty());
  EXPECT_EQ(report.turns[0].verdict, "key");
  nlohmann::ordered_json json = toJSON(report);
  EXPECT_EQ(json["home"], "/nonexistent/codex-home");
  EXPECT_EQ(json["config"]["ok"], true);
}

}  // namespace
}  // namespace zarmo
