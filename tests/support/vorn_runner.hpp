// Runs the built vorn program as a child process, the way a user would, with
// a private configuration directory and home, and telemetry off.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/timed_run.hpp"

namespace vorn::test {

class VornRunner {
 public:
  VornRunner() {
    env_ = {{"HOME", home_.path().string()},
            {"TMPDIR", home_.path().string()},
            {"VORN_CONFIG_DIR", config_dir().string()},
            {"VORN_DISABLE_TELEMETRY", "1"},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"VORN_DEVICE", std::nullopt},
            {"ANDROID_SERIAL", std::nullopt},
            {"VORN_ADB_PATH", std::nullopt},
            {"VORN_USE_ADB", std::nullopt},
            {"VORN_ADB_RECORD", std::nullopt},
            {"ANDROID_HOME", std::nullopt},
            {"NO_COLOR", "1"}};
  }

  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path config_dir() const { return home_.path() / "vorn-config"; }
  std::filesystem::path config_file() const { return config_dir() / "config.json"; }

  // Runs vorn through another program or from another file: `prefix` takes
  // the place of the program's path in front of the arguments.
  void set_prefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }

  // Sets (or with std::nullopt removes) a variable for every later run.
  void set_env(const std::string& name, std::optional<std::string> value) {
    env_.emplace_back(name, std::move(value));
  }

  // As run, with the caller's options (argv, output callbacks); the runner's
  // environment comes first and its home is the working folder.
  platform::ProcessResult run_with(platform::ProcessOptions options) const {
    options.env.insert(options.env.begin(), env_.begin(), env_.end());
    options.cwd = home_.path().string();
    if (!options.timeout) options.timeout = std::chrono::seconds(60);
    return run_within_time_limit(options);
  }

  // Starts a run that the caller talks to through its standard input and
  // output (non-blocking; standard error is dropped) and ends itself.
  platform::PipedChild start_piped(std::vector<std::string> args) const {
    platform::ProcessOptions options;
    options.argv = prefix_;
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env_;
    options.cwd = home_.path().string();
    options.stderr_mode = platform::OutputMode::Null;
    return platform::spawn_piped(options);
  }

  platform::ProcessResult run(std::vector<std::string> args) const {
    return run(std::move(args), std::nullopt);
  }

  // With `input` fed to standard input, then closed.
  platform::ProcessResult run(std::vector<std::string> args,
                              std::optional<std::string> input) const {
    platform::ProcessOptions options;
    if (input) {
      options.stdin_mode = platform::StdinMode::Data;
      options.stdin_data = std::move(*input);
    }
    options.argv = prefix_;
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env_;
    options.cwd = home_.path().string();
    options.timeout = std::chrono::seconds(60);
    return run_within_time_limit(options);
  }

 private:
  TempDir home_;
  std::vector<std::string> prefix_{VORN_BINARY};
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

}  // namespace vorn::test
