#include "commands/capture.hpp"

#include <cctype>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/context.hpp"

#include "device/capture.hpp"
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
  return fmt::format("screenshot_{:%Y%m%d_%H%M%S}.{}", tm, device::is_png(bytes) ? "png" : "jpg");
}

// The kind of image the bytes hold, by their first bytes: "PNG", "JPEG", or
// nothing for anything else.
std::string_view image_kind(std::string_view bytes) {
  if (device::is_png(bytes)) return "PNG";
  if (bytes.starts_with("\xff\xd8\xff")) return "JPEG";
  return {};
}

// The kind of image a name's extension stands for; nothing for a name whose
// extension names no image kind (or that has none).
std::string_view extension_kind(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png") return "PNG";
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe") return "JPEG";
  if (ext == ".gif") return "GIF";
  if (ext == ".webp") return "WebP";
  if (ext == ".bmp") return "BMP";
  if (ext == ".tif" || ext == ".tiff") return "TIFF";
  return {};
}

// A warning when the name the user chose says another kind of image than
// the one written under it, which is written under that name all the same.
std::optional<std::string> extension_warning(const std::string& path, std::string_view bytes) {
  const auto kind = image_kind(bytes);
  const auto named = extension_kind(path);
  if (kind.empty() || named.empty() || kind == named) return std::nullopt;
  return fmt::format("⚠ {} holds a {} image, not the {} image its extension says\n", path, kind,
                     named);
}

// Replaced whole or not at all: a screenshot that cannot be written leaves
// no file behind, and a file already of that name keeps its mode. Not
// synced: a picture of the headset's screen is a copy, taken again at will,
// as a pulled file is; its two syncs cost more than the rest of the
// capture's own steps together.
void write_screenshot(const std::string& path, const std::string& bytes) {
  platform::replace_file_keeping_mode(path, bytes, 0644, platform::Flush::Unsynced);
}

struct CaptureRunner {
  Streams& io;
  const device::CaptureClient& client;
  OutputFormat format;

  void operator()(const cli::tree::CaptureCommand::Screenshot& shot) const {
    auto method = device::parse_screenshot_method(shot.method);
    if (format != OutputFormat::Json) io.out("Capturing screenshot...\n");
    auto bytes = with_context("Failed to capture screenshot", [&] {
      return device::capture_screenshot(client, method, shot.width, shot.height);
    });
    auto path = shot.output ? *shot.output : default_screenshot_name(bytes);
    with_context("Failed to write screenshot file", [&] { write_screenshot(path, bytes); });
    if (auto warning = extension_warning(path, bytes)) io.err(*warning);
    if (format == OutputFormat::Json) {
      nlohmann::ordered_json json;
      json["path"] = path;
      json["size_bytes"] = bytes.size();
      io.out(util::json_text(json) + "\n");
    } else {
      io.out(fmt::format("Screenshot saved to: {} ({} bytes)\n", path, bytes.size()));
    }
  }

  void operator()(const cli::tree::CaptureCommand::VideoStart& start) const {
    io.out(fmt::format("Starting video recording ({}x{} @ {} Mbps)...\n", start.width, start.height,
                       start.bitrate));
    auto text = with_context("Failed to start video recording", [&] {
      return device::start_video_recording(client, start.width, start.height, start.bitrate);
    });
    io.out(text + "\n");
    io.out("Run 'vorn capture video stop' to stop recording.\n");
  }

  void operator()(const cli::tree::CaptureCommand::VideoStop& stop) const {
    io.out("Stopping video recording...\n");
    auto result = with_context("Failed to stop video recording",
                               [&] { return device::stop_video_recording(client, stop.pull); });
    io.out(fmt::format("Video saved to device: {}\n", util::terminal_safe(result.device_path)));
    if (result.file_size) {
      io.out(fmt::format("File size: {:.2f} MB\n",
                         static_cast<double>(*result.file_size) / 1048576.0));
    }
    if (result.pulled_to) io.out(fmt::format("Pulled to: {}\n", *result.pulled_to));
  }
};

}  // namespace

void handle_capture_command(Streams& io, const cli::tree::CaptureCommand& command,
                            const std::optional<std::string>& device, OutputFormat format) {
  auto client = device::CaptureClient::create().with_device(device);
  std::visit(CaptureRunner{io, client, format}, command.value);
}

}  // namespace vorn::commands
