// A state that belongs to the thread that set it (Windows execution states) and must therefore be
// set and reset by one thread that lives exactly as long as the hold.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace zarmo::os {

class ThreadHold {
 public:
  // Starts one thread that calls enter(), waits for the release, calls leave() and ends. Without a
  // thread neither is called, and the hold does nothing.
  ThreadHold(std::function<void()> enter, std::function<void()> leave);
  ~ThreadHold() { release(); }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  // Returns only after leave() has returned; a second call returns at once.
  void release();

 private:
  std::promise<void> stop_;
  std::thread worker_;
  std::once_flag released_;
};

}  // namespace zarmo::os
