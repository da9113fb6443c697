/*
 * A worker thread sleeps until the due time, giving up the shared mutex meanwhile. After each wake
 * it checks the state afresh. stop sets the end flag, wakes the worker and joins it.
 */
#include "platform/due_call.hpp"

#include <utility>

namespace vorn::platform {

DueCall::DueCall(std::mutex& mutex, std::function<void()> call)
    : mutex_(mutex), call_(std::move(call)) {}

DueCall::~DueCall() { stop(); }

void DueCall::set(Clock::time_point when) {
  due_ = when;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { watch(); });
  } else {
    woken_.notify_one();
  }
}

// No wake is needed: the worker finds nothing due at the old time.
void DueCall::clear() { due_.reset(); }

void DueCall::rethrow() {
  if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
}

void DueCall::stop() {
  {
    std::unique_lock lock(mutex_);
    over_ = true;
  }
  woken_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DueCall::watch() {
  std::unique_lock lock(mutex_);
  while (!over_) {
    if (!due_) {
      woken_.wait(lock);
      continue;
    }
    woken_.wait_until(lock, *due_);
    // Woken early, or the time was moved or cleared meanwhile.
    if (over_ || !due_ || Clock::now() < *due_) continue;
    // Reset first, so the call may set a new time itself.
    due_.reset();
    try {
      call_();
    } catch (...) {
      if (!failed_) failed_ = std::current_exception();
    }
  }
}

}  // namespace vorn::platform
