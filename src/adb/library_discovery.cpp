// The built-in backend's device list: the host server's listing when one
// answers, else the headsets it finds itself on USB and by mDNS; and the
// text of `adb devices [-l]` made from it.
#include <fmt/format.h>

#include "adb/device.hpp"
#include "adb/error.hpp"
#include "adb/library_backend.hpp"
#include "adb/library_parts.hpp"
#include "adb/wire/keys.hpp"
#include "adb/wire/mdns.hpp"
#include "adb/wire/usb.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

using namespace library;
using wire::Limits;
using wire::WireError;
using wire::WireErrorKind;

namespace {

// How long the listing listens for mDNS answers.
constexpr auto kMdnsWindow = std::chrono::milliseconds(200);
// The listing does not wait for anyone: a headset that does not accept the key
// at once is left out.
constexpr auto kUsbListKeyWait = std::chrono::seconds(2);

std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The server lists but cannot say where a device is attached (it has no long
// listing, or it is going away): as without a server. Anything else from it
// (an unreadable reply, silence) is an error rather than a shorter list.
bool lists_directly_instead(const WireError& e) {
  return e.kind() == WireErrorKind::ServerFail || e.kind() == WireErrorKind::Io ||
         e.kind() == WireErrorKind::Closed;
}

}  // namespace

namespace library {

std::optional<std::string> direct_getprop(wire::DeviceHandle& device, std::string_view name) {
  // Read as every answer is (ask_through): only a whole answer whose status
  // is 0 is the value; a cut one could be half a serial or a model.
  const LineRunner run = [&device](const std::string& line, const Input&,
                                   const OutputSinks& raw) -> std::optional<int> {
    return device.shell(line, raw.out, raw.err).exit_code;
  };
  try {
    return std::string(
        trim(util::utf8_lossy(ask_through(run, {fmt::format("getprop {}", name)}).out)));
  } catch (const WireError& e) {
    if (is_cancel(e)) throw;
    log::debug("adb", "getprop {} over a direct connection: {}", name, e.what());
  } catch (const AdbError& e) {
    log::debug("adb", "getprop {} over a direct connection: {}", name, e.what());
  }
  return std::nullopt;
}

std::string usb_getprop(wire::DeviceHandle& device, std::string_view name) {
  return direct_getprop(device, name).value_or("unknown");
}

}  // namespace library

std::vector<DeviceInfo> LibraryBackend::devices(CallLimits call) {
  return in_turn(call, Ceiling::Request,
                 [&](const Limits& limits) { return device_list(true, limits); });
}

ProcessOutput LibraryBackend::list_devices(const std::vector<std::string>& args,
                                           const Limits& limits) const {
  const bool long_form = args.size() >= 2 && args[1] == "-l";
  std::string text = "List of devices attached\n";
  for (const auto& d : device_list(long_form, limits)) {
    text += fmt::format("{}\t{}{}\n", d.id.raw(), device_state_word(d.state),
                        long_form ? long_listing_words(d) : std::string());
  }
  return output(std::move(text));
}

std::vector<DeviceInfo> LibraryBackend::device_list(bool long_form, const Limits& limits) const {
  // The listing's own connection tells whether a server listens, as soon as
  // a bare look would; where none does, the headsets are found directly, and
  // none is started.
  wire::ServerOptions options = server_handle(limits).options();
  options.start_server = false;
  options.connect_timeout = wire::kProbeTime;
  wire::ServerHandle server(adb_server_address(), options);
  try {
    if (long_form) {
      try {
        return parse_devices_output(server.query("host:devices-l"));
      } catch (const WireError& e) {
        if (e.kind() != WireErrorKind::ServerFail) throw;
        log::debug("adb", "devices_long failed ({}); falling back to short list", e.what());
      }
    }
    auto devices = parse_devices_output(server.query("host:devices"));
    if (long_form) {
      for (auto& d : devices) {
        d.product = d.model = d.device = "unknown";
        d.transport_id = "0";
      }
    }
    return devices;
  } catch (const WireError& e) {
    if (!lists_directly_instead(e)) throw;
    log::debug("adb", "ADB server command failed, falling back to direct enumeration: {}",
               e.what());
  }
  return direct_devices(long_form, limits);
}

std::vector<DeviceInfo> LibraryBackend::direct_devices(bool long_form,
                                                       const Limits& limits) const {
  std::vector<DeviceInfo> devices;
  add_usb_devices(devices, long_form, limits);
  add_mdns_devices(devices, limits);
  return devices;
}

void LibraryBackend::add_usb_devices(std::vector<DeviceInfo>& devices, bool long_form,
                                     const Limits& limits) const {
  std::unique_ptr<wire::UsbBus> bus;
  std::vector<wire::UsbDeviceInfo> found;
  try {
    bus = routes_.open_usb_bus();
    found = bus->find_adb_devices();
  } catch (const WireError& e) {
    if (is_cancel(e)) throw;
    if (e.kind() == WireErrorKind::UsbUnavailable) {
      log::debug("adb", "USB subsystem unavailable (libusb failed to initialize)");
    } else {
      log::debug("adb", "USB device search error: {}", e.what());
    }
    return;
  }
  if (found.empty()) {
    log::debug("adb", "No USB devices found");
    return;
  }
  std::optional<wire::AdbKey> key;
  for (const auto& info : found) {
    std::optional<wire::DirectDevice> device;
    try {
      if (!key) key.emplace(wire::AdbKey::load_or_create());
      device.emplace(wire::open_usb_device(*bus, info, *key, within(limits, kUsbListKeyWait)));
      device->set_limits(limits);
    } catch (const WireError& e) {
      if (is_cancel(e)) throw;
      log::debug("adb", "Failed to connect to USB device: {}", e.what());
      continue;
    }
    // A headset whose serial could not be read whole is left out, as one
    // that has none.
    const std::string serial = direct_getprop(*device, "ro.serialno").value_or("");
    if (serial.empty()) continue;
    DeviceInfo entry{serial, DeviceState::Device, {}, {}, {}, {}};
    if (long_form) {
      entry.model = unless_empty(usb_getprop(*device, "ro.product.model"));
      entry.product = unless_empty(usb_getprop(*device, "ro.product.name"));
      entry.device = unless_empty(usb_getprop(*device, "ro.product.device"));
      entry.transport_id = "0";
    }
    devices.push_back(std::move(entry));
  }
}

void LibraryBackend::add_mdns_devices(std::vector<DeviceInfo>& devices,
                                      const Limits& limits) const {
  std::unique_ptr<wire::MdnsTransport> network;
  try {
    network = routes_.open_mdns();
  } catch (const WireError&) {
    log::debug("adb", "Failed to create mDNS discovery service");
    return;
  }
  try {
    wire::browse_mdns(
        *network, wire::kAdbTlsConnectService, kMdnsWindow,
        [&](const wire::MdnsService& service) {
          for (const auto& address : service.addresses) {
            devices.push_back(DeviceInfo{address, DeviceState::Device, {}, {}, {}, {}});
          }
        },
        limits);
  } catch (const WireError& e) {
    if (is_cancel(e)) throw;
    log::debug("adb", "Failed to start mDNS discovery");
  }
}

}  // namespace vorn::adb
