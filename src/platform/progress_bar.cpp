/*
 * Turns byte counts and messages into lines of text and redraws them in place on standard error. A
 * change to a bar is stored under the bar's own mutex, which is released before the display is
 * told; the display then takes its mutex and calls render, which takes the bar's mutex again. The
 * lock order is therefore display first, bar second, and calling the display with a bar's mutex
 * held could deadlock. Ordinary changes are throttled by the time of the last draw, while adding,
 * removing and finishing a bar draw at once.
 */
#include "platform/progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/byte_size.hpp"

namespace vorn::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr std::string_view kSpinner = "|/-\\";

std::size_t terminal_width() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  // Also used when the terminal reports zero columns, so that the bar's size is never worked out
  // from a width of 0.
  return 80;
}

// Code points, which is what a terminal advances by for the texts drawn here.
std::size_t visible_width(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is two bytes but counts
  // as 1.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view color_code(std::string_view name) {
  if (name == "black") return "30";
  if (name == "red") return "31";
  if (name == "green") return "32";
  if (name == "yellow") return "33";
  if (name == "blue") return "34";
  if (name == "magenta") return "35";
  if (name == "cyan") return "36";
  if (name == "white") return "37";
  if (name == "dark_gray") return "90";
  // An unknown name gives an empty code, which colored takes as "leave the text plain".
  return {};
}

std::string colored(std::string text, std::string_view color, bool on) {
  auto code = color_code(color);
  if (!on || code.empty() || text.empty()) return text;
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

}  // namespace

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Stopping on 0 as well as on an error keeps the loop from spinning when nothing is accepted.
    if (n <= 0) return;  // the display is best effort
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Rounds down to one unit: 119 seconds gives "1m" and 7199 gives "1h".
std::string human_duration(std::chrono::seconds s) {
  auto n = s.count();
  if (n < 60) return fmt::format("{}s", n);
  if (n < 3600) return fmt::format("{}m", n / 60);
  if (n < 86400) return fmt::format("{}h", n / 3600);
  return fmt::format("{}d", n / 86400);
}

bool MultiProgress::draws() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not prevent drawing; only the exact value "dumb" does.
  return ::isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
}

std::shared_ptr<MultiProgress> MultiProgress::create() {
  // The constructor is private, which rules out make_shared; the object must be held by a
  // shared_ptr because add calls shared_from_this.
  std::shared_ptr<MultiProgress> m(new MultiProgress());
  m->enabled_ = draws();
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR counts only when it is not empty.
  m->color_ = m->enabled_ && !(no_color && *no_color);
  return m;
}

void MultiProgress::add(const std::shared_ptr<ProgressBar>& bar) {
  std::shared_ptr<MultiProgress> old;
  {
    std::lock_guard bar_lock(bar->mutex_);
    // The owner is swapped under the bar's mutex, but the old display is called after its release,
    // since that display locks itself and then its bars.
    old = std::exchange(bar->owner_, shared_from_this());
  }
  if (old && old.get() != this) old->remove(bar.get());
  std::lock_guard lock(mutex_);
  bars_.push_back(bar);
  draw_locked();
}

void MultiProgress::remove(const ProgressBar* bar) {
  std::lock_guard lock(mutex_);
  std::erase_if(bars_, [bar](const auto& b) { return b.get() == bar; });
  draw_locked();
}

void MultiProgress::changed(bool force) {
  std::lock_guard lock(mutex_);
  // A change skipped here is not scheduled for later: it shows with the next draw, whichever bar
  // causes it. Finishing passes force so that the final state is not lost this way.
  if (!force && Clock::now() - last_draw_ < kRedrawInterval) return;
  draw_locked();
}

void MultiProgress::draw_locked() {
  if (!enabled_) return;
  last_draw_ = Clock::now();
  const std::size_t width = terminal_width();
  std::string out;
  // Moves up to the first line of the previous draw. This relies on the cursor resting just below
  // the block, where the newline after each line leaves it.
  if (drawn_lines_ > 0) out += fmt::format("\x1b[{}A", drawn_lines_);
  std::size_t lines = 0;
  for (const auto& bar : bars_) {
    for (const auto& line : bar->render(width, color_)) {
      out += "\r\x1b[2K";
      out += line;
      out += '\n';
      ++lines;
    }
  }
  // Erases what is left below when this draw has fewer lines than the last, as after a bar is
  // removed.
  out += "\x1b[J";
  drawn_lines_ = lines;
  write_stderr(out);
}

std::shared_ptr<ProgressBar> ProgressBar::create(std::optional<std::uint64_t> length) {
  std::shared_ptr<ProgressBar> bar(new ProgressBar());
  bar->length_ = length;
  bar->template_ = length ? "{wide_bar} {bytes}/{total_bytes}" : "{spinner} {bytes}";
  return bar;
}

void ProgressBar::set_style(std::string tmpl, std::string progress_chars) {
  std::lock_guard lock(mutex_);
  template_ = std::move(tmpl);
  // An empty string keeps the current characters. Nothing is redrawn here; the new style shows at
  // the next draw.
  if (!progress_chars.empty()) chars_ = std::move(progress_chars);
}

void ProgressBar::set_message(std::string message) {
  std::shared_ptr<MultiProgress> owner;
  {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
    owner = owner_;
  }
  if (owner) owner->changed(false);
}

void ProgressBar::inc(std::uint64_t n) {
  std::shared_ptr<MultiProgress> owner;
  {
    std::lock_guard lock(mutex_);
    position_ += n;
    owner = owner_;
  }
  if (owner) owner->changed(false);
}

void ProgressBar::set_position(std::uint64_t pos) {
  std::shared_ptr<MultiProgress> owner;
  {
    std::lock_guard lock(mutex_);
    position_ = pos;
    owner = owner_;
  }
  if (owner) owner->changed(false);
}

void ProgressBar::finish_with_message(std::string message) {
  std::shared_ptr<MultiProgress> owner;
  {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
    // Fills the bar even if fewer bytes were counted; without a length the count stays as it is.
    if (length_) position_ = *length_;
    finished_ = true;
    finished_at_ = Clock::now();
    owner = owner_;
  }
  if (owner) owner->changed(true);
}

void ProgressBar::finish_and_clear() {
  std::shared_ptr<MultiProgress> owner;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    finished_at_ = Clock::now();
    // Detaching the bar means later changes to it reach no display, and it breaks the reference
    // cycle between the bar and the display that lists it.
    owner = std::exchange(owner_, nullptr);
  }
  if (owner) owner->remove(this);
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::vector<std::string> ProgressBar::render(std::size_t width, bool color) const {
  std::lock_guard lock(mutex_);
  // A finished bar uses its end time, so its average rate stops falling while other bars cause
  // redraws.
  const auto now = finished_at_.value_or(Clock::now());
  const double secs = std::chrono::duration<double>(now - started_).count();
  const double rate = secs > 0 ? static_cast<double>(position_) / secs : 0.0;
  const std::uint64_t len = length_.value_or(0);
  // The spinner advances once per render, not with time, hence a counter that changes in a const
  // method.
  ++spin_;

  auto value = [&](std::string_view key) -> std::string {
    if (key == "msg") return message_;
    if (key == "bytes") return util::format_bytes(position_);
    if (key == "total_bytes") return util::format_bytes(len);
    if (key == "bytes_per_sec") return util::format_bytes(static_cast<std::uint64_t>(rate)) + "/s";
    if (key == "pos") return std::to_string(position_);
    if (key == "len") return std::to_string(len);
    if (key == "spinner") {
      return finished_ ? std::string(" ") : std::string(1, kSpinner[spin_ % kSpinner.size()]);
    }
    if (key == "eta") {
      // Guards the division by a zero rate and the unsigned subtraction below. With 250 of 1000
      // bytes after 10 seconds the rate is 25, so 750 / 25 gives "30s".
      if (rate <= 0 || position_ >= len) return "0s";
      return human_duration(
          std::chrono::seconds(static_cast<long long>(static_cast<double>(len - position_) / rate)));
    }
    return {};
  };

  std::vector<std::string> lines;
  std::string_view rest = template_;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Everything but the bar first, so that the bar takes what is left.
    std::vector<std::string> parts;
    std::optional<std::size_t> bar_at;
    std::string bar_done, bar_rest;
    std::size_t used = 0;
    while (!line.empty()) {
      auto open = line.find('{');
      auto close = open == std::string_view::npos ? open : line.find('}', open);
      // Without a complete {key} the remainder of the line, a lone brace included, is literal
      // text.
      if (close == std::string_view::npos) {
        parts.emplace_back(line);
        used += visible_width(line);
        break;
      }
      if (open > 0) {
        parts.emplace_back(line.substr(0, open));
        used += visible_width(parts.back());
      }
      std::string_view key = line.substr(open + 1, close - open - 1);
      std::string_view spec;
      if (auto colon = key.find(':'); colon != std::string_view::npos) {
        spec = key.substr(colon + 1);
        key = key.substr(0, colon);
      }
      if (key == "wide_bar" || key == "bar") {
        // Holds the bar's place with an empty part, filled in once the width of everything else is
        // known.
        bar_at = parts.size();
        parts.emplace_back();
        // For {wide_bar:.green/blue} this leaves "green" for the done part and "blue" for the
        // rest; without a slash the rest is uncolored.
        if (!spec.empty() && spec.front() == '.') spec.remove_prefix(1);
        auto slash = spec.find('/');
        bar_done = std::string(spec.substr(0, slash));
        bar_rest = slash == std::string_view::npos ? std::string() : std::string(spec.substr(slash + 1));
      } else {
        parts.push_back(value(key));
        used += visible_width(parts.back());
      }
      line.remove_prefix(close + 1);
    }
    if (bar_at) {
      // Leaves one column free and keeps at least one cell; the comparison also stops the unsigned
      // subtraction from wrapping. Width 80 with 20 used gives 59 cells.
      std::size_t cells = width > used + 1 ? width - used - 1 : 1;
      // A zero or unknown length would divide by zero, so such a bar is empty until finished and
      // then full. The cap at 1.0 keeps a position past the length from overfilling: half of 59
      // cells gives 29.
      std::size_t filled =
          len == 0 ? (finished_ ? cells : 0)
                   : static_cast<std::size_t>(static_cast<double>(cells) *
                                              std::min(1.0, static_cast<double>(position_) /
                                                                static_cast<double>(len)));
      // The characters are, in order, fill, head and empty, one byte each; missing ones fall back
      // to the defaults.
      const char fill = chars_.size() > 0 ? chars_[0] : '=';
      const char head = chars_.size() > 1 ? chars_[1] : '>';
      const char empty = chars_.size() > 2 ? chars_[2] : ' ';
      std::string done(filled, fill);
      std::string left;
      // The head takes one of the unfilled cells, so 29 filled of 59 leaves a head and 29 empties.
      // A full bar has no head, and skipping it avoids wrapping below zero.
      if (filled < cells) {
        left = std::string(1, head) + std::string(cells - filled - 1, empty);
      }
      // Color is added after the cells are counted, so escape sequences do not affect the width.
      parts[*bar_at] = colored(done, bar_done, color) + colored(left, bar_rest, color);
    }
    std::string text;
    for (auto& p : parts) text += p;
    lines.push_back(std::move(text));
    // Tested after the line is stored, so a template ending in a line break yields a last empty
    // line.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace vorn::platform
