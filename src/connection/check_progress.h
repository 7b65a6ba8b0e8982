// What a running connection check is doing, for the page's waiting line: the check tells it of
// each stage and each sending (Codex's retries included), and a reader on another thread takes the
// sentence for the user. A wait of up to kCheckDeadline then says why it lasts.
#pragma once

#include <mutex>
#include <string>

namespace zarmo {

class CheckProgress {
 public:
  enum class Stage { turn, tools };

  // A new stage begins; its first sending follows.
  void stage(Stage stage);
  // The number-th sending of the stage's current request, from 1.
  void attempt(int number);
  // The sentence for the page, such as "正在测试工具调用（第 2 次尝试）".
  std::string text() const;

 private:
  mutable std::mutex mu_;
  Stage stage_ = Stage::turn;
  int attempt_ = 0;
};

}  // namespace zarmo
