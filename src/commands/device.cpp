/*
 * Carries out the device subcommands: a visitor picks the handler for the chosen one, the handler
 * calls a device operation, and the record that comes back is printed as JSON or as text.
 * Connecting and the testing setup can also report failure inside their record; it is printed
 * first, and then exit status 1 is requested. The health check and the setup command are handed to
 * their own modules. The functions after the unnamed namespace do the formatting, the JSON output
 * and the choice of client.
 */
#include "commands/device.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/health.hpp"
#include "commands/setup.hpp"
#include "device/operations/device.hpp"
#include "util/debug_text.hpp"
#include "util/error.hpp"

namespace vorn::commands {

namespace {

// Writes the text unchanged, so it is meant for words made by this program. Text from outside
// takes the overload below; print_result gets the right one through the type of the record's
// message.
void print_line(Streams& io, const std::string& text) {
  io.out(text + "\n");
}

// A message that quotes adb or the headset, perhaps over several lines.
void print_line(Streams& io, const util::OutsideText& text) {
  io.out(text.shown_lines() + "\n");
}

// The unqualified to_json is found by argument-dependent lookup beside the record's type, so a new
// record needs its own there. ordered_json keeps the keys in the order in which that function adds
// them.
template <typename T>
void print_record(Streams& io, const T& record) {
  nlohmann::ordered_json json;
  to_json(json, record);
  print_json(io, json);
}

// JSON: the record; otherwise its message line.
template <typename T>
void print_result(Streams& io, const T& record, OutputFormat format) {
  if (format == OutputFormat::Json) {
    print_record(io, record);
  } else {
    print_line(io, record.message);
  }
}

void print_device_list(Streams& io, OutputFormat format) {
  auto result = device::operations::device_list();
  if (result.devices.empty()) {
    // An empty list is an answer, not an error. Plain sends its notice to standard error so that a
    // script reading device IDs gets no line, and JSON still gives a valid, empty array.
    switch (format) {
      case OutputFormat::Table:
        io.out("No devices connected\n");
        break;
      case OutputFormat::Plain:
        io.err("No devices connected\n");
        break;
      case OutputFormat::Json:
        io.out("[]\n");
        break;
    }
    return;
  }
  // A JSON document ends its line, as every other JSON answer does.
  io.out(format_device_table(result.devices, format) + (format == OutputFormat::Json ? "\n" : ""));
}

void print_device_info(Streams& io, const std::string& device_id, OutputFormat format) {
  auto details = device::operations::device_info(device_id);
  if (format == OutputFormat::Json) return print_record(io, details);
  std::string text;
  // Skips an absent value without a word, which suits the ID, model and device name; the headset's
  // properties go through the stricter helper below.
  auto line = [&](const char* label, const std::optional<util::OutsideText>& value) {
    if (value) text += fmt::format("{}: {}\n", label, *value);
  };
  // A property the headset did not give is said to be missing, not left out.
  auto property = [&](const char* label, const std::optional<util::OutsideText>& value) {
    if (value) return line(label, value);
    text += fmt::format("{}: (could not be read)\n", label);
  };
  line("Device", details.info.id);
  text += fmt::format("State: {}\n", adb::device_state_word(details.info.state));
  line("Model", details.info.model);
  line("Device", details.info.device);
  property("Build ID", details.build_id);
  property("Android", details.android_version);
  property("SDK", details.sdk_version);
  property("Device Family", details.device_family);
  io.out(text);
}

// The address is taken by value because it may be extended here: "headset" becomes "headset:5555",
// while "headset:4444" stays as it is.
void print_connect(Streams& io, std::string address, OutputFormat format) {
  // A bare host gets adb's usual port; anything with a colon is left alone.
  if (address.find(':') == std::string::npos) address += ":5555";
  const auto result = device::operations::device_connect(address);
  print_result(io, result, format);
  // Reported in every format, and a failure: what a script runs after the
  // connection must not run without it.
  if (!result.success) io.exit(1);
}

void print_controllers(Streams& io, const std::optional<std::string>& device, OutputFormat format) {
  device::ControllersResult result{device::operations::device_controllers(device)};
  // Comes before the empty check, so JSON readers get a record on standard output even when there
  // are no controllers.
  if (format == OutputFormat::Json) return print_record(io, result);
  if (result.controllers.empty()) {
    io.err("No controllers found\n");
    return;
  }
  std::string text;
  for (const auto& c : result.controllers) {
    // A negative level means that the charge is not known; 0 is a real reading and prints as "0%".
    std::string battery =
        c.battery_level < 0 ? std::string("Unknown") : fmt::format("{}%", c.battery_level);
    text += fmt::format("{}\n", c.type);
    text += fmt::format("  Status:   {}\n", c.status);
    text += fmt::format("  Battery:  {}\n", battery);
    text += fmt::format("  Serial:   {}\n", c.serial);
    if (!c.tracking_status.empty()) text += fmt::format("  Tracking: {}\n", c.tracking_status);
  }
  io.out(text);
}

void print_proximity(Streams& io, const cli::tree::DeviceCommand::Proximity& p,
                     const std::optional<std::string>& device, OutputFormat format) {
  // Tested first, so --status just reads the state, even if --enable or --disable is given with
  // it.
  if (p.status)
    return print_result(io, device::operations::device_proximity_status(device), format);
  // With no flag the sensor is left alone: the hint is printed in every format, and no device
  // operation runs.
  if (!p.enable && !p.disable) {
    io.err(
        "Hint: Use --enable or --disable to change proximity sensor state\n"
        "      --disable keeps the headset awake regardless of wear\n"
        "      --enable restores normal proximity sensor behavior\n"
        "      --status shows the current proximity sensor state\n");
    return;
  }
  // At least one of the two flags is set by now. The value passed is the wanted enabled state,
  // taken from --disable alone, so --disable would win if both were set.
  device::ProximitySetResult result{
      device::operations::device_set_proximity(device, !p.disable, p.duration_ms)};
  print_result(io, result, format);
}

void run_configure_testing(Streams& io, cli::tree::ConfigureTestingAction action,
                           const std::optional<std::string>& device, OutputFormat format) {
  auto client = command_client_or<device::DeviceConfigError>(device);
  // Any action other than Setup restores the profile, so a new action needs a branch of its own.
  auto result = action == cli::tree::ConfigureTestingAction::Setup
                    ? device::setup_testing_profile(client, device)
                    : device::restore_testing_profile(client, device);
  if (format == OutputFormat::Json) {
    print_record(io, result);
  } else {
    print_configure_testing_result(io, result);
  }
  // Set after the output, so that a partly failed run still lists which changes took effect and
  // which did not.
  if (!result.success) io.exit(1);
}

// One overload for each subcommand: std::visit does not compile if an alternative has no match
// here. It holds references to the caller's stream and device, so it must not outlive the call
// that builds it.
struct DeviceBranch {
  Streams& io;
  const std::optional<std::string>& device;
  OutputFormat format;

  void operator()(const cli::tree::DeviceCommand::List&) const { print_device_list(io, format); }
  void operator()(const cli::tree::DeviceCommand::Info& c) const {
    // Without an operand, the headset the one rule chose.
    print_device_info(io, c.device_id ? *c.device_id : device.value(), format);
  }
  void operator()(const cli::tree::DeviceCommand::Connect& c) const {
    print_connect(io, c.address, format);
  }
  void operator()(const cli::tree::DeviceCommand::Disconnect& c) const {
    print_result(io, device::operations::device_disconnect(c.address), format);
  }
  void operator()(const cli::tree::DeviceCommand::Reboot&) const {
    print_result(io, device::operations::device_reboot(device), format);
  }
  void operator()(const cli::tree::DeviceCommand::Wake&) const {
    // A plain line in every format: there is no record to write.
    print_line(io, device::operations::device_wake(device));
  }
  void operator()(const cli::tree::DeviceCommand::Wait& c) const {
    print_result(io, device::operations::device_wait(c.state, c.timeout_secs, device), format);
  }
  void operator()(const cli::tree::DeviceCommand::Battery&) const {
    print_result(io, device::operations::device_battery(device), format);
  }
  void operator()(const cli::tree::DeviceCommand::Controllers&) const {
    print_controllers(io, device, format);
  }
  void operator()(const cli::tree::DeviceCommand::ConfigureTesting& c) const {
    run_configure_testing(io, c.action, device, format);
  }
  void operator()(const cli::tree::DeviceCommand::HealthCheck&) const {
    run_health_check_command(io, device, format);
  }
  void operator()(const cli::tree::DeviceCommand::Proximity& c) const {
    print_proximity(io, c, device, format);
  }
  void operator()(const cli::tree::DeviceCommand::Setup& c) const {
    // Neither the device nor the output format is passed on to setup.
    handle_setup_command(io, c.command);
  }
};

}  // namespace

void handle_device_command(Streams& io, const cli::tree::DeviceCommand& command,
                           const std::optional<std::string>& device, OutputFormat format) {
  std::visit(DeviceBranch{io, device, format}, command.value);
}

// Builds the listing without writing it. Plain ends its own lines, while the caller adds the final
// line end for JSON. Table leaves the switch and is built below it.
std::string format_device_table(const std::vector<adb::DeviceInfo>& devices, OutputFormat format) {
  switch (format) {
    case OutputFormat::Json: {
      std::vector<nlohmann::ordered_json> items;
      for (const auto& d : devices) {
        nlohmann::ordered_json item;
        adb::to_json(item, d);
        items.push_back(std::move(item));
      }
      // Serializing can throw, for instance on text that is not valid UTF-8; the library's
      // exception is turned into the program's own Error with the same words.
      try {
        return format_json_array(items);
      } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
      }
    }
    case OutputFormat::Plain: {
      // Every line ends, the last too: a reader that takes lines
      // (`while read s`) sees each headset.
      std::string out;
      for (const auto& d : devices) out += d.id.shown() + "\n";
      return out;
    }
    case OutputFormat::Table:
      break;
  }
  std::vector<std::vector<std::string>> rows;
  // Each row needs four cells in the order of the headings, so a missing model or device name
  // becomes "-" instead of being left out.
  for (const auto& d : devices) {
    rows.push_back({d.id.shown(), std::string(adb::device_state_word(d.state)),
                    d.model.value_or("-").shown(), d.device.value_or("-").shown()});
  }
  return format_table({"ID", "STATE", "MODEL", "DEVICE"}, rows);
}

// A successful change of key "k" in namespace "global" to 1 gives "  [OK] global.k = 1"; a failed
// one starts with "[FAIL]" and does not stop the list. The blank line then sets the changes apart
// from the message.
std::string format_configure_testing_result(const device::ConfigureTestingResult& result) {
  std::string text;
  for (const auto& c : result.changes) {
    text += fmt::format("  {} {}.{} = {}\n", c.success ? "[OK]" : "[FAIL]", c.namespace_, c.key,
                        c.value);
  }
  // A setup that changed nothing has only its message to give.
  if (!result.changes.empty()) text += "\n";
  text += result.message;
  text += "\n";
  return text;
}

void print_configure_testing_result(Streams& io, const device::ConfigureTestingResult& result) {
  io.out(format_configure_testing_result(result));
}

// Takes the client from the settings but pairs it with the command's device. If that is absent it
// is passed on as absent; the default device returned with the client is not put in its place
// here.
adb::AdbClient command_client(const std::optional<std::string>& device) {
  auto [client, default_device] = adb::AdbClient::from_settings();
  // The command's own --device replaces the settings' default device.
  return adb::AdbClient::for_device({client, device}, device);
}

// The whole text is built before anything is written, so a record that cannot be serialized leaves
// standard output without a partial document and surfaces as an Error.
void print_json(Streams& io, const nlohmann::ordered_json& record) {
  std::string text;
  try {
    text = to_pretty_json(record);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  print_line(io, text);
}

}  // namespace vorn::commands
