// Device logic behind the `device` operations: choosing the headset, talking
// to it through an AdbClient, and reading its text replies into records.
// Failures are AdbError from the transport and DeviceError for what this
// module decides itself; nothing here prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adb/client.hpp"
#include "adb/device.hpp"
#include "adb/error.hpp"
#include "adb/proximity.hpp"
#include "config/settings.hpp"
#include "util/error.hpp"
#include "util/outside_text.hpp"

namespace vorn::device {

class DeviceError : public Error {
 public:
  enum class Kind { Adb, Settings, WaitTimeout, InvalidWaitState };

  static DeviceError adb(adb::AdbError error);
  static DeviceError settings(config::SettingsFileError error);
  // `state` lowercased.
  static DeviceError wait_timeout(std::string state, std::uint64_t timeout_secs);
  // `state` exactly as the caller passed it.
  static DeviceError invalid_wait_state(std::string state);

  Kind kind() const { return kind_; }
  const std::optional<adb::AdbError>& adb_error() const { return adb_; }
  const std::optional<config::SettingsFileError>& settings_error() const { return settings_; }
  const std::string& state() const { return state_; }
  std::uint64_t timeout_secs() const { return timeout_secs_; }

 private:
  DeviceError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
  std::optional<adb::AdbError> adb_;
  std::optional<config::SettingsFileError> settings_;
  std::string state_;
  std::uint64_t timeout_secs_ = 0;
};

// ---- Result records (JSON forms through to_json, keys in declaration order)

struct DeviceListResult {
  std::vector<adb::DeviceInfo> devices;
  std::size_t count = 0;
  std::string message;
};

// The listing's entry and the headset's properties.
struct DeviceDetails {
  adb::DeviceInfo info;
  std::optional<util::OutsideText> build_id;
  std::optional<util::OutsideText> android_version;
  std::optional<util::OutsideText> sdk_version;
  std::optional<util::OutsideText> serial;
  std::optional<util::OutsideText> device_family;

  bool operator==(const DeviceDetails&) const = default;
};

struct ConnectResult {
  std::string address;
  bool success = false;
  util::OutsideText message;  // may quote adb's reply
};

struct DisconnectResult {
  std::optional<std::string> address;
  util::OutsideText message;  // adb's reply
};

struct RebootResult {
  std::optional<std::string> device_id;
  std::string message;
};

struct WaitResult {
  std::string state;
  std::uint64_t timeout_secs = 0;
  std::string message;
};

struct BatteryStatus {
  std::int32_t level = 0;
  std::int32_t status = 0;
  std::int32_t health = 0;
  bool present = false;
  bool ac_powered = false;
  bool usb_powered = false;
  std::int32_t temperature = 0;
  std::int32_t voltage = 0;
  util::OutsideText technology;
  util::OutsideText message;  // the headset's whole reply

  bool operator==(const BatteryStatus&) const = default;
};

// One tracked controller, as the headset's controller tool reports it; the
// JSON keys are the tool's own camel-case keys.
struct ControllerInfo {
  util::OutsideText type;
  util::OutsideText status;
  std::int32_t battery_level = 0;
  util::OutsideText serial;
  util::OutsideText tracking_status;

  bool operator==(const ControllerInfo&) const = default;
};

struct ControllersResult {
  std::vector<ControllerInfo> controllers;
};

struct ProximitySetResult {
  util::OutsideText message;  // the headset's whole reply
};

void to_json(nlohmann::ordered_json& json, const DeviceDetails& v);
void to_json(nlohmann::ordered_json& json, const ConnectResult& v);
void to_json(nlohmann::ordered_json& json, const DisconnectResult& v);
void to_json(nlohmann::ordered_json& json, const RebootResult& v);
void to_json(nlohmann::ordered_json& json, const WaitResult& v);
void to_json(nlohmann::ordered_json& json, const BatteryStatus& v);
void to_json(nlohmann::ordered_json& json, const ControllerInfo& v);
void to_json(nlohmann::ordered_json& json, const ControllersResult& v);
void to_json(nlohmann::ordered_json& json, const ProximitySetResult& v);

// ---- Readers of the headset's replies (never fail on content)

// "dumpsys battery": "key: value" lines; unreadable numbers are 0, flags are
// true only for "true".
BatteryStatus parse_battery_status(std::string_view reply);

// A controller reply that is not what the controller tool writes.
class ControllerReplyError : public Error {
 public:
  using Error::Error;
};

// "rstest info --json": a JSON array of controller objects. Throws
// ControllerReplyError describing the first fault.
std::vector<ControllerInfo> parse_controller_reply(std::string_view reply);
// What is said of a controller reply that cannot be read: the fault and at
// most the first 200 characters of the reply.
std::string controller_reply_fault(std::string_view fault, std::string_view reply);

// ---- Operations on a client

// The client to act on: bound to `device` when given, else to the headset
// adb::choose_headset picks with `default_device`. Throws AdbError.
adb::AdbClient resolve_device_client(const adb::AdbClient& client,
                                     const std::optional<std::string>& default_device,
                                     const std::optional<std::string>& device);

DeviceListResult list_attached_devices(const adb::AdbClient& client);
// Throws AdbError DeviceNotFound when `device_id` is not listed.
DeviceDetails describe_device(const adb::AdbClient& client, const std::string& device_id);
ConnectResult connect_device(const adb::AdbClient& client, const std::string& address);
DisconnectResult disconnect_device(const adb::AdbClient& client,
                                   const std::optional<std::string>& address);
std::string wake_device(const adb::AdbClient& bound);

// The lowercased state when it is one adb can wait for; DeviceError
// InvalidWaitState otherwise.
std::string checked_wait_state(const std::string& state);
// Blocks until the bound device is in `lowered_state`, at most `timeout_secs`
// (no limit when the deadline cannot be represented). At the deadline the
// pending wait is ended (its adb child killed and reaped) and DeviceError
// WaitTimeout is thrown.
void wait_for_state(const adb::AdbClient& bound, const std::string& lowered_state,
                    std::uint64_t timeout_secs);
// wait_for_state on `device`, else on the headset adb::choose_awaited_headset
// picks (a chosen one need not be attached yet; with none chosen and none
// attached, on whichever comes first). A headset that is offline or
// unauthorized when the wait begins may be on its way (a reboot): the help
// for its state is logged only when the wait fails.
void wait_for_named_device(const adb::AdbClient& client,
                           const std::optional<std::string>& default_device,
                           const std::optional<std::string>& device,
                           const std::string& lowered_state, std::uint64_t timeout_secs);

BatteryStatus read_battery(const adb::AdbClient& bound);
// `device` is the caller's text, used in the message as given.
RebootResult reboot_device(const adb::AdbClient& bound, const std::optional<std::string>& device);
// A reply that cannot be read throws AdbError ParseError.
std::vector<ControllerInfo> read_controllers(const adb::AdbClient& bound);

// The largest duration the broadcast's integer extra carries.
constexpr std::uint64_t kMaxProximityDurationMs = 2147483647;
// The broadcast line that returns the sensor to normal (enable) or overrides
// it, for `duration_ms` when given.
std::string proximity_command(bool enable, std::optional<std::uint64_t> duration_ms);
// The broadcast's output, unexamined.
std::string set_proximity(const adb::AdbClient& bound, bool enable,
                          std::optional<std::uint64_t> duration_ms);
adb::ProximityStatus read_proximity_status(const adb::AdbClient& bound);

}  // namespace vorn::device
