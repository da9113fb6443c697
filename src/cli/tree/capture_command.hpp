// The `capture` family: `screenshot` and the hidden `video start|stop`, and
// the typed value the capture handler consumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace capture_args {

struct Screenshot {
  std::optional<std::string> output;
  std::uint32_t width = 1024;
  std::uint32_t height = 1024;
  std::string method = "vexacam";
};
struct VideoStart {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t bitrate = 10;
};
struct VideoStop {
  std::optional<std::string> pull;
};

}  // namespace capture_args

struct CaptureCommand {
  using Screenshot = capture_args::Screenshot;
  using VideoStart = capture_args::VideoStart;
  using VideoStop = capture_args::VideoStop;

  using Value = std::variant<Screenshot, VideoStart, VideoStop>;
  Value value;

  static Command add_arguments(Command capture);
  // Throws the parser's usage errors.
  static CaptureCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
