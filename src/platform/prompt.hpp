// Small interactive prompts on the terminal: drawn on standard error, keys
// read from standard input in raw mode (the terminal's settings come back
// afterwards). Escape or Ctrl-C cancels; the caller decides what that means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

// Arrows (or j/k) move, space toggles, enter confirms. The chosen positions
// in list order, or nothing when cancelled or the terminal fails.
std::optional<std::vector<std::size_t>> multi_select(const std::string& message,
                                                     const std::vector<std::string>& labels,
                                                     const std::vector<bool>& preselected,
                                                     const std::string& help);

// y or n (enter takes the default). Nothing when cancelled.
std::optional<bool> confirm(const std::string& message, const std::string& help, bool default_yes);

}  // namespace vorn::platform
