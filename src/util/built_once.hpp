// A value made by its first use and kept for every later one. One caller
// makes it while the others wait; a maker that throws leaves nothing made,
// its exception goes to its own caller, and the next use tries again.
//
// std::call_once is no substitute: its callable runs under the C library's
// pthread_once, and an exception cannot unwind through that frame in a
// program linked with a static C++ runtime (as the released program is):
// the process aborts, whoever would have caught the exception.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vorn::util {

template <typename T>
class BuiltOnce {
 public:
  BuiltOnce() = default;
  BuiltOnce(const BuiltOnce&) = delete;
  BuiltOnce& operator=(const BuiltOnce&) = delete;

  // The value, made by `make()` when none is kept yet. The reference stays
  // valid for the life of this object.
  template <typename Make>
  const T& get(Make&& make) const {
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(std::forward<Make>(make)());
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<T> value_;
};

}  // namespace vorn::util
