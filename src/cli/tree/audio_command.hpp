// The `audio` family: its four subcommands and the typed value the audio
// handler consumes.
#pragma once

#include <cstdint>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace audio_args {

struct Status {};
struct Set {
  std::uint32_t level = 0;
};
struct Mute {};
struct Unmute {};

}  // namespace audio_args

struct AudioCommand {
  using Status = audio_args::Status;
  using Set = audio_args::Set;
  using Mute = audio_args::Mute;
  using Unmute = audio_args::Unmute;

  using Value = std::variant<Status, Set, Mute, Unmute>;
  Value value;

  static Command add_arguments(Command audio);
  // Throws the parser's usage errors.
  static AudioCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
