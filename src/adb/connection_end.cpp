#include "adb/connection_end.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "adb/device.hpp"
#include "adb/wire/error.hpp"
#include "adb/wire/server.hpp"
#include "util/log.hpp"
#include "util/outside_text.hpp"

namespace vorn::adb {

namespace {

// The listed device of `serial`, or the only one listed when none is named.
const DeviceInfo* listed(const std::vector<DeviceInfo>& devices,
                         const std::optional<std::string>& serial) {
  if (!serial) return devices.size() == 1 ? &devices.front() : nullptr;
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const DeviceInfo& d) { return d.id.raw() == *serial; });
  return found == devices.end() ? nullptr : &*found;
}

std::string what_ended(const std::optional<std::string>& serial) {
  return serial ? fmt::format("the connection to the headset {} ended",
                              util::OutsideText(*serial).shown())
                : std::string("the connection to the headset ended");
}

// The words for a state other than "device", as the server words it.
std::string state_words(const DeviceInfo& device) {
  switch (device.state) {
    case DeviceState::Unauthorized:
      return "it is unauthorized now: accept the debugging prompt on the headset, then try again";
    case DeviceState::Offline:
      return "it is offline now";
    default:
      return "it is no longer attached as a device";
  }
}

// ended_connection, with whether the headset left asked only once the list
// has come.
std::optional<std::string> as_listed(const std::optional<wire::SocketAddressV4>& server,
                                     const std::optional<std::string>& serial,
                                     const std::function<bool()>& left,
                                     const wire::Limits& limits) {
  if (!server) return std::nullopt;
  const std::string ended = what_ended(serial);
  std::string listing;
  try {
    listing = wire::ServerHandle(*server, wire::asking_only(limits)).query("host:devices-l");
  } catch (const wire::WireError& e) {
    // Nothing answers where the server was: it went away, and every
    // connection through it with it.
    if (e.kind() == wire::WireErrorKind::Io || e.kind() == wire::WireErrorKind::Closed) {
      return fmt::format("{}: the ADB server at {} is no longer running", ended,
                         server->to_string());
    }
    log::debug("adb", "The server's device list was not read after the stream ended: {}",
               e.what());
    return std::nullopt;
  }
  std::vector<DeviceInfo> devices;
  try {
    devices = parse_devices_output(listing);
  } catch (const std::exception& e) {
    log::debug("adb", "The server's device list did not read: {}", e.what());
    return std::nullopt;
  }
  const DeviceInfo* device = listed(devices, serial);
  if (!device) return fmt::format("{}: the ADB server no longer lists it", ended);
  if (device->state != DeviceState::Device) return fmt::format("{}: {}", ended, state_words(*device));
  // Asked after the list came, which the server sent after any news of the
  // headset that it sent before.
  if (!left()) return std::nullopt;
  return fmt::format("{}: it was reset, and the headset is attached again", ended);
}

}  // namespace

std::optional<std::string> ended_connection(const std::optional<wire::SocketAddressV4>& server,
                                            const std::optional<std::string>& serial, bool left,
                                            const wire::Limits& limits) {
  return as_listed(server, serial, [left] { return left; }, limits);
}

std::string ended_link(const std::optional<std::string>& serial) { return what_ended(serial); }

HeadsetWatch::HeadsetWatch(std::optional<wire::SocketAddressV4> server,
                           std::optional<std::string> serial)
    : server_(std::move(server)), serial_(std::move(serial)) {
  if (!server_) return;
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

HeadsetWatch::~HeadsetWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void HeadsetWatch::watch(const std::stop_token& stop) {
  try {
    auto stream =
        wire::ServerHandle(*server_, wire::asking_only(wire::Limits{stop, std::nullopt})).open(
            "host:track-devices");
    while (!stop.stop_requested()) {
      // Each message is the whole list as it is now.
      const std::string list = stream.read_length_prefixed();
      std::vector<DeviceInfo> devices;
      try {
        devices = parse_devices_output(list);
      } catch (const std::exception&) {
        continue;
      }
      const DeviceInfo* device = listed(devices, serial_);
      const bool attached = device && device->state == DeviceState::Device;
      std::lock_guard lock(mutex_);
      if (attached) {
        attached_ = true;
      } else if (attached_) {
        left_ = true;
      }
    }
  } catch (const wire::WireError& e) {
    // A server that went away is told by the list asked at the end.
    if (!stop.stop_requested()) log::debug("adb", "The device watch ended: {}", e.what());
  }
}

std::optional<std::string> HeadsetWatch::ended(const wire::Limits& limits) const {
  return as_listed(server_, serial_, [this] {
    std::lock_guard lock(mutex_);
    return left_;
  }, limits);
}

}  // namespace vorn::adb
