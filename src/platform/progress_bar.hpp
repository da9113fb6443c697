// Progress bars and spinners drawn on standard error, stacked in a display of
// their own. Each bar has a template of keys ({msg}, {wide_bar:.done/rest},
// {bytes}, {total_bytes}, {bytes_per_sec}, {eta}, {spinner}); a line break in
// the template puts the message on a line of its own. Nothing is drawn when
// standard error is not a terminal. Bars are safe to advance from several
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

class ProgressBar;

// The lines that a group of bars occupies on the terminal, redrawn in place
// at most every 100 ms (and at once when a bar finishes).
class MultiProgress : public std::enable_shared_from_this<MultiProgress> {
 public:
  static std::shared_ptr<MultiProgress> create();
  // Whether bars are drawn here: standard error is a terminal that can take
  // them.
  static bool draws();
  // Appends the bar below the ones already added.
  void add(const std::shared_ptr<ProgressBar>& bar);

  // Internal: called by the bars.
  void changed(bool force);
  void remove(const ProgressBar* bar);

 private:
  MultiProgress() = default;
  void draw_locked();

  std::mutex mutex_;
  std::vector<std::shared_ptr<ProgressBar>> bars_;
  std::size_t drawn_lines_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
  bool enabled_ = false;
  bool color_ = false;
};

class ProgressBar {
 public:
  // A bar of the given length; a spinner when the length is unknown. It is
  // drawn once it is added to a MultiProgress.
  static std::shared_ptr<ProgressBar> create(std::optional<std::uint64_t> length);

  void set_style(std::string tmpl, std::string progress_chars);
  void set_message(std::string message);
  void inc(std::uint64_t n);
  void set_position(std::uint64_t pos);
  // Leaves the bar on screen with `message` as its message.
  void finish_with_message(std::string message);
  // Takes the bar off the screen.
  void finish_and_clear();

  std::uint64_t position() const;
  // The bar's lines for a terminal `width` columns wide (for tests).
  std::vector<std::string> render(std::size_t width, bool color) const;

 private:
  friend class MultiProgress;
  ProgressBar() = default;

  mutable std::mutex mutex_;
  std::optional<std::uint64_t> length_;
  std::uint64_t position_ = 0;
  std::string template_;
  std::string chars_ = "=> ";
  std::string message_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> finished_at_;
  bool finished_ = false;
  mutable unsigned spin_ = 0;
  std::shared_ptr<MultiProgress> owner_;
};

// The time left as the bars show it: "12s", "4m", "2h".
std::string human_duration(std::chrono::seconds s);

// Writes the text on standard error; best effort, as progress never fails a
// command.
void write_stderr(std::string_view text);

}  // namespace vorn::platform
