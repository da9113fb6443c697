#include "commands/capture.hpp"

#include <ctime>
#include <exception>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/context.hpp"

#include "core/capture.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"

namespace vorn::commands {

namespace {

// Named after what it holds: the capture service's JPEG as ".jpg", a
// screencap's PNG as ".png".
std::string default_screenshot_name(std::string_view bytes) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return fmt::format("screenshot_{:%Y%m%d_%H%M%S}.{}", tm, core::is_png(bytes) ? "png" : "jpg");
}

// Replaced whole or not at all: a screenshot that cannot be written leaves
// no file behind, and a file already of that name keeps its mode.
void write_screenshot(const std::string& path, const std::string& bytes) {
  platform::replace_file_keeping_mode(path, bytes, 0644);
}

struct Runner {
  Streams& io;
  const core::CaptureClient& client;
  OutputFormat format;

  void operator()(const cli::CaptureCommand::Screenshot& shot) const {
    auto method = core::parse_screenshot_method(shot.method);
    if (format != OutputFormat::Json) io.out("Capturing screenshot...\n");
    auto bytes = with_context("Failed to capture screenshot", [&] {
      return core::capture_screenshot(client, method, shot.width, shot.height);
    });
    auto path = shot.output ? *shot.output : default_screenshot_name(bytes);
    with_context("Failed to write screenshot file", [&] { write_screenshot(path, bytes); });
    if (format == OutputFormat::Json) {
      nlohmann::ordered_json json;
      json["path"] = path;
      json["size_bytes"] = bytes.size();
      io.out(util::json_text(json) + "\n");
    } else {
      io.out(fmt::format("Screenshot saved to: {} ({} bytes)\n", path, bytes.size()));
    }
  }

  void operator()(const cli::CaptureCommand::VideoStart& start) const {
    io.out(fmt::format("Starting video recording ({}x{} @ {} Mbps)...\n", start.width, start.height,
                       start.bitrate));
    auto text = with_context("Failed to start video recording", [&] {
      return core::start_video_recording(client, start.width, start.height, start.bitrate);
    });
    io.out(text + "\n");
    io.out("Run 'vorn capture video stop' to stop recording.\n");
  }

  void operator()(const cli::CaptureCommand::VideoStop& stop) const {
    io.out("Stopping video recording...\n");
    auto result = with_context("Failed to stop video recording",
                               [&] { return core::stop_video_recording(client, stop.pull); });
    io.out(fmt::format("Video saved to device: {}\n", util::terminal_safe(result.device_path)));
    if (result.file_size) {
      io.out(fmt::format("File size: {:.2f} MB\n",
                         static_cast<double>(*result.file_size) / 1048576.0));
    }
    if (result.pulled_to) io.out(fmt::format("Pulled to: {}\n", *result.pulled_to));
  }
};

}  // namespace

void handle_capture_command(Streams& io, const cli::CaptureCommand& command,
                            const std::optional<std::string>& device, OutputFormat format) {
  auto client = core::CaptureClient::create().with_device(device);
  std::visit(Runner{io, client, format}, command.value);
}

}  // namespace vorn::commands
