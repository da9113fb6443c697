/*
 * Runs headset operations over an adb client (listing, connecting, waiting, rebooting, battery,
 * controllers, proximity) and turns the replies into typed results with JSON forms. An operation
 * sends its command, and where the reply has structure a separate parser reads it, so the parsers
 * work on plain text with no device attached. Functions that take a `bound` client act on the
 * headset it is already tied to; describe_device binds one itself after finding it in the listing.
 * Waiting has an order: checked_wait_state gives the lowered state that wait_for_named_device and
 * wait_for_state expect. Failures travel as AdbError, or as DeviceError for a bad wait state or a
 * timeout.
 */
#include "device/device.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/headset.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::device {

namespace {

constexpr std::string_view kDeviceLog = "device";

std::string wait_timeout_text(const std::string& state, std::uint64_t timeout_secs) {
  return fmt::format("Timed out after {}s waiting for device to reach state '{}'", timeout_secs,
                     state);
}

std::string invalid_wait_state_text(const std::string& state) {
  return fmt::format(
      "Unknown wait-for-device state: '{}'. Expected: device, recovery, sideload, bootloader",
      state);
}

// A decimal signed 32-bit number: an optional sign and digits only.
std::int32_t read_i32(std::string_view text) {
  // The digits are checked apart from the sign because from_chars alone would accept a number
  // followed by other text: "85%" has to give 0 here, not 85. A doubled sign such as "+-5" fails
  // the same check, since "-5" is left after the first sign.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Text that is no number gives 0, so a caller cannot tell it from a real zero. battery_value's
    // empty result for a missing key ends here too.
    return 0;
  }
  // from_chars takes a leading minus but not a plus. front() is valid because the digit check has
  // shown the text is not empty.
  if (text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value outside 32 bits, such as 2147483648, also becomes 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The value of the first line that, stripped, starts with "key: ".
std::string battery_value(const std::vector<std::string_view>& lines, std::string_view key) {
  // Lines must come already trimmed, as parse_battery_status passes them, because the key has to
  // stand at the very start. With key "level", the line "level: 85" gives "85", while "level:"
  // with nothing after it is too short to match and the search goes on. A key that is not found
  // gives an empty string.
  for (auto line : lines) {
    if (line.size() > key.size() + 1 && line.starts_with(key) &&
        line.substr(key.size(), 2) == ": ") {
      return std::string(trim_unicode(line.substr(key.size() + 2)));
    }
  }
  return {};
}

template <typename T>
void put_nullable(nlohmann::ordered_json& json, const char* key, const std::optional<T>& value) {
  // The key is written either way, so a reader of the JSON sees null rather than a missing field.
  if (value) {
    json[key] = *value;
  } else {
    json[key] = nullptr;
  }
}

std::string_view json_kind(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "null";
    case nlohmann::ordered_json::value_t::boolean:
      return "boolean";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::array:
      return "sequence";
    case nlohmann::ordered_json::value_t::object:
      return "map";
    case nlohmann::ordered_json::value_t::number_float:
      return "floating point number";
    // Signed and unsigned integers are separate types in the JSON library and share this word.
    default:
      return "integer";
  }
}

// Being noreturn lets controller_level end in a call to it without a return value. The index
// counts from 0.
[[noreturn]] void controller_fault(std::size_t index, std::string_view what) {
  throw ControllerReplyError(fmt::format("element {}: {}", index, what));
}

// There is no conversion: a number or null under a text key is a fault that names the key and the
// kind found.
std::string controller_text(const nlohmann::ordered_json& value, std::size_t index,
                            std::string_view key) {
  if (!value.is_string()) {
    controller_fault(
        index, fmt::format("invalid type for `{}`: {}, expected a string", key, json_kind(value)));
  }
  return value.get<std::string>();
}

std::int32_t controller_level(const nlohmann::ordered_json& value, std::size_t index) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // The unsigned test comes first because is_number_integer is also true for unsigned values. The
  // library's parser stores non-negative integers as unsigned and negative ones as signed, so 80
  // takes this branch and -1 the next.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int32_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= kMin && n <= kMax) return static_cast<std::int32_t>(n);
  } else {
    controller_fault(
        index, fmt::format("invalid type for `batteryLevel`: {}, expected i32", json_kind(value)));
  }
  // Reached only by an integer outside 32 bits, such as 2147483648. A float, even 80.0, has
  // already been refused above as a wrong type.
  controller_fault(index, fmt::format("invalid value for `batteryLevel`: {}, expected i32",
                                      util::json_text(value)));
}

}  // namespace

DeviceError DeviceError::adb(adb::AdbError error) {
  // The message is taken from the error before the next line moves the error into the result; the
  // other order would read a moved-from object.
  DeviceError e(Kind::Adb, error.what());
  e.adb_.emplace(std::move(error));
  return e;
}

DeviceError DeviceError::settings(config::SettingsFileError error) {
  DeviceError e(Kind::Settings, error.what());
  e.settings_.emplace(std::move(error));
  return e;
}

DeviceError DeviceError::wait_timeout(std::string state, std::uint64_t timeout_secs) {
  // The text is built while `state` still holds its value, since the next line moves it away.
  DeviceError e(Kind::WaitTimeout, wait_timeout_text(state, timeout_secs));
  e.state_ = std::move(state);
  e.timeout_secs_ = timeout_secs;
  return e;
}

DeviceError DeviceError::invalid_wait_state(std::string state) {
  DeviceError e(Kind::InvalidWaitState, invalid_wait_state_text(state));
  e.state_ = std::move(state);
  return e;
}

// ---- JSON forms

void to_json(nlohmann::ordered_json& json, const DeviceDetails& v) {
  // The listing's fields go in first, so they come before the properties in the ordered output.
  adb::to_json(json, v.info);
  // Every property is asked for: one without a value could not be read, and
  // says so (null, and its name in "unreadable") instead of being left out.
  const std::pair<const char*, const std::optional<util::OutsideText>*> properties[] = {
      {"build_id", &v.build_id},       {"android_version", &v.android_version},
      {"sdk_version", &v.sdk_version}, {"serial", &v.serial},
      {"device_family", &v.device_family}};
  auto unreadable = nlohmann::ordered_json::array();
  for (const auto& [key, value] : properties) {
    put_nullable(json, key, *value);
    if (!*value) unreadable.push_back(key);
  }
  // Present only when at least one property is null. A property read as an empty string counts as
  // read and is not listed.
  if (!unreadable.empty()) json["unreadable"] = std::move(unreadable);
}

void to_json(nlohmann::ordered_json& json, const ConnectResult& v) {
  json = nlohmann::ordered_json::object();
  json["address"] = v.address;
  json["success"] = v.success;
  json["message"] = v.message;
}

void to_json(nlohmann::ordered_json& json, const DisconnectResult& v) {
  json = nlohmann::ordered_json::object();
  put_nullable(json, "address", v.address);
  json["message"] = v.message;
}

void to_json(nlohmann::ordered_json& json, const RebootResult& v) {
  json = nlohmann::ordered_json::object();
  put_nullable(json, "device_id", v.device_id);
  json["message"] = v.message;
}

void to_json(nlohmann::ordered_json& json, const WaitResult& v) {
  json = nlohmann::ordered_json::object();
  json["state"] = v.state;
  json["timeout_secs"] = v.timeout_secs;
  json["message"] = v.message;
}

void to_json(nlohmann::ordered_json& json, const BatteryStatus& v) {
  json = nlohmann::ordered_json::object();
  json["level"] = v.level;
  json["status"] = v.status;
  json["health"] = v.health;
  json["present"] = v.present;
  json["ac_powered"] = v.ac_powered;
  json["usb_powered"] = v.usb_powered;
  json["temperature"] = v.temperature;
  json["voltage"] = v.voltage;
  json["technology"] = v.technology;
  json["message"] = v.message;
}

// The keys are spelled as parse_controller_reply reads them, camel case included, so the output
// has the shape of the headset's own reply.
void to_json(nlohmann::ordered_json& json, const ControllerInfo& v) {
  json = nlohmann::ordered_json::object();
  json["type"] = v.type;
  json["status"] = v.status;
  json["batteryLevel"] = v.battery_level;
  json["serial"] = v.serial;
  json["trackingStatus"] = v.tracking_status;
}

void to_json(nlohmann::ordered_json& json, const ControllersResult& v) {
  json = nlohmann::ordered_json::object();
  // Set before the loop so that an empty list is written as [] and the key is still there.
  json["controllers"] = nlohmann::ordered_json::array();
  for (const auto& c : v.controllers) {
    nlohmann::ordered_json item;
    to_json(item, c);
    json["controllers"].push_back(std::move(item));
  }
}

void to_json(nlohmann::ordered_json& json, const ProximitySetResult& v) {
  json = nlohmann::ordered_json::object();
  json["message"] = v.message;
}

// ---- Readers

BatteryStatus parse_battery_status(std::string_view reply) {
  std::vector<std::string_view> lines;
  // battery_value matches at the start of a line, so the indentation has to go first.
  for (auto line : split_lines(reply)) lines.push_back(trim_unicode(line));
  BatteryStatus b;
  b.level = read_i32(battery_value(lines, "level"));
  b.status = read_i32(battery_value(lines, "status"));
  b.health = read_i32(battery_value(lines, "health"));
  // Only the exact word "true" counts; a missing line or other spelling reads as false.
  b.present = battery_value(lines, "present") == "true";
  b.ac_powered = battery_value(lines, "AC powered") == "true";
  b.usb_powered = battery_value(lines, "USB powered") == "true";
  b.temperature = read_i32(battery_value(lines, "temperature"));
  b.voltage = read_i32(battery_value(lines, "voltage"));
  b.technology = battery_value(lines, "technology");
  // The whole reply is kept beside the fields, so a 0 that came from a missing or unreadable line
  // can be checked against it.
  b.message = std::string(reply);
  return b;
}

// One bad element fails the whole reply instead of being skipped. For example
// [{"batteryLevel":"80"}] throws "element 0: invalid type for `batteryLevel`: string, expected
// i32". An empty array is a valid reply and gives an empty list.
std::vector<ControllerInfo> parse_controller_reply(std::string_view reply) {
  nlohmann::ordered_json doc;
  try {
    doc = util::parse_json_strict(reply);
  } catch (const util::JsonError& e) {
    throw ControllerReplyError(e.what());
  }
  if (!doc.is_array()) {
    throw ControllerReplyError(
        fmt::format("invalid type: {}, expected a sequence", json_kind(doc)));
  }
  std::vector<ControllerInfo> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& item = doc[i];
    if (!item.is_object()) {
      controller_fault(i, fmt::format("invalid type: {}, expected a map", json_kind(item)));
    }
    ControllerInfo c;
    // Keys not named here are ignored, and a key the element lacks leaves that field as
    // ControllerInfo initialises it.
    for (const auto& [key, value] : item.items()) {
      if (key == "type") {
        c.type = controller_text(value, i, key);
      } else if (key == "status") {
        c.status = controller_text(value, i, key);
      } else if (key == "batteryLevel") {
        c.battery_level = controller_level(value, i);
      } else if (key == "serial") {
        c.serial = controller_text(value, i, key);
      } else if (key == "trackingStatus") {
        c.tracking_status = controller_text(value, i, key);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string controller_reply_fault(std::string_view fault, std::string_view reply) {
  // The quoted reply is cut to 200 so that a long one does not swamp the message.
  return fmt::format("rstest info --json: {}. Raw output: {}", fault, first_chars(reply, 200));
}

// ---- Operations

adb::AdbClient resolve_device_client(const adb::AdbClient& client,
                                     const std::optional<std::string>& default_device,
                                     const std::optional<std::string>& device) {
  return adb::AdbClient::for_device({client, default_device}, device);
}

// An empty listing is a normal result with a count of 0 and a hint in the message, not an error.
DeviceListResult list_attached_devices(const adb::AdbClient& client) {
  DeviceListResult result;
  result.devices = adb::list_devices(client);
  result.count = result.devices.size();
  result.message = result.count > 0
                       ? fmt::format("Found {} device(s)", result.count)
                       : "No devices connected. Connect a Vexa Vyrel device via USB or WiFi.";
  return result;
}

DeviceDetails describe_device(const adb::AdbClient& client, const std::string& device_id) {
  auto devices = adb::list_devices(client);
  auto found = std::find_if(devices.begin(), devices.end(),
                            [&](const adb::DeviceInfo& d) { return d.id == device_id; });
  // An id that is not listed ends here, before a shell command is sent.
  if (found == devices.end()) throw adb::AdbError::device_not_found(device_id);

  DeviceDetails details;
  details.info = *found;
  adb::AdbClient bound = client.with_device(found->id.raw());
  // A property the headset will not give, or whose answer was cut, leaves
  // its field unread; the others are still worth reading. Only an answer
  // read whole is a value: a cut one would show a property as empty.
  std::optional<adb::AdbError> failure;
  auto read = [&](const char* name) -> std::optional<std::string> {
    try {
      return std::string(trim(bound.shell_answer("getprop " + util::shell_quote(name))));
    } catch (const adb::AdbError& e) {
      // This kind is not treated as an unread property: it leaves the lambda and ends
      // describe_device, while other AdbErrors turn into an empty field.
      if (e.kind() == adb::AdbError::Kind::ReplyTooLarge) throw;
      log::debug(kDeviceLog, "Failed to read {}: {}", name, e.what());
      // The first failure is kept and later ones are only logged.
      if (!failure) failure = e;
      return std::nullopt;
    }
  };
  details.build_id = read("ro.build.id");
  details.android_version = read("ro.build.version.release");
  details.sdk_version = read("ro.build.version.sdk");
  details.serial = read("ro.serialno");
  details.device_family = read("sys.oem.device.family");
  // Nothing read is no description of the headset.
  if (!details.build_id && !details.android_version && !details.sdk_version && !details.serial &&
      !details.device_family) {
    // `failure` is set whenever this runs: a field is empty only after a read returned nullopt,
    // and that path stores the error first.
    throw *failure;
  }
  return details;
}

ConnectResult connect_device(const adb::AdbClient& client, const std::string& address) {
  std::string reply = client.execute_text({"connect", address});
  ConnectResult result;
  result.address = address;
  // Success is judged from the wording, and a refusal worded otherwise comes back as a result with
  // success false rather than as an exception. "failed to connect to ..." does not match, because
  // it has "connect to" and not "connected to".
  result.success = reply.find("connected to") != std::string::npos ||
                   reply.find("already connected") != std::string::npos;
  result.message = result.success ? fmt::format("Successfully connected to {}", address)
                                  : fmt::format("Connection failed: {}", trim_unicode(reply));
  return result;
}

DisconnectResult disconnect_device(const adb::AdbClient& client,
                                   const std::optional<std::string>& address) {
  std::vector<std::string> args = {"disconnect"};
  // With no address the command goes out bare, which adb takes as a request to drop its network
  // connections altogether.
  if (address) args.push_back(*address);
  DisconnectResult result;
  result.address = address;
  result.message = std::string(trim_unicode(client.execute_text(args)));
  return result;
}

std::string wake_device(const adb::AdbClient& bound) {
  // The answer is discarded. The returned sentence says the key event was sent, not that the
  // headset is awake.
  bound.shell_answer("input keyevent 224");
  return "Device wake signal sent";
}

// Returns the lowered form that the waiting functions take, so "Recovery" becomes "recovery". The
// error quotes the state as the caller typed it.
std::string checked_wait_state(const std::string& state) {
  std::string lowered = unicode_lower(state);
  if (lowered == "device" || lowered == "recovery" || lowered == "sideload" ||
      lowered == "bootloader") {
    return lowered;
  }
  throw DeviceError::invalid_wait_state(state);
}

void wait_for_state(const adb::AdbClient& bound, const std::string& lowered_state,
                    std::uint64_t timeout_secs) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Measures how many whole seconds fit before the clock's maximum, so that adding the timeout
  // below cannot overflow. With a 64-bit nanosecond clock that is at most about 9.2 billion, so a
  // timeout of 10,000,000,000 waits without a deadline. The sign is tested first because the cast
  // would turn a negative count into a huge one.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (room.count() < 0 || timeout_secs > static_cast<std::uint64_t>(room.count())) {
    // A deadline beyond the clock's range is no deadline at all.
    bound.wait_for_device(lowered_state);
    return;
  }
  // A timeout of 0 puts the deadline at the start, and the timer then fires at once.
  const auto deadline =
      start + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(timeout_secs));

  // The timer ends the pending wait when the deadline passes: the backend
  // then kills its adb child (or closes its connection) and returns.
  std::stop_source end_wait;
  // Written by the timer thread and read by this one. It and end_wait are declared before the
  // timer so that they outlive it: if an exception other than AdbError escapes, the jthread's
  // destructor stops and joins the thread while both still exist.
  std::atomic<bool> expired{false};
  std::jthread timer([&](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so a spurious wakeup does not end the wait; only the deadline
    // or a stop request on `own` does.
    cv.wait_until(lock, own, deadline, [] { return false; });
    // A stop on `own` means the device wait has already ended, so nothing has expired.
    if (!own.stop_requested()) {
      // Set before the stop is requested, so a wait that fails because of that stop finds the flag
      // already true.
      expired = true;
      end_wait.request_stop();
    }
  });
  // Joining matters as much as stopping: after it the timer can no longer change `expired`, so the
  // catch below reads a settled value.
  auto stop_timer = [&] {
    timer.request_stop();
    timer.join();
  };
  try {
    bound.wait_for_device(lowered_state, end_wait.get_token());
  } catch (const adb::AdbError&) {
    stop_timer();
    // Once the deadline has passed, an AdbError is reported as the timeout whatever it said, since
    // stopping the wait is what normally causes it.
    if (expired) throw DeviceError::wait_timeout(lowered_state, timeout_secs);
    throw;
  }
  stop_timer();
}

void wait_for_named_device(const adb::AdbClient& client,
                           const std::optional<std::string>& default_device,
                           const std::optional<std::string>& device,
                           const std::string& lowered_state, std::uint64_t timeout_secs) {
  // A chosen headset may still be on its way: it need not be listed yet.
  // With none chosen and none attached, the first to come is waited for.
  std::optional<std::string> serial = device;
  // An explicit device wins. Otherwise the choice is left to choose_awaited_headset with the
  // default, and if that gives nothing `serial` stays empty and the wait runs on the client as it
  // was passed in.
  if (!serial) {
    if (auto awaited = adb::choose_awaited_headset(*client.backend(), std::nullopt,
                                                   default_device)) {
      serial = awaited->serial();
    }
  }
  try {
    wait_for_state(serial ? client.with_device(*serial) : client, lowered_state, timeout_secs);
  } catch (const std::exception&) {
    // Looks at the listing after the failure only to log help on the headset's state. It has its
    // own try because this second query can fail for the same reason as the wait.
    try {
      std::vector<adb::DeviceInfo> listed = client.backend()->devices();
      if (serial) {
        std::erase_if(listed, [&](const adb::DeviceInfo& d) { return d.id.raw() != *serial; });
      } else if (listed.size() != 1) {
        // Whichever came was waited for: only one that came tells its state.
        listed.clear();
      }
      if (!listed.empty()) adb::log_device_help(listed);
    } catch (const std::exception&) {
      // The wait's own failure is the one to report.
    }
    // The inner handler has finished by now, so this rethrows the wait's exception and not one
    // from the listing.
    throw;
  }
}

BatteryStatus read_battery(const adb::AdbClient& bound) {
  return parse_battery_status(bound.shell_answer("dumpsys battery"));
}

RebootResult reboot_device(const adb::AdbClient& bound, const std::optional<std::string>& device) {
  // The headset rebooted is the one `bound` is tied to; `device` only fills in the result and its
  // message, so the caller has to keep the two in step.
  bound.reboot(std::nullopt);
  RebootResult result;
  result.device_id = device;
  result.message = device ? fmt::format("Rebooting device: {}", *device) : "Rebooting device";
  return result;
}

// Callers see an unreadable reply as an AdbError carrying the start of the raw text; the parser's
// ControllerReplyError does not leave this function.
std::vector<ControllerInfo> read_controllers(const adb::AdbClient& bound) {
  std::string reply = bound.shell_answer("rstest info --json");
  try {
    return parse_controller_reply(reply);
  } catch (const ControllerReplyError& e) {
    // A reply that cannot be read is no list: "no controllers" would be a
    // guess.
    throw adb::AdbError::parse_error(controller_reply_fault(e.what(), reply));
  }
}

std::string proximity_command(bool enable, std::optional<std::uint64_t> duration_ms) {
  // The flag and the broadcast read as opposites: enabling sends automation_disable, disabling
  // sends prox_close. A duration passed with enable is ignored.
  if (enable) return "am broadcast -a com.brevak.vrpowermanager.automation_disable";
  if (duration_ms) {
    // A duration of 60000 ends the command with "--ei duration 60000", an integer extra in
    // milliseconds. Without one the extra is left out instead of being sent as 0.
    return fmt::format("am broadcast -a com.brevak.vrpowermanager.prox_close --ei duration {}",
                       *duration_ms);
  }
  return "am broadcast -a com.brevak.vrpowermanager.prox_close";
}

std::string set_proximity(const adb::AdbClient& bound, bool enable,
                          std::optional<std::uint64_t> duration_ms) {
  // Returns what the broadcast command printed, which is not the sensor's state;
  // read_proximity_status asks for that separately.
  return bound.shell_answer(proximity_command(enable, duration_ms));
}

adb::ProximityStatus read_proximity_status(const adb::AdbClient& bound) {
  return adb::parse_proximity_status(bound.shell_answer("dumpsys vrpowermanager"));
}

}  // namespace vorn::device
