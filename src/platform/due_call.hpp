// A call made on a thread of its own once the time set for it has come, for
// an owner that holds something back until then and hands it on from either
// thread. The owner's mutex guards both sides: set and clear are called
// holding it, and the call is made holding it, so the owner's state needs no
// lock of its own. What the call throws is kept for the owner's thread
// (rethrow). The thread starts when a time is first set, so an owner that
// never holds anything back starts none; stop (or the destructor) ends it
// and must be called without the mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn::platform {

class DueCall {
 public:
  using Clock = std::chrono::steady_clock;

  // `mutex` and whatever `call` touches must outlive this object.
  DueCall(std::mutex& mutex, std::function<void()> call);
  ~DueCall();
  DueCall(const DueCall&) = delete;
  DueCall& operator=(const DueCall&) = delete;

  // Holding the mutex: the call is due at `when`, in place of a time set before.
  void set(Clock::time_point when);
  // Holding the mutex: nothing is due.
  void clear();
  // Holding the mutex: whether a call is due.
  bool is_set() const { return due_.has_value(); }
  // Holding the mutex: throws what the call threw, once.
  void rethrow();
  // Without the mutex: no call is made from now on, and the thread has ended.
  void stop();

 private:
  void watch();

  std::mutex& mutex_;
  std::function<void()> call_;
  std::condition_variable woken_;
  std::optional<Clock::time_point> due_;
  std::exception_ptr failed_;
  bool over_ = false;
  std::thread thread_;
};

}  // namespace vorn::platform
