/*
 * Runs one parsed app subcommand against the headset and prints its outcome. handle_app_command
 * visits the command's variant with AppBranch, whose overloads either do the work themselves or
 * pass it to a run_ helper, and the format_ functions turn the device layer's records into text.
 * No state is kept between runs. Errors not caught here go on to the caller, so a confirmation or
 * result written after an operation means that the operation returned without throwing.
 */
#include "commands/app.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/device.hpp"
#include "device/operations/app.hpp"
#include "util/datetime.hpp"
#include "util/error.hpp"

namespace vorn::commands {

namespace {

void progress(Streams& io, std::string_view text) {
  io.err(std::string(text) + "\n");
}

// Serializing failures leave as Error with the library's own text, so callers need not know about
// JSON exceptions. Only the dump is covered: an exception thrown while a caller fills the value
// passes through unchanged.
std::string pretty(const nlohmann::ordered_json& value) {
  try {
    return to_pretty_json(value) + "\n";
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

template <typename T>
std::string record_json(const T& record) {
  nlohmann::ordered_json json;
  // Unqualified on purpose: the overload is found through the namespace of T, so a record type
  // needs a to_json there that accepts ordered_json. Members print in the order in which that
  // overload adds them.
  to_json(json, record);
  return pretty(json);
}

// The client of the launch checks: the same headset the launch addressed.
// Settings and backend failures end the command with their own text.
adb::AdbClient launch_check_client(const std::optional<std::string>& device) {
  return adb::AdbClient::for_device(adb::AdbClient::from_settings(), device);
}

void run_list(Streams& io, const cli::tree::AppCommand::List& c,
              const std::optional<std::string>& device, OutputFormat format) {
  // The wider choice wins: with both flags set the type is "all", and with neither it is
  // "third_party".
  const char* type = c.all ? "all" : c.system ? "system" : "third_party";
  auto result = device::operations::list_apps(device, std::string(type), c.filter);
  // An empty result writes nothing to standard output in any format, JSON included, and the
  // command still succeeds.
  if (result.apps.empty()) {
    progress(io, "No apps found");
    return;
  }
  io.out(format_app_list(result.apps, format));
}

// JSON: the launch's record once every check passed, with the launch time
// when it was measured; otherwise the launch time line alone.
void run_launch(Streams& io, const cli::tree::AppCommand::Launch& c,
                const std::optional<std::string>& device, OutputFormat format) {
  // Only an McpToolError from the stop is reduced to a warning, and the launch then goes ahead.
  // Any other exception ends the command before anything is launched.
  if (c.cold_start) {
    progress(io, fmt::format("Force-stopping {} for cold start...", c.package));
    try {
      device::operations::stop_app(c.package, device);
    } catch (const device::operations::McpToolError& e) {
      progress(io, fmt::format("\u26a0 pre-stop failed (continuing with launch): {}", e.what()));
    }
  }
  // Taken after the force-stop, so a cold start's stop is not counted. The steady clock keeps the
  // span right when the system time is changed meanwhile.
  const auto start = std::chrono::steady_clock::now();
  const device::LaunchResult launched =
      device::operations::launch_app(c.package, device, c.activity);
  progress(io, c.activity ? fmt::format("\u2713 Launched {}/{}", c.package, *c.activity)
                          : fmt::format("\u2713 Launched {}", c.package));
  if (c.wait_for_idle) {
    // No return value is looked at here, so only an exception keeps the "focused and idle" line
    // from being printed.
    device::wait_for_focus(launch_check_client(device), c.package, c.wait_timeout);
    progress(io, fmt::format("\u2713 {} is focused and idle", c.package));
  }
  std::optional<std::uint64_t> launch_time_ms;
  // Read after the optional wait and before the settling pause. If launch_app takes 400 ms and the
  // wait another 900 ms, the figure is about 1300 ms; without the wait it is about 400 ms.
  if (c.measure_launch_time) {
    launch_time_ms = util::duration_millis(std::chrono::steady_clock::now() - start);
    // In JSON format the figure is held back for the record below, so that standard output stays
    // one document. In the other formats it is printed now, and so appears even when the crash
    // scan then fails.
    if (format != OutputFormat::Json) io.out(fmt::format("launch_time_ms={}\n", *launch_time_ms));
  }
  if (c.verify) {
    progress(io, fmt::format("Settling {} second(s) before crash scan...", c.verify_window));
    // Blocks the calling thread for the whole window, giving the app time to fail before the log
    // is scanned. A window of 0 scans at once.
    std::this_thread::sleep_for(std::chrono::seconds(c.verify_window));
    auto crash = device::check_launch_crash(launch_check_client(device), c.package);
    if (crash) {
      // Thrown before the JSON record is written, so after a detected crash a JSON caller finds no
      // record on standard output.
      throw Error(fmt::format("\u2717 {} crashed shortly after launch: {}", c.package, *crash));
    }
    progress(io, fmt::format("\u2713 no crash signal for {} in recent logcat", c.package));
  }
  if (format == OutputFormat::Json) {
    nlohmann::ordered_json json;
    to_json(json, launched);
    if (launch_time_ms) json["launch_time_ms"] = *launch_time_ms;
    io.out(pretty(json));
  }
}

void run_path(Streams& io, const std::string& package, const std::optional<std::string>& device) {
  std::string text;
  // One package can have several paths, as with split APKs, and each gets its own line. The text
  // is gathered first and written in one call.
  for (const auto& path : device::get_app_path(command_client(device), package)) {
    text += fmt::format("{}\n", path);
  }
  io.out(text);
}

// Holds references to handle_app_command's arguments, so an instance must not outlive that call;
// it is built as a temporary for the visit alone. std::visit needs a matching overload for each
// alternative, so a subcommand added to the variant without one does not compile.
struct AppBranch {
  Streams& io;
  const std::optional<std::string>& device;
  OutputFormat format;

  void operator()(const cli::tree::AppCommand::Install& c) const {
    progress(io, fmt::format("Installing {}...", c.apk));
    device::operations::InstallAppOptions options;
    options.replace = c.replace;
    options.grant_permissions = c.grant_permissions;
    options.downgrade = c.downgrade;
    options.allow_test = c.allow_test;
    // Converted once, so that the path handed to the install and the path named in the answer are
    // the same text.
    const std::string apk = adb::adb_path_text(c.apk);
    device::operations::install_app(apk, device, options);
    progress(io, "\u2713 Installation successful");
    // The answer, which a script or the assistant's app tool reads: what
    // was done, not only that nothing failed.
    io.out(format_installed(apk, format));
  }
  void operator()(const cli::tree::AppCommand::Uninstall& c) const {
    progress(io, fmt::format("Uninstalling {}...", c.package));
    device::operations::uninstall_app(c.package, device, c.keep_data);
    progress(io, "\u2713 Uninstall successful");
    // Reached only when uninstall_app has returned, which is what lets the formatter state success
    // as a fixed true.
    io.out(format_uninstalled(c.package, c.keep_data, format));
  }
  void operator()(const cli::tree::AppCommand::List& c) const { run_list(io, c, device, format); }
  void operator()(const cli::tree::AppCommand::Launch& c) const {
    run_launch(io, c, device, format);
  }
  void operator()(const cli::tree::AppCommand::Stop& c) const {
    device::operations::stop_app(c.package, device);
    progress(io, fmt::format("\u2713 Stopped {}", c.package));
  }
  void operator()(const cli::tree::AppCommand::Clear& c) const {
    device::operations::clear_app_data(c.package, device);
    progress(io, fmt::format("\u2713 Cleared data for {}", c.package));
  }
  void operator()(const cli::tree::AppCommand::Info& c) const {
    auto info = device::operations::get_package_info(c.package, device);
    io.out(format == OutputFormat::Json ? record_json(info) : format_app_info(info));
  }
  void operator()(const cli::tree::AppCommand::Path& c) const { run_path(io, c.package, device); }
  void operator()(const cli::tree::AppCommand::Foreground&) const {
    io.out(format_foreground_app(device::get_foreground_app(command_client(device)), format));
  }
};

}  // namespace

void handle_app_command(Streams& io, const cli::tree::AppCommand& command,
                        const std::optional<std::string>& device, OutputFormat format) {
  std::visit(AppBranch{io, device, format}, command.value);
}

// JSON and plain return from inside the switch; only the table breaks out of it, to the code
// below.
std::string format_app_list(const std::vector<device::AppInfo>& apps, OutputFormat format) {
  std::string out;
  switch (format) {
    case OutputFormat::Json: {
      std::vector<nlohmann::ordered_json> items;
      for (const auto& app : apps) {
        nlohmann::ordered_json item;
        to_json(item, app);
        items.push_back(std::move(item));
      }
      // The array has its own serializer and does not go through pretty, so the same translation
      // to Error is repeated here.
      try {
        return format_json_array(items) + "\n";
      } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
      }
    }
    case OutputFormat::Plain:
      for (const auto& app : apps) out += fmt::format("{}\n", app.package);
      return out;
    case OutputFormat::Table:
      break;
  }
  out = fmt::format("{:<60} {:<15} {:<10}\n", "Package", "Version", "Type");
  // The rule's 85 is the sum of the column widths 60, 15 and 10, so change them together. A width
  // is a minimum: a longer package name is not cut but pushes the later columns to the right.
  out.append(85, '-');
  out += '\n';
  for (const auto& app : apps) {
    out += fmt::format("{:<60} {:<15} {:<10}\n", app.package, app.version_name.value_or("-"),
                       app.is_system ? "system" : "user");
  }
  out += fmt::format("\n{} apps found\n", apps.size());
  return out;
}

std::string format_installed(const std::string& apk, OutputFormat format) {
  // Built once for both forms, so the JSON message and the text line cannot drift apart.
  const std::string message = fmt::format("Installed {}", apk);
  if (format != OutputFormat::Json) return message + "\n";
  nlohmann::ordered_json json;
  json["success"] = true;
  json["action"] = "install";
  json["apk"] = apk;
  json["message"] = message;
  return pretty(json);
}

std::string format_uninstalled(const std::string& package, bool keep_data, OutputFormat format) {
  const std::string message = keep_data
                                  ? fmt::format("Uninstalled {}, keeping its data and cache", package)
                                  : fmt::format("Uninstalled {}", package);
  if (format != OutputFormat::Json) return message + "\n";
  nlohmann::ordered_json json;
  json["success"] = true;
  json["action"] = "uninstall";
  json["package"] = package;
  // Written for false as well as true, so a reader can rely on the member being there.
  json["keep_data"] = keep_data;
  json["message"] = message;
  return pretty(json);
}

std::string format_app_info(const device::AppPackageInfo& info) {
  std::string out = fmt::format("Package: {}\n", info.package);
  // A value that is not known drops its whole line instead of printing an empty one. The package
  // and type lines are printed in every case.
  auto line = [&](const char* label, const std::optional<util::OutsideText>& value) {
    if (value) out += fmt::format("{}: {}\n", label, *value);
  };
  line("Version", info.version_name);
  line("Version Code", info.version_code);
  line("Install Path", info.install_path);
  line("Data Dir", info.data_dir);
  line("First Install", info.first_install_time);
  line("Last Update", info.last_update_time);
  out += fmt::format("Type: {}\n", info.is_system ? "system" : "user");
  return out;
}

std::string format_foreground_app(const device::LaunchResult& result, OutputFormat format) {
  if (format == OutputFormat::Json) return record_json(result);
  // Falls from the most to the least specific: "com.example/.Main" with both parts, "com.example"
  // with the package alone, else the record's message. An activity without a package also ends at
  // the message.
  if (result.package && result.activity) {
    return fmt::format("{}/{}\n", *result.package, *result.activity);
  }
  if (result.package) return fmt::format("{}\n", *result.package);
  return fmt::format("{}\n", result.message);
}

}  // namespace vorn::commands
