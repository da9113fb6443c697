/*
 * Builds the four `audio` subcommands and maps the one chosen to an alternative of the
 * AudioCommand variant. Three of them are empty types, so the type itself is the whole message;
 * `set` alone carries data.
 */
#include "cli/tree/audio_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

Command AudioCommand::add_arguments(Command audio) {
  audio.with_subcommand(Command("status").with_about("Get current volume level"));
  // The parser takes any unsigned 32-bit level; setting the volume checks the
  // range, so that the user sees the volume's own message.
  audio.with_subcommand(
      Command("set")
          .with_about("Set volume level (0-15)")
          .with_arg(Arg::positional("level", "LEVEL", "Volume level to set (0-15)")
                        .with_required()
                        .with_parser(ValueParser::u32())));
  audio.with_subcommand(Command("mute").with_about("Mute audio (saves current volume for unmute)"));
  audio.with_subcommand(
      Command("unmute").with_about("Unmute audio (restores volume from before mute)"));
  return audio;
}

AudioCommand AudioCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  AudioCommand out;
  if (name == "status") {
    out.value = Status{};
  } else if (name == "set") {
    // The level is not checked against 0-15 here: `set 20` parses and arrives as Set{20}. The u32
    // parser makes the cast lossless.
    out.value = Set{static_cast<std::uint32_t>(required_unsigned(m, "level"))};
  } else if (name == "mute") {
    out.value = Mute{};
  } else if (name == "unmute") {
    out.value = Unmute{};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
