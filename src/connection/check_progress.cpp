#include "connection/check_progress.h"

namespace zarmo {

void CheckProgress::stage(Stage stage) {
  std::lock_guard lock(mu_);
  stage_ = stage;
  attempt_ = 0;
}

void CheckProgress::attempt(int number) {
  std::lock_guard lock(mu_);
  attempt_ = number;
}

std::string CheckProgress::text() const {
  std::lock_guard lock(mu_);
  std::string text = stage_ == Stage::tools ? "正在测试工具调用" : "正在发送测试请求";
  // A later sending follows a failure that Codex would retry too.
  if (attempt_ > 1) text += "（上次未成功，Codex 也会自动重试；第 " + std::to_string(attempt_) + " 次尝试）";
  return text;
}

}  // namespace zarmo
