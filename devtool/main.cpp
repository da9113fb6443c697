// vorn-devtool: drives the download engine (and the tool installer) from the
// command line for benchmarks and end-to-end runs. It is built beside vorn
// but never installed, and it is not part of vorn's command tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "installer/download.hpp"
#include "installer/install.hpp"
#include "platform/signals.hpp"
#include "util/decimal.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/output.hpp"

namespace {

using namespace vorn;

// One string literal, so its data ends in a NUL; main hands data() straight to fputs and relies on
// that.
constexpr std::string_view kUsage =
    "usage: vorn-devtool download URL DIR [--connections N] [--md5 HEX] [--timeout-ms MS]\n"
    "       vorn-devtool install KEY [--channel NAME] [--force]\n";

// Returns the exit status 2 rather than exiting, so a caller can write `return usage_error(...)`.
// Failures thrown later end in 1 instead.
int usage_error(std::string_view problem) {
  std::fputs(fmt::format("error: {}\n{}", problem, kUsage).c_str(), stderr);
  return 2;
}

// A variable that is set but empty counts as unset: the filter falls back to "warn" and colour
// stays on. Any other NO_COLOR value turns colour off, even "0".
void install_logging() {
  const char* directives = std::getenv("SPDLOG_LEVEL");
  log::Config config;
  config.filter = log::Filter::parse(directives && *directives ? directives : "warn");
  const char* no_color = std::getenv("NO_COLOR");
  config.color = !(no_color && *no_color);
  log::install(config);
}

// The connection count of the settings and the environment, else 1.
std::uint8_t default_connections() {
  try {
    // Settings that fail to load must not stop a download, so an exception here counts as no
    // setting at all.
    return config::configured_download_connections(config::Settings::load()).value_or(1);
  } catch (const std::exception&) {
    return 1;
  }
}

// Options may stand before, between or after the two positional arguments, and a repeated option
// keeps its last value. Bad arguments return 2 before the engine is touched; the engine's
// exceptions pass through to main.
int download(const std::vector<std::string_view>& args) {
  std::vector<std::string_view> positional;
  std::optional<std::uint8_t> connections;
  std::optional<std::string> md5;
  std::optional<std::chrono::milliseconds> timeout;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--connections" || a == "--md5" || a == "--timeout-ms") {
      if (i + 1 >= args.size()) return usage_error(fmt::format("{} needs a value", a));
      // Steps over the value, so the loop never reads it as an argument of its own, even when it
      // starts with "--".
      std::string_view v = args[++i];
      if (a == "--md5") {
        md5 = std::string(v);
        continue;
      }
      if (a == "--timeout-ms") {
        // Shortens the silences the engine waits out, for hostile-server runs.
        auto ms = util::parse_u64(v);
        // Zero is refused, and the longest time-out accepted is one hour, 3600000 ms.
        if (!ms || *ms == 0 || *ms > 3600000) return usage_error(fmt::format("invalid time-out '{}'", v));
        timeout = std::chrono::milliseconds(*ms);
        continue;
      }
      auto n = util::parse_u64(v);
      // The bound is what std::uint8_t holds; without it the cast below would turn 257 into 1.
      if (!n || *n > 255) return usage_error(fmt::format("invalid connection count '{}'", v));
      connections = static_cast<std::uint8_t>(*n);
    } else if (a.rfind("--", 0) == 0) {
      return usage_error(fmt::format("unexpected argument '{}'", a));
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return usage_error("download takes a URL and a directory");
  installer::DownloadOptions options;
  options.checksum = md5;
  options.url = std::string(positional[0]);
  options.dest_dir = std::string(positional[1]);
  // value_or evaluates its argument first, so the settings are loaded even when --connections
  // decides the count.
  options.connections = connections.value_or(default_connections());
  if (timeout) {
    options.timings.read_timeout = *timeout;
    options.timings.stall_timeout = *timeout;
    // A fifth of the time-out lets several checks fall within it: 1000 ms gives 200 ms. Below 5 ms
    // the division yields zero, which the lower bound raises to 1 ms.
    options.timings.stall_check_interval = std::max(*timeout / 5, std::chrono::milliseconds(1));
    // The pauses between retries shrink with it, so that they stay short of
    // the silences.
    options.timings.retry_pause = std::min(options.timings.retry_pause, *timeout / 30);
    // Both pauses are only ever lowered. A time-out of 3000 ms caps the first at 100 ms and the
    // ceiling at 3000 ms; smaller defaults stay.
    options.timings.retry_pause_ceiling = std::min(options.timings.retry_pause_ceiling, *timeout);
  }
  auto result = installer::download_with_cache(options);
  write_stdout(fmt::format("Saved {} ({} bytes, MD5 {})\n", result.path.string(), result.size,
                           result.md5));
  return 0;
}

int install(const std::vector<std::string_view>& args) {
  std::optional<std::string> key;
  std::optional<std::string> channel;
  bool force = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--channel") {
      if (i + 1 >= args.size()) return usage_error("--channel needs a value");
      channel = std::string(args[++i]);
    } else if (a == "--force") {
      force = true;
    } else if (a.rfind("--", 0) == 0 || key) {
      // Once a key is held, a second plain word is refused like an unknown option, so one run
      // installs one tool.
      return usage_error(fmt::format("unexpected argument '{}'", a));
    } else {
      key = std::string(a);
    }
  }
  if (!key) return usage_error("install takes a tool name");
  installer::install_tool(*key, channel, std::nullopt, std::nullopt, force, false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::platform::install_signal_policy();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // Asked-for help is a success on stdout; a missing command prints the same text to stderr and
    // returns 2.
    std::fputs(kUsage.data(), args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  install_logging();
  try {
    // Passes on the arguments after the command word, so both commands count from their own first
    // argument.
    if (args[0] == "download") return download({args.begin() + 1, args.end()});
    if (args[0] == "install") return install({args.begin() + 1, args.end()});
    return usage_error(fmt::format("unknown command '{}'", args[0]));
  } catch (const std::exception& e) {
    std::fputs(vorn::format_error_report(vorn::error_chain(e)).c_str(), stderr);
    return 1;
  }
}
