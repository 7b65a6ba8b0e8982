// A cancellation context: a deadline plus a flag that another thread may raise (for example when
// the page's request that started the work goes away). Copies share the flag; a child made with
// withTimeout() or withDeadline() ends when its parent ends or at its own deadline, whichever
// comes first.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace zarmo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context with no deadline that ends only when cancel() is called.
  Context() : state_(std::make_shared<State>()) {}

  Context withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

  Context withDeadline(Clock::time_point deadline) const {
    Context child;
    child.state_->parent = state_;
    child.state_->deadline = deadline;
    return child;
  }

  void cancel() const { state_->cancelled.store(true); }

  bool cancelled() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load()) return true;
    }
    return Clock::now() >= deadline();
  }

  Clock::time_point deadline() const {
    auto deadline = Clock::time_point::max();
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->deadline < deadline) deadline = s->deadline;
    }
    return deadline;
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    Clock::time_point deadline = Clock::time_point::max();
    std::shared_ptr<State> parent;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zarmo
