#include "job/runner.h"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/redactor.h"
#include "integration/chatgpt.h"
#include "integration/shell.h"
#include "os/os.h"

namespace zarmo {

namespace {

constexpr std::string_view kSkipped = "未选择此项";
constexpr std::string_view kWorking = "正在处理，请保持安装器运行";
constexpr std::string_view kPreviewed = "预览完成；未下载、安装或写入配置";
constexpr std::string_view kConfigDone = "配置已写入并校验；请重开 ChatGPT，模型可用性仍需实际对话确认";
constexpr std::string_view kInstallDone = "已完成并复查";
constexpr std::string_view kAborted = "此步骤意外中止：";

void storeBackup(JobHost& host, const std::string& backup) {
  std::lock_guard lock(host.mu);
  host.job.backup = backup;
}

Result<std::string> doneWith(const Status& status, std::string detail) {
  if (!status) return fail(status.error());
  return detail;
}

// Runs one selected step's action and gives the step's detail when it is done; the config step's
// backup folder is stored even on failure.
Result<std::string> runActionOnce(JobHost& host, std::string_view id, const Request& request,
                                  const JobActions& actions) {
  if (id == "chatgpt") return doneWith(actions.installChatGPT(), std::string(kInstallDone));
  if (id == "ccswitch") {
    return doneWith(actions.installCCSwitch(
                        [&host](const std::string& text) { step(host, "ccswitch", "running", text); }),
                    std::string(kInstallDone));
  }
  if (Status closed = actions.ensureClientsClosed(); !closed) return fail(closed.error());
  ConfigWriteResult written = actions.writeConfig(host.configDir, request);
  if (!written.backup.empty()) storeBackup(host, written.backup);
  std::string detail(kConfigDone);
  if (written.changes.legacyProfileRemoved) {
    detail += "；已移除当前 Codex 会拒绝的顶层 profile 设置";
  }
  return doneWith(written.status, std::move(detail));
}

// An exception that escapes an action (a thread that cannot start, memory running out) ends the
// step as a failure like any other, so that the job still reaches its end and frees the machine.
Result<std::string> runAction(JobHost& host, std::string_view id, const Request& request,
                              const JobActions& actions) {
  try {
    return runActionOnce(host, id, request, actions);
  } catch (const std::exception& e) {
    return fail(std::string(kAborted) + e.what());
  } catch (...) {
    return fail(std::string(kAborted) + "未知错误");
  }
}

}  // namespace

void step(JobHost& host, std::string_view id, std::string_view state, std::string_view detail) {
  std::lock_guard lock(host.mu);
  for (Step& s : host.job.steps) {
    if (s.id == id) {
      s.state = state;
      s.detail = detail;
    }
  }
}

JobActions programActions() {
  return {
      .keepAwake =
          [] {
            auto hold = std::make_shared<os::KeepAwake>();
            return std::function<void()>([hold] { hold->release(); });
          },
      .installChatGPT = [] { return installChatGPT(); },
      .installCCSwitch = [](const Progress& progress) { return installCCSwitch(progress); },
      .ensureClientsClosed = [] { return ensureClientsClosed(); },
      .writeConfig = writeConfig,
  };
}

void install(JobHost& host, Request request, const JobActions& actions) {
  std::function<void()> releaseKeepAwake = [] {};
  try {
    releaseKeepAwake = actions.keepAwake();
  } catch (...) {
    // The job runs without the hold rather than not at all.
  }
  const struct {
    std::string_view id;
    bool selected;
  } plan[] = {{"chatgpt", request.chatGPT}, {"ccswitch", request.ccSwitch},
              {"config", request.configure}};

  bool failed = false;
  // A failure's text may come from outside (a system error, a program's output): it reaches the
  // page only through the redactor.
  Redactor redactor;
  redactor.addSecret(request.key);
  redactor.addURL(request.baseURL);
  std::function<void()> started = actions.started;
  auto announce = [&started] {
    if (started) std::exchange(started, nullptr)();
  };
  for (const auto& [id, selected] : plan) {
    if (!selected) {
      step(host, id, "skipped", kSkipped);
      announce();
      continue;
    }
    step(host, id, "running", kWorking);
    announce();
    if (host.preview) {
      std::this_thread::sleep_for(actions.previewPause);
      step(host, id, "preview", kPreviewed);
      continue;
    }
    if (auto done = runAction(host, id, request, actions); !done) {
      step(host, id, "error", redactor.redact(done.error().message));
      failed = true;
    } else {
      step(host, id, "done", *done);
    }
  }

  host.jobGuard.finish([&](Job& job) {
    job.state = host.preview ? "preview" : failed ? "attention" : "complete";
  });
  releaseKeepAwake();
}

}  // namespace zarmo
