// Runs the built vorn as a child process in a clean environment: a private
// HOME and configuration folder, telemetry off.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/timed_run.hpp"

namespace vorn::test {

// Timings vary: "in 0.0s" becomes "in X.Xs".
inline std::string steady(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(in [0-9]+\.[0-9]s)"), "in X.Xs");
}

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline platform::ProcessResult run_vorn(const std::vector<std::string>& args,
                                        const EnvList& extra_env = {}) {
  static TempDir home;
  platform::ProcessOptions o;
  o.argv = {VORN_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"HOME", home.path().string()},
           {"VORN_CONFIG_DIR", (home.path() / "config").string()},
           {"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
           {"VORN_DISABLE_TELEMETRY", "1"},
           {"VORN_DEVICE", std::nullopt},
           {"ANDROID_SERIAL", std::nullopt},
           {"SPDLOG_LEVEL", std::nullopt},
           {"NO_COLOR", std::nullopt}};
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.timeout = std::chrono::seconds(60);
  return run_within_time_limit(o);
}

}  // namespace vorn::test
