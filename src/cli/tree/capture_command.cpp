/*
 * Declares the `capture` subcommands on a parser node and turns a finished parse back into one
 * typed value. Both halves meet through argument ids and subcommand names written as strings, so a
 * renamed id or name has to change in the builder and the reader together. The numeric options
 * share one helper to declare them and another to read them. `video` is a second level of nesting,
 * so reading it takes a second subcommand lookup on the inner matches.
 */
#include "cli/tree/capture_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

// The default is passed as text. Since it gives the option a value when the user leaves it out,
// u32_value can treat the option as required. The texts repeat the member initialisers in
// capture_args: 1024 by 1024 for a screenshot, 1920 by 1080 at 10 for a video.
Arg u32_option(const char* id, const char* long_name, const char* value_name, const char* def,
               const char* help) {
  return Arg::option(id, std::nullopt, long_name, value_name, help)
      .with_parser(ValueParser::u32())
      .with_default(def);
}

std::uint32_t u32_value(const ArgMatches& m, const char* id) {
  // The cast to 32 bits loses nothing for ids declared through u32_option, whose parser admits
  // 32-bit values. An id declared with a wider parser would be cut off here.
  return static_cast<std::uint32_t>(required_unsigned(m, id));
}

}  // namespace

Command CaptureCommand::add_arguments(Command capture) {
  capture.with_subcommand(
      Command("screenshot")
          .with_about("Take a screenshot from the device")
          .with_arg(Arg::option("output", 'o', "output", "OUTPUT",
                                "Output file path (defaults to screenshot_<timestamp>.jpg, or "
                                ".png for a screencap)"))
          .with_arg(u32_option("width", "width", "WIDTH", "1024", "Screenshot width in pixels"))
          .with_arg(u32_option("height", "height", "HEIGHT", "1024", "Screenshot height in pixels"))
          .with_arg(Arg::option("method", std::nullopt, "method", "METHOD",
                                "Capture method: 'vexacam' (default) or 'screencap'")
                        .with_default("vexacam")));
  Command video("video");
  // The mark for this inner level is set here, while the one for `capture` itself comes from its
  // row in the command table.
  video.needs_subcommand();
  video
      .with_about(
          "Video recording commands (hidden - functionality preserved but not exposed in CLI)")
      .with_hidden();
  video.with_subcommand(
      Command("start")
          .with_about("Start video recording on the device")
          .with_arg(u32_option("width", "width", "WIDTH", "1920", "Video width in pixels"))
          .with_arg(u32_option("height", "height", "HEIGHT", "1080", "Video height in pixels"))
          .with_arg(u32_option("bitrate", "bitrate", "BITRATE", "10", "Video bitrate in Mbps")));
  video.with_subcommand(
      Command("stop")
          .with_about("Stop video recording and save the file")
          .with_arg(Arg::option("pull", 'p', "pull", "PULL", "Pull the video to this local path")));
  capture.with_subcommand(std::move(video));
  return capture;
}

CaptureCommand CaptureCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  CaptureCommand out;
  if (name == "screenshot") {
    Screenshot s;
    // Stays empty when no path was given; the file name described in the help text is not filled
    // in here.
    s.output = optional_text(m, "output");
    s.width = u32_value(m, "width");
    s.height = u32_value(m, "height");
    s.method = required_text(m, "method");
    out.value = std::move(s);
  } else if (name == "video") {
    auto [video, vm] = required_subcommand(m);
    if (video == "start") {
      // Filled by position into three fields of the same type, so a swapped order would still
      // compile. `capture video start --bitrate 20` gives {1920, 1080, 20}.
      out.value =
          VideoStart{u32_value(vm, "width"), u32_value(vm, "height"), u32_value(vm, "bitrate")};
    } else if (video == "stop") {
      out.value = VideoStop{optional_text(vm, "pull")};
    } else {
      unknown_subcommand(video);
    }
  } else {
    // A new CommandCommand value starts out holding a default Screenshot, so an unmatched name
    // must leave by this call and not fall through to the return.
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
