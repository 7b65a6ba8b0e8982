// Configs users really have, written over by this program, start the real Codex CLI: for each
// case of the table, after writeConfig, `codex exec` runs a turn against the provider just
// written (the local fake provider sees Codex's request with the key and the expected model).
// Today's Codex refuses to start at all with a top-level `profile` key; profiles now live in
// files beside config.toml (`<name>.config.toml`, chosen with `--profile`).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "connection/config_writer.h"
#include "os/os.h"
#include "support/codex_cli.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "sk-codex-starts";
constexpr std::string_view kModel = "written-model";

std::string sse(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

CannedReply workingStream(const ReceivedRequest&) {
  std::string body =
      sse("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})") +
      sse("response.output_item.done",
          R"({"type":"response.output_item.done","item":{"type":"message","role":"assistant","id":"msg_1","content":[{"type":"output_text","text":"ok"}]}})") +
      sse("response.completed",
          R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":5,"input_tokens_details":null,"output_tokens":1,"output_tokens_details":null,"total_tokens":6}}})");
  return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = std::move(body)};
}

// A provider elsewhere that answers nothing useful, for configs that name one.
constexpr std::string_view kElsewhere =
    "[model_providers.elsewhere]\nname = 'Elsewhere'\nbase_url = 'http://127.0.0.1:9/v1'\n"
    "wire_api = 'responses'\n";

struct StartCase {
  const char* name;
  std::string config;                                        // config.toml before the write
  std::vector<std::pair<std::string, std::string>> files;    // more files in the Codex home
  std::vector<std::string> codexArgs;
  std::string model;  // what Codex must ask the written provider for
};

const std::vector<StartCase> kCases = {
    {"legacy profile key and its table",
     "model = 'theirs'\nprofile = \"work\"\n[profiles.work]\nmodel = 'work-model'\n"
     "model_provider = 'elsewhere'\n" + std::string(kElsewhere),
     {}, {}, std::string(kModel)},
    {"legacy profile key naming no table", "model = 'theirs'\nprofile = \"work\"\n", {}, {},
     std::string(kModel)},
    {"profile file chosen with --profile", "model = 'theirs'\n",
     {{"work.config.toml", "model = 'work-model'\n"}}, {"--profile", "work"}, "work-model"},
    {"profile file of another provider, not chosen", "model = 'theirs'\n",
     {{"work.config.toml", "model_provider = 'elsewhere'\n" + std::string(kElsewhere)}}, {},
     std::string(kModel)},
};

struct Started {
  std::string problem;  // empty when Codex ran the turn against the written provider
};

Started runCase(const fs::path& cli, const StartCase& c) {
  TestServer provider(workingStream);
  TempDir dir;
  const fs::path home = dir.path() / "codex-home";
  dir.write("codex-home/config.toml", c.config);
  for (const auto& [name, text] : c.files) dir.write("codex-home/" + name, text);
  ConfigWriteResult written =
      writeConfig(home.string(), {.providerName = "Starts", .baseURL = provider.url("/v1"),
                                  .model = std::string(kModel), .key = std::string(kKey),
                                  .reasoning = "low"});
  if (!written.status) return {"writeConfig: " + written.status.error().message};

  fs::create_directories(dir.path() / "work");
  std::vector<std::string> args = {"CODEX_HOME=" + home.string(), "NO_COLOR=1", cli.string(), "exec",
                                   "--skip-git-repo-check", "--ephemeral", "--strict-config",
                                   "-C", (dir.path() / "work").string()};
  args.insert(args.end(), c.codexArgs.begin(), c.codexArgs.end());
  args.push_back("Reply with the single word ok.");
  os::ProgramResult codex = os::runProgram({.program = "env", .args = args,
                                            .deadline = std::chrono::steady_clock::now() + 90s,
                                            .captureOutput = true});
  const std::string config = readFile(home / "config.toml");
  if (!codex.status) return {"codex exec failed:\n" + codex.output + "\nconfig.toml:\n" + config};

  for (const ReceivedRequest& request : provider.requests()) {
    if (request.method != "POST" || request.target != "/v1/responses") continue;
    const std::string* auth = request.header("Authorization");
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (auth && *auth == "Bearer " + std::string(kKey) && body.is_object() &&
        body.value("model", "") == c.model) {
      return {};
    }
  }
  return {"the written provider saw no turn for " + c.model + "; codex said:\n" + codex.output};
}

TEST(CodexStarts, AfterTheWriteForConfigsUsersHave) {
  auto cli = codexCLI();
  ASSERT_TRUE(cli) << cli.error().message;

  std::vector<std::future<Started>> running;
  for (const StartCase& c : kCases) {
    running.push_back(std::async(std::launch::async, [&] { return runCase(*cli, c); }));
  }
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    Started started = running[i].get();
    EXPECT_EQ(started.problem, "") << kCases[i].name;
  }
}

}  // namespace
}  // namespace zarmo::test
