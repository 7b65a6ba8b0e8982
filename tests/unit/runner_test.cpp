// The install runner's bookkeeping with stand-in step actions: the outside programs behind the real
// actions are covered by their own tests and by the black-box install tests.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <system_error>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "job/runner.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string id, state, detail;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> steps(App& app) {
  std::lock_guard lock(app.mu);
  std::vector<Seen> out;
  for (const Step& s : app.job.steps) out.push_back({s.id, s.state, s.detail});
  return out;
}

Request selection(bool chatgpt, bool ccswitch, bool configure) {
  Request request;
  request.model = "m1";
  request.chatGPT = chatgpt;
  request.ccSwitch = ccswitch;
  request.configure = configure;
  return request;
}

// A job as the install route leaves it, and actions that record what ran.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    app_.configDir = "/codex-home";
    app_.job = Job{.running = true, .state = "running", .steps = pendingSteps(), .backup = ""};
    actions_.keepAwake = [this] {
      calls_.push_back("hold");
      return [this] {
        // The page must be able to see the final state before the hold ends.
        std::lock_guard lock(app_.mu);
        calls_.push_back("release after " + app_.job.state +
                         (app_.job.running ? " (running)" : ""));
      };
    };
    actions_.installChatGPT = [this] { calls_.push_back("chatgpt"); return Status{}; };
    actions_.installCCSwitch = [this](const Progress&) { calls_.push_back("ccswitch"); return Status{}; };
    actions_.ensureClientsClosed = [this] { calls_.push_back("clients"); return Status{}; };
    actions_.writeConfig = [this](const std::string& dir, const Request& request) {
      calls_.push_back("write " + dir + " " + request.model);
      return ConfigWriteResult{"", {}};
    };
  }

  void run(Request request) { install(app_, std::move(request), actions_); }

  App app_;
  JobActions actions_;
  std::vector<std::string> calls_;
};

TEST_F(RunnerTest, AllStepsSucceed) {
  run(selection(true, true, true));
  EXPECT_EQ(calls_, (std::vector<std::string>{"hold", "chatgpt", "ccswitch", "clients",
                                              "write /codex-home m1", "release after complete"}));
  EXPECT_EQ(steps(app_),
            (std::vector<Seen>{
                {"chatgpt", "done", "已完成并复查"},
                {"ccswitch", "done", "已完成并复查"},
                {"config", "done", "配置已写入并校验；请重开 ChatGPT，模型可用性仍需实际对话确认"}}));
}

TEST_F(RunnerTest, TheConfigStepSaysWhenItRemovedTheLegacyProfileKey) {
  actions_.writeConfig = [](const std::string&, const Request&) {
    return ConfigWriteResult{"/codex-home/zarmo-installer-backups/1", {}, {.legacyProfileRemoved = true}};
  };
  run(selection(false, false, true));
  EXPECT_EQ(steps(app_)[2],
            (Seen{"config", "done",
                  "配置已写入并校验；请重开 ChatGPT，模型可用性仍需实际对话确认；已移除当前 Codex 会拒绝的顶层 profile 设置"}));
}

TEST_F(RunnerTest, FailuresNeverStopLaterStepsAndBackupSurvivesAnError) {
  actions_.installChatGPT = [this] { calls_.push_back("chatgpt"); return Status(fail("no store")); };
  actions_.writeConfig = [this](const std::string&, const Request&) {
    calls_.push_back("write");
    return ConfigWriteResult{"/codex-home/zarmo-installer-backups/1", fail("read-back failed")};
  };
  run(selection(true, true, true));
  EXPECT_EQ(calls_, (std::vector<std::string>{"hold", "chatgpt", "ccswitch", "clients", "write",
                                              "release after attention"}));
  EXPECT_EQ(steps(app_), (std::vector<Seen>{{"chatgpt", "error", "no store"},
                                            {"ccswitch", "done", "已完成并复查"},
                                            {"config", "error", "read-back failed"}}));
  std::lock_guard lock(app_.mu);
  EXPECT_EQ(app_.job.backup, "/codex-home/zarmo-installer-backups/1");
}

// A step whose action throws ends in error with the exception's text; the later steps run, the
// job ends in attention with its busy mark cleared, and then the hold ends.
TEST_F(RunnerTest, AThrowingStepNeverWedgesTheJob) {
  const std::string aborted = "此步骤意外中止：";
  const std::string threadFailed =
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread")
          .what();
  actions_.installChatGPT = [&]() -> Status {
    calls_.push_back("chatgpt");
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  actions_.installCCSwitch = [this](const Progress&) -> Status {
    calls_.push_back("ccswitch");
    throw std::bad_alloc();
  };
  actions_.writeConfig = [this](const std::string&, const Request&) -> ConfigWriteResult {
    calls_.push_back("write");
    throw 7;
  };
  run(selection(true, true, true));
  EXPECT_EQ(calls_, (std::vector<std::string>{"hold", "chatgpt", "ccswitch", "clients", "write",
                                              "release after attention"}));
  EXPECT_EQ(steps(app_), (std::vector<Seen>{{"chatgpt", "error", aborted + threadFailed},
                                            {"ccswitch", "error", aborted + "std::bad_alloc"},
                                            {"config", "error", aborted + "未知错误"}}));
  std::lock_guard lock(app_.mu);
  EXPECT_FALSE(app_.job.running);
}

TEST_F(RunnerTest, AKeepAwakeHoldThatCannotBeTakenLeavesTheJobToRun) {
  actions_.keepAwake = []() -> std::function<void()> { throw std::bad_alloc(); };
  run(selection(false, false, true));
  EXPECT_EQ(calls_, (std::vector<std::string>{"clients", "write /codex-home m1"}));
  std::lock_guard lock(app_.mu);
  EXPECT_EQ(app_.job.state, "complete");
  EXPECT_FALSE(app_.job.running);
}

TEST_F(RunnerTest, RunningClientsStopTheConfigWrite) {
  actions_.ensureClientsClosed = [this] { calls_.push_back("clients"); return Status(fail("quit first")); };
  run(selection(false, false, true));
  EXPECT_EQ(calls_, (std::vector<std::string>{"hold", "clients", "release after attention"}));
  EXPECT_EQ(steps(app_), (std::vector<Seen>{{"chatgpt", "skipped", "未选择此项"},
                                            {"ccswitch", "skipped", "未选择此项"},
                                            {"config", "error", "quit first"}}));
  std::lock_guard lock(app_.mu);
  EXPECT_EQ(app_.job.backup, "");
}

TEST_F(RunnerTest, ProgressBecomesTheStepDetail) {
  std::vector<Seen> during;
  actions_.installCCSwitch = [&](const Progress& progress) {
    during.push_back(steps(app_)[1]);
    progress("downloading");
    during.push_back(steps(app_)[1]);
    return Status{};
  };
  run(selection(false, true, false));
  EXPECT_EQ(during, (std::vector<Seen>{{"ccswitch", "running", "正在处理，请保持安装器运行"},
                                       {"ccswitch", "running", "downloading"}}));
}

TEST_F(RunnerTest, PreviewTouchesNothingAndStillHoldsTheMachineAwake) {
  app_.preview = true;
  actions_.previewPause = 20ms;
  auto started = std::chrono::steady_clock::now();
  run(selection(true, false, true));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  EXPECT_EQ(calls_, (std::vector<std::string>{"hold", "release after preview"}));
  const std::string previewed = "预览完成；未下载、安装或写入配置";
  EXPECT_EQ(steps(app_), (std::vector<Seen>{{"chatgpt", "preview", previewed},
                                            {"ccswitch", "skipped", "未选择此项"},
                                            {"config", "preview", previewed}}));
}

TEST(Step, ChangesOnlyTheNamedStep) {
  App app;
  app.job.steps = pendingSteps();
  step(app, "nonexistent", "done", "x");
  step(app, "config", "running", "busy");
  EXPECT_EQ(steps(app), (std::vector<Seen>{{"chatgpt", "pending", ""},
                                           {"ccswitch", "pending", ""},
                                           {"config", "running", "busy"}}));
}

}  // namespace
}  // namespace zarmo
