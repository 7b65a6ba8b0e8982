// POST /api/restore through the built program. The backups come from real installs of the config
// step alone, so the restore meets exactly what the config writer leaves on disk. A restore puts
// back the bytes from before the install, answers every refusal without touching a file, and
// always gives the busy mark back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/backup.h"
#include "support/named_process.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kRestored = "已恢复安装前配置，请完全退出并重开 ChatGPT。备份：";
constexpr const char* kClientsRunning =
    "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再恢复配置";
constexpr const char* kPreview = "预览模式：未更改任何文件";
constexpr const char* kChangedByLaterInstall =
    "安装后配置已被之后的安装改写；请先恢复较新的备份，或使用“恢复到最初的配置”";
constexpr const char* kChangedByAnotherTool = "安装后配置已被其他工具修改，已停止恢复；请手动比较备份";

// A hand-written config.toml that no writer would produce: comments, CRLF line ends, a hex integer
// and non-ASCII text. Only a byte-exact copy brings it back.
const std::string kOriginal =
    "# mine\r\nmodel = 'old'   # trailing comment\r\n\"名字\" = \"张三\"\r\n"
    "[profiles.a]\r\nn = 0x10\r\n";

std::string text(const HTTPReply& reply, const char* key) {
  json body = json::parse(reply.body, nullptr, false);
  return body.is_object() && body[key].is_string() ? body[key].get<std::string>() : reply.body;
}

// Every file below the folder with its bytes, to show that a refusal changed nothing.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(folder)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    tree[name] = entry.is_regular_file() ? readFile(entry.path()) : "<folder>";
  }
  return tree;
}

std::string manifestState(const fs::path& backup) {
  auto snapshot = decodeSnapshot(readFile(backup / "manifest.json"));
  return snapshot ? snapshot->state : "<invalid manifest>";
}

// The program on a Codex home folder of its own.
class Session {
 public:
  // In a process table of its own: it sees only the client processes the test starts there.
  explicit Session(std::vector<std::string> flags = {}) { start(std::move(flags)); }

  const fs::path& home() const { return home_; }
  const TempDir& dir() const { return dir_; }
  Program& program() { return *program_; }

  // Ends the running program and starts a new one on the same Codex home folder.
  void start(std::vector<std::string> flags) {
    program_.reset();
    ProgramOptions options;
    options.args = {"-no-browser"};
    options.args.insert(options.args.end(), flags.begin(), flags.end());
    options.env = {{"CODEX_HOME", home_.string()}};
    options.ownProcessTable = true;
    program_ = std::make_unique<Program>(std::move(options));
    ASSERT_TRUE(program_->ready()) << program_->stderrText();
  }

  json job() const { return json::parse(program_->api("GET", "/api/state").body)["job"]; }
  HTTPReply restore() const { return program_->api("POST", "/api/restore", "{}"); }

  // Installs the config step alone, waits for the job to end and returns its backup folder.
  std::string install(const std::string& model = "acme-large") {
    json body = {{"providerName", "Acme"}, {"baseURL", "https://api.acme.test/v1"},
                 {"model", model},  {"key", "sk-acme-0123456789"},
                 {"reasoning", "high"},    {"configure", true}};
    HTTPReply started = program_->api("POST", "/api/install", body.dump());
    EXPECT_EQ(started.status, 200) << started.body;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      json now = job();
      if (!now["running"].get<bool>()) {
        EXPECT_EQ(now["state"], "complete") << now.dump();
        return now["backup"].get<std::string>();
      }
      std::this_thread::sleep_for(30ms);
    }
    ADD_FAILURE() << "the install did not end";
    return "";
  }

 private:
  TempDir dir_;
  fs::path home_ = dir_.path() / "codex";
  std::unique_ptr<Program> program_;
};

TEST(Restore, BringsBackTheBytesFromBeforeTheInstall) {
  // nullopt: there was no config.toml before, so the restore removes the one the install made.
  const std::optional<std::string> originals[] = {kOriginal, std::nullopt};
  for (const std::optional<std::string>& original : originals) {
    SCOPED_TRACE(original ? "config.toml existed" : "no config.toml before");
    Session session;
    const fs::path config = session.home() / "config.toml";
    if (original) session.dir().write("codex/config.toml", *original);
    const std::string backup = session.install();
    ASSERT_TRUE(fs::is_directory(backup)) << backup;
    ASSERT_NE(readFile(config), original.value_or(""));

    HTTPReply restored = session.restore();
    EXPECT_EQ(restored.status, 200);
    EXPECT_EQ(text(restored, "message"), kRestored + backup);
    if (original) {
      EXPECT_EQ(readFile(config), *original);
    } else {
      EXPECT_FALSE(fs::exists(config));
    }
    EXPECT_EQ(manifestState(backup), "restored");

    // The restore borrowed the busy mark only: the finished job is shown as it was.
    json job = session.job();
    EXPECT_FALSE(job["running"].get<bool>());
    EXPECT_EQ(job["state"], "complete");
    EXPECT_EQ(job["backup"], backup);

    // A backup is restored once; the second press neither falls back nor writes.
    const auto before = treeOf(session.home());
    HTTPReply again = session.restore();
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(text(again, "error"), "最近一次安装的配置已经恢复");
    EXPECT_EQ(treeOf(session.home()), before);
  }
}

TEST(Restore, WhatRestoreLatestFindsIsA400AndChangesNothing) {
  struct Case {
    const char* name;
    bool install;              // a complete backup from a real install comes first
    const char* newestFolder;  // then an empty folder with a later name, if set
    const char* rootFile;      // or a plain file in the backup root, if set
    const char* error;
  };
  const Case cases[] = {
      {"no backup root", false, nullptr, nullptr, "没有找到本安装器的配置备份"},
      {"backup root holds only files", false, nullptr, "20990101T000000.000000000Z",
       "没有可恢复的备份"},
      {"newest folder without manifest", true, "20990101T000000.000000000Z", nullptr,
       "备份清单无法读取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    const fs::path root = session.home() / "zarmo-installer-backups";
    std::string older;
    if (c.install) older = session.install();
    if (c.newestFolder) fs::create_directories(root / c.newestFolder);
    if (c.rootFile) session.dir().write("codex/zarmo-installer-backups/" + std::string(c.rootFile), "x");
    const auto before = treeOf(session.home());

    HTTPReply reply = session.restore();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(text(reply, "error"), c.error);
    EXPECT_EQ(treeOf(session.home()), before);
    if (!older.empty()) {
      EXPECT_EQ(manifestState(older), "applied");
    }
    EXPECT_FALSE(session.job()["running"].get<bool>());
  }
}

TEST(Restore, ARunningClientIsRefusedWith409UntilItQuits) {
  Session session;
  session.dir().write("codex/config.toml", kOriginal);
  const std::string backup = session.install();
  const auto before = treeOf(session.home());
  {
    NamedProcess codex(session.program(), session.dir().path() / "bin", "codex");
    HTTPReply refused = session.restore();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(text(refused, "error"), kClientsRunning);
    // The refusal names what it saw, so the page can say what to quit.
    EXPECT_EQ(json::parse(refused.body, nullptr, false)["running"], json::array({"Codex"}));
    EXPECT_EQ(treeOf(session.home()), before);
  }
  HTTPReply restored = session.restore();
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(text(restored, "message"), kRestored + backup);
  EXPECT_EQ(readFile(session.home() / "config.toml"), kOriginal);
}

TEST(Restore, PreviewTouchesNothingAndGivesTheBusyMarkBack) {
  Session session;
  session.dir().write("codex/config.toml", kOriginal);
  session.install();
  session.start({"-preview"});
  const auto before = treeOf(session.home());
  // A restorable backup is there, yet nothing may be read or written.
  for (int press = 0; press < 2; ++press) {
    HTTPReply reply = session.restore();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(text(reply, "message"), kPreview);
  }
  EXPECT_EQ(treeOf(session.home()), before);
  json job = session.job();
  EXPECT_FALSE(job["running"].get<bool>());
  EXPECT_EQ(job["state"], "idle");
  EXPECT_EQ(session.program().api("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(session.program().waitExit(), 0);
}

// The plan, the backup history, a chosen backup and the walk back, through the real routes.
TEST(BackupHistory, PlanListChosenRestoreAndWalkBackOverTwoInstalls) {
  Session session;
  const fs::path config = session.home() / "config.toml";
  session.dir().write("codex/config.toml", kOriginal);

  // The plan shows the write before it happens, with the key hidden, and touches nothing.
  json request = {{"providerName", "Acme"}, {"baseURL", "https://api.acme.test/v1"},
                  {"model", "acme-large"},  {"key", "sk-acme-0123456789"},
                  {"reasoning", "high"}};
  auto before = treeOf(session.home());
  HTTPReply plan = session.program().api("POST", "/api/plan", request.dump());
  ASSERT_EQ(plan.status, 200) << plan.body;
  json planned = json::parse(plan.body);
  EXPECT_TRUE(planned["existed"].get<bool>());
  EXPECT_TRUE(planned["changed"].get<bool>());
  EXPECT_FALSE(planned["layoutKept"].get<bool>());
  const std::string diff = planned["diff"];
  // Comments are counted, never shown; a secret's line shows that it changes, not its value.
  EXPECT_EQ(diff.find("# mine"), std::string::npos) << diff;
  EXPECT_EQ(planned["notes"], json::array({"将删除 2 行注释。"}));
  EXPECT_NE(diff.find("\n+experimental_bearer_token = '（已隐藏）'\n"), std::string::npos) << diff;
  EXPECT_EQ(plan.body.find("0123456789"), std::string::npos);
  EXPECT_EQ(treeOf(session.home()), before);
  // A refusal of the config step comes back as its message.
  request["reasoning"] = "extreme";
  HTTPReply refused = session.program().api("POST", "/api/plan", request.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(text(refused, "error"), "推理强度不正确");

  const std::string first = session.install();
  const std::string second = session.install("acme-small");
  HTTPReply listed = session.program().api("GET", "/api/backups");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json backups = json::parse(listed.body)["backups"];
  ASSERT_EQ(backups.size(), 2u) << backups.dump();
  EXPECT_EQ(backups[0]["folder"], second);
  EXPECT_EQ(backups[1]["folder"], first);
  EXPECT_EQ(backups[0]["state"], "applied");
  EXPECT_TRUE(backups[1]["existed"].get<bool>());
  EXPECT_EQ(backups[1]["before"]["model"], "old");
  EXPECT_EQ(backups[1]["after"]["model"], "acme-large");
  EXPECT_EQ(backups[0]["after"]["model"], "acme-small");
  EXPECT_EQ(backups[0]["after"]["baseURL"], "https://api.acme.test/v1");
  EXPECT_TRUE(backups[0]["restorable"].get<bool>());
  EXPECT_FALSE(backups[1]["restorable"].get<bool>());
  // The newer install changed what the older one wrote: restore the newer first, or walk back.
  EXPECT_EQ(backups[1]["refusal"], kChangedByLaterInstall);
  EXPECT_EQ(listed.body.find("0123456789"), std::string::npos);

  // A chosen name must be one listed folder; the older backup alone does not fit the file now.
  const std::string firstName = fs::path(first).filename().string();
  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {json{{"backup", "../" + firstName}}.dump(), 400, "备份名称无效，请从备份记录中选择"},
      {json{{"backup", ".."}}.dump(), 400, "备份名称无效，请从备份记录中选择"},
      {json{{"backup", "20990101T000000.000000000Z"}}.dump(), 400,
       "没有找到这个备份，请刷新备份记录后重试"},
      {json{{"backup", firstName}}.dump(), 400, kChangedByLaterInstall},
      {R"({"backup":5})", 400, "请求格式不正确"},
  };
  before = treeOf(session.home());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HTTPReply reply = session.program().api("POST", "/api/restore", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(text(reply, "error"), c.error);
    EXPECT_EQ(treeOf(session.home()), before);
  }

  HTTPReply chosen = session.program().api(
      "POST", "/api/restore", json{{"backup", fs::path(second).filename().string()}}.dump());
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(text(chosen, "message"), kRestored + second);
  // The walk passes over the restored backup and restores the others: the original bytes.
  session.install("acme-mini");
  HTTPReply walked = session.program().api("POST", "/api/restore/original", "{}");
  EXPECT_EQ(walked.status, 200) << walked.body;
  EXPECT_TRUE(text(walked, "message").starts_with("已恢复到最初的配置（依次恢复 2 个备份），请完全退出并重开 ChatGPT。最早的备份：" + first))
      << walked.body;
  EXPECT_EQ(readFile(config), kOriginal);
  HTTPReply nothing = session.program().api("POST", "/api/restore/original", "{}");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_FALSE(session.job()["running"].get<bool>());

  // The history is a token route like the others; other GETs stay 405.
  EXPECT_EQ(session.program().api("GET", "/api/plan").status, 405);
}

// A hand edit after two installs: the history and the restore route name another tool for both
// backups, the older one included, and nothing is written.
TEST(BackupHistory, AnEditByAnotherToolIsNamedForEveryBackup) {
  Session session;
  const fs::path config = session.home() / "config.toml";
  session.dir().write("codex/config.toml", kOriginal);
  const std::string first = session.install();
  session.install("acme-small");
  const std::string edited = readFile(config) + "# edited by hand\n";
  session.dir().write("codex/config.toml", edited);

  HTTPReply listed = session.program().api("GET", "/api/backups");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json backups = json::parse(listed.body)["backups"];
  ASSERT_EQ(backups.size(), 2u) << backups.dump();
  for (const json& backup : backups) {
    EXPECT_FALSE(backup["restorable"].get<bool>());
    EXPECT_EQ(backup["refusal"], kChangedByAnotherTool);
  }
  HTTPReply refused = session.program().api(
      "POST", "/api/restore", json{{"backup", fs::path(first).filename().string()}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(text(refused, "error"), kChangedByAnotherTool);
  EXPECT_EQ(readFile(config), edited);
}

}  // namespace
}  // namespace zarmo::test
