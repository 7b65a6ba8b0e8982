// Waits for the page's first request with the token after the browser was handed a page file it
// may be unable to read: a browser confined to part of the user's files (Ubuntu's snap packages)
// shows an error instead, while the opener still reports success. When no such request has come
// by the deadline, the watch runs its `missed` call once, on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace zarmo {

class PageWatch {
 public:
  // Starts waiting. `missed` gets a context that the destructor cancels, so it ends any outside
  // program it runs when the program quits.
  PageWatch(std::chrono::steady_clock::duration wait, std::function<void(const Context&)> missed);
  // Stops waiting (a `missed` call not yet begun never runs) and joins the thread.
  ~PageWatch();
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

  // A request with the token has arrived. Cheap after the first call and never blocks for long,
  // so the server's I/O thread calls it for every trusted request.
  void arrived();

 private:
  void run(std::chrono::steady_clock::time_point deadline);

  std::function<void(const Context&)> missed_;
  Context context_;
  std::atomic<bool> arrived_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_, as arrived_'s first change is
  std::thread thread_;     // last: started once everything it uses is in place
};

}  // namespace zarmo
