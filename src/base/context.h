// A cancellation context: a deadline plus a flag that another thread may raise (for example when
// the page's request that started the work goes away). Copies share the flag; a child made with
// withTimeout() or withDeadline() ends when its parent ends or at its own deadline, whichever
// comes first.
//
// A child made with withAlarm() ends at a time that its owner may move while the work runs (a
// wait for a first reply, lifted when the reply comes). The alarm is not a deadline: deadline()
// leaves it out, so work bounded by the deadline sees the alarm only as a cancellation. Nothing
// watches it; those who wait poll cancelled(), as they do for the flag.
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

  Context withAlarm(Clock::time_point at) const {
    Context child = withDeadline(Clock::time_point::max());
    child.setAlarm(at);
    return child;
  }

  // Moves this context's own alarm; Clock::time_point::max() lifts it.
  void setAlarm(Clock::time_point at) const { state_->alarm.store(at.time_since_epoch().count()); }

  // Whether this context's own alarm has gone off.
  bool alarmRang() const { return Clock::now().time_since_epoch().count() >= state_->alarm.load(); }

  void cancel() const { state_->cancelled.store(true); }

  bool cancelled() const {
    const auto now = Clock::now();
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load() || now.time_since_epoch().count() >= s->alarm.load()) return true;
    }
    return now >= deadline();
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
    std::atomic<Clock::rep> alarm{Clock::time_point::max().time_since_epoch().count()};
    Clock::time_point deadline = Clock::time_point::max();
    std::shared_ptr<State> parent;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zarmo
