// Context messages of command handlers: an operation's error becomes the
// cause of a message naming the step that failed.
#pragma once

#include <exception>
#include <utility>

#include "util/error.hpp"

namespace vorn::commands {

template <typename F>
auto with_context(const char* context, F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const std::exception&) {
    std::throw_with_nested(Error(context));
  }
}

}  // namespace vorn::commands
