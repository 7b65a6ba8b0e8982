// One vocabulary: for each kind of refusal, the real Codex CLI (pinned, from npm) runs a turn
// against a fake provider and records it in its own Codex home; the connection check meets a fresh
// fake of the same kind; the doctor's verdict for Codex's record must equal the check's verdict.
// This is also the drift test of tests/data/codex-records: each run is a fresh capture by the
// pinned CLI, and where a kept fixture holds the same kind of refusal, the fresh record must read as
// the kept one does (outcome, Codex's error kind and status, verdict), so a change in what Codex
// records shows here before the fixtures go stale.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "connection/config_writer.h"
#include "connection/connection_check.h"
#include "doctor/doctor.h"
#include "doctor/session_files.h"
#include "os/os.h"
#include "support/codex_cli.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/test_server.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

CannedReply refusal(int status, std::string body) {
  return CannedReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

struct Kind {
  const char* name;
  const char* stored;  // the kept fixture of the same refusal in tests/data/codex-records, if any
  std::function<CannedReply()> reply;
};

const Kind kKinds[] = {
    {"bad key", "key-401", [] { return refusal(401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})"); }},
    {"official clients only", "official-only-403", [] { return refusal(403, R"({"error":{"message":"This account only allows Codex official clients"}})"); }},
    {"model unknown", "model-404", [] { return refusal(404, R"({"error":{"message":"The model `gpt-5.5` does not exist or you do not have access to it.","code":"model_not_found"}})"); }},
    {"effort refused", nullptr, [] { return refusal(400, R"({"error":{"message":"Unsupported value: 'reasoning.effort' does not support 'high' with this model.","param":"reasoning.effort"}})"); }},
    {"response.failed", "response-failed", [] {
       return CannedReply{.headers = {{"Content-Type", "text/event-stream"}},
                          .body = "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"id\":\"resp_1\","
                                  "\"error\":{\"code\":\"server_error\",\"message\":\"upstream failed\"}}}\n\n"};
     }},
};

// What a record says, as far as a verdict depends on it.
struct RecordReading {
  std::string outcome;
  std::string errorKind{};
  std::string verdict{};
  std::optional<int> httpStatus{};
  bool operator==(const RecordReading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RecordReading& reading) {
  return out << "{" << reading.outcome << ", " << reading.errorKind << ", "
             << (reading.httpStatus ? std::to_string(*reading.httpStatus) : "no status") << ", " << reading.verdict << "}";
}

// The last turn of the newest session file under a Codex home.
std::optional<RecordReading> lastTurnRead(const fs::path& home) {
  auto files = newestSessionFiles(home);
  if (!files || files->files.empty()) return std::nullopt;
  auto turns = readSessionFile(files->files.front());
  if (!turns || turns->empty()) return std::nullopt;
  const RecordedTurn& turn = turns->back();
  RecordReading reading{.outcome = std::string(outcomeWord(turn.outcome))};
  if (turn.error) {
    reading.errorKind = turn.error->errorKind;
    reading.httpStatus = turn.error->httpStatus;
    reading.verdict = std::string(verdictWord(judgeRecordedError(*turn.error, turn.model).verdict));
  }
  return reading;
}

struct Verdicts {
  std::string doctor;
  std::string check;
  std::string codexOutput;
  std::optional<RecordReading> fresh;
};

Verdicts judgeBoth(const fs::path& cli, const Kind& kind) {
  Verdicts verdicts;
  auto answer = [&kind](const ReceivedRequest& request) {
    if (request.target.find("/responses") == std::string::npos) return refusal(404, R"({"error":{"message":"not found"}})");
    return kind.reply();
  };
  TempDir dir;
  const fs::path home = dir.path() / "codex-home";
  {
    TestServer forCodex(answer);
    Connection connection{"Agreement", forCodex.url("/v1"), "gpt-5.5", "sk-agreement-0123456789", "high"};
    if (!writeConfig(home.string(), connection).status) return verdicts;
    fs::create_directories(dir.path() / "work");
    os::ProgramResult codex = os::runProgram(
        {.program = "env",
         .args = {"CODEX_HOME=" + home.string(), "NO_COLOR=1", cli.string(), "exec", "--skip-git-repo-check", "-C",
                  (dir.path() / "work").string(), "Reply with the single word ok."},
         .deadline = std::chrono::steady_clock::now() + 150s,
         .captureOutput = true});
    verdicts.codexOutput = codex.output;
  }
  verdicts.fresh = lastTurnRead(home);
  DoctorReport report = diagnose({home.string()});
  if (!report.turns.empty()) verdicts.doctor = report.turns.front().verdict;
  TestServer forCheck(answer);
  Connection connection{"Agreement", forCheck.url("/v1"), "gpt-5.5", "sk-agreement-0123456789", "high"};
  verdicts.check = std::string(verdictWord(checkConnection(Context(), connection).verdict));
  return verdicts;
}

TEST(CodexDoctorAgreement, TheDoctorReadsCodexsRecordAsTheCheckJudgesTheSameProvider) {
  auto cli = codexCLI();
  ASSERT_TRUE(cli) << cli.error().message;
  std::vector<std::future<Verdicts>> runs;
  for (const Kind& kind : kKinds) runs.push_back(std::async(std::launch::async, judgeBoth, *cli, std::cref(kind)));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Verdicts verdicts = runs[i].get();
    SCOPED_TRACE(kKinds[i].name);
    EXPECT_FALSE(verdicts.doctor.empty()) << "no failed turn recorded; codex exec said:\n" << verdicts.codexOutput;
    EXPECT_EQ(verdicts.doctor, verdicts.check);
    if (kKinds[i].stored != nullptr) {
      auto stored = lastTurnRead(fs::path(kSourceDir) / "tests" / "data" / "codex-records" / kKinds[i].stored);
      ASSERT_TRUE(stored.has_value()) << kKinds[i].stored;
      EXPECT_EQ(verdicts.fresh, stored) << "Codex's fresh record reads otherwise than the kept " << kKinds[i].stored;
    }
  }
}

}  // namespace
}  // namespace zarmo::test
