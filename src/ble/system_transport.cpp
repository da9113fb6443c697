/*
 * Finds headsets over Bluetooth LE and exchanges chunks with one of them through BlueZ's bus
 * objects. A scan fills `peripherals_` with device addresses and their object paths; connect looks
 * an address up there, opens a fresh link, and set_up_link stores the characteristic path and
 * sizes that the chunk calls rely on until disconnect clears the path. `adapter_lock_` guards the
 * cached adapter and the making of `bus_`, `link_lock_` the map and the link's paths. adapter()
 * creates `bus_`, so it has to run before anything else uses the bus.
 */
#include "ble/system_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ble/bluez_bus.hpp"
#include "platform/env.hpp"
#include "platform/step_before_exit.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::ble {

namespace {

constexpr std::string_view kLog = "ble";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
// How long a connect looks for a headset it has not seen yet
// (VORN_BLE_SCAN_MS sets another time).
constexpr std::chrono::seconds kConnectScan{2};
// How long an attempt waits for BlueZ to resolve the services
// (VORN_BLE_SERVICES_WAIT_MS sets another time).
constexpr std::chrono::seconds kServicesWait{5};
// How long a signal that ends vorn waits for the headset's disconnect: a hung
// bus does not keep vorn alive.
constexpr std::chrono::seconds kEndingDisconnectLimit{2};

using Json = nlohmann::json;

std::string display(const BusError& e) { return e.what(); }
std::string debug(const BusError& e) {
  return fmt::format("Error {{ name: \"{}\", message: \"{}\" }}", e.name(), e.message());
}

// A property of the type BlueZ gives it; none when it is missing.
template <typename T>
std::optional<T> prop(const Json& props, const char* name) {
  auto it = props.find(name);
  if (it == props.end()) return std::nullopt;
  // A value that does not convert to T counts as missing, so the callers' defaults cover both
  // cases.
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The advertised manufacturer data, company id to payload, in company order.
std::map<std::uint16_t, std::string> manufacturer_data(const Json& props) {
  std::map<std::uint16_t, std::string> data;
  auto it = props.find("ManufacturerData");
  if (it == props.end() || !it->is_array()) return data;
  // Each entry is a pair of company id and payload in hex; entries of another shape are passed
  // over.
  for (const auto& entry : *it) {
    if (!entry.is_array() || entry.size() != 2) continue;
    data[entry[0].get<std::uint16_t>()] = util::hex_decode(entry[1].get<std::string>());
  }
  return data;
}

std::string lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Not inlined: gcc 12 misreads the inlined comparison of a short string with
// a 36-character UUID as an overread.
[[gnu::noinline]] bool uuid_is(const std::string& uuid, std::string_view wanted) {
  // Only `uuid` is lowered, so `wanted` has to be in lower case already.
  return lower(uuid) == wanted;
}

// Used for log lines only: the flags read and write give "[read, write]", and a missing property
// gives "[]".
std::string flags_text(const Json& props) {
  auto flags = prop<std::vector<std::string>>(props, "Flags").value_or(std::vector<std::string>{});
  std::string out = "[";
  for (std::size_t i = 0; i < flags.size(); ++i) out += (i ? ", " : "") + flags[i];
  return out + "]";
}

}  // namespace

const char* headset_model_from_serial(std::string_view s) {
  auto starts = [&](std::string_view p) { return s.size() >= 3 && s.substr(0, 3) == p; };
  // The third character is free and the fourth must be 'C': "230C" matches "23", while "230A" ends
  // as "Unknown Vyrel". The size check comes first so that s[3] exists.
  auto cedar_like = [&](std::string_view two) {
    return s.size() >= 4 && s.substr(0, 2) == two && s[3] == 'C';
  };
  if (starts("1PA")) return "Vyrel Alder";
  if (starts("1WM")) return "Vyrel Birch";
  if (cedar_like("23")) return "Vyrel Cedar";
  if (cedar_like("2G")) return "Vyrel Hazel";
  if (cedar_like("34")) return "Vyrel Laurel";
  if (s.size() >= 2 && s.substr(0, 2) == "45") return "Vyrel Laurel Kesh";
  return "Unknown Vyrel";
}

// The first two bytes are the company id that serial_from_manufacturer_data puts in front, so at
// least three bytes are needed. The text is not held to a pattern; a serial with an unlisted
// prefix gets the model "Unknown Vyrel".
std::optional<std::string> parse_serial(std::string_view bytes) {
  if (bytes.size() <= 2) return std::nullopt;
  std::string text = util::utf8_lossy(bytes.substr(2));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> serial_from_manufacturer_data(
    const std::map<std::uint16_t, std::string>& data) {
  for (const auto& [company, payload] : data) {
    // BlueZ splits the company id from the payload, and this joins them again, low byte first: id
    // 0x1234 becomes the bytes 34 12. A company with an empty payload yields two bytes, which
    // parse_serial refuses, and the next one is tried.
    std::string bytes{static_cast<char>(company & 0xFF), static_cast<char>(company >> 8)};
    bytes += payload;
    if (auto serial = parse_serial(bytes)) return serial;
  }
  return std::nullopt;
}

std::uint16_t payload_size_for_mtu(std::uint16_t m) {
  // From 24 up the size is the MTU less 5, but at least 20: 24 gives 20 and 185 gives 180.
  if (m < 24) return kDisconnectedPayloadSize;
  return static_cast<std::uint16_t>(std::max(m - 5, 20));
}

std::uint16_t write_limit_for_mtu(std::uint16_t m) {
  // A write spends 3 bytes of the MTU on its opcode and handle. Values under 23, the smallest MTU
  // in Bluetooth LE, count as 23, so the result is at least 20 and the subtraction cannot go below
  // zero: 185 gives 182.
  return static_cast<std::uint16_t>(std::max<std::uint16_t>(m, 23) - 3);
}

SystemBleTransport::SystemBleTransport() = default;
SystemBleTransport::~SystemBleTransport() = default;

// Finds the adapter once and keeps its path. A failure leaves `adapter_` empty, so the next call
// looks again.
std::string SystemBleTransport::adapter() {
  std::lock_guard lock(adapter_lock_);
  if (adapter_) return *adapter_;
  Json objects;
  try {
    if (!bus_) bus_ = std::make_unique<BluezBus>();
    objects = bus_->managed_objects();
  } catch (const BusError& e) {
    throw BleError::scan_failed(fmt::format("failed to enumerate adapters: {}", display(e)));
  }
  // The JSON object iterates in key order, so with several adapters the one whose path sorts first
  // is taken.
  for (const auto& [path, ifaces] : objects.items()) {
    if (ifaces.contains(kAdapterIface)) {
      adapter_ = path;
      return *adapter_;
    }
  }
  throw BleError::scan_failed("no Bluetooth adapters are available");
}

// Needs `bus_`, so callers get `adapter` from adapter() first. It blocks for the whole of `time`.
std::vector<DiscoveredHeadset> SystemBleTransport::discover(const std::string& adapter,
                                                            std::chrono::milliseconds time) {
  try {
    bus_->start_discovery(adapter, kSetupServiceUuid);
  } catch (const BusError& e) {
    throw BleError::scan_failed(fmt::format("failed to start scan: {}", display(e)));
  }
  std::this_thread::sleep_for(time);
  Json objects;
  try {
    // The list is taken while discovery still runs, because BlueZ withdraws a device's RSSI once
    // it stops, and the sort below needs it.
    objects = bus_->managed_objects();
  } catch (const BusError& e) {
    throw BleError::scan_failed(fmt::format("failed to list peripherals: {}", display(e)));
  }
  try {
    bus_->stop_discovery(adapter);
  } catch (const BusError& e) {
    // The devices are already in hand, so a failed stop is logged and does not lose the scan.
    log::debug(kLog, "failed to stop BLE scan cleanly: {}", display(e));
  }

  std::vector<DiscoveredHeadset> found;
  std::map<std::string, std::string> map;
  int seen = 0, service_matches = 0, serial_matches = 0;
  // The closing slash keeps an adapter ending in hci1 from matching devices under hci10.
  const std::string prefix = adapter + "/";
  for (const auto& [path, ifaces] : objects.items()) {
    auto device = ifaces.find(kDeviceIface);
    if (device == ifaces.end() || path.rfind(prefix, 0) != 0) continue;
    ++seen;
    const Json& props = *device;
    auto id = prop<std::string>(props, "Address");
    if (!id) continue;
    auto uuids =
        prop<std::vector<std::string>>(props, "UUIDs").value_or(std::vector<std::string>{});
    // The service match only feeds the counters and the log. What puts a device into the result is
    // a serial in its manufacturer data.
    bool service = std::any_of(uuids.begin(), uuids.end(),
                               [](const std::string& u) { return uuid_is(u, kSetupServiceUuid); });
    if (service) ++service_matches;
    auto data = manufacturer_data(props);
    auto serial = serial_from_manufacturer_data(data);
    if (!serial) {
      if (service) {
        log::debug(kLog,
                   "ble scan: peripheral {} advertises Moravel but has no parseable Vyrel serial "
                   "in manufacturer data",
                   *id);
      }
      continue;
    }
    ++serial_matches;
    map[*id] = path;
    found.push_back(
        {*id, *serial, headset_model_from_serial(*serial), prop<std::int16_t>(props, "RSSI")});
  }
  log::debug(kLog, "ble scan: seen={} moravel-service-match={} vyrel-serial-match={}", seen,
             service_matches, serial_matches);
  // Devices with a signal reading come first, strongest first, so -50 goes before -70. Equal
  // readings, and devices with none, are ordered by address, which keeps the list steady between
  // scans.
  std::stable_sort(found.begin(), found.end(),
                   [](const DiscoveredHeadset& a, const DiscoveredHeadset& b) {
                     if (a.rssi.has_value() != b.rssi.has_value()) return a.rssi.has_value();
                     if (a.rssi && *a.rssi != *b.rssi) return *a.rssi > *b.rssi;
                     return a.id < b.id;
                   });
  {
    // The map is replaced, not merged: a device that only an earlier scan saw has to be found
    // again before connect can use it.
    std::unique_lock lock(link_lock_);
    peripherals_ = std::move(map);
  }
  return found;
}

std::vector<DiscoveredHeadset> SystemBleTransport::scan(std::chrono::milliseconds time) {
  platform::StepBeforeExit::wait_if_exiting();
  return discover(adapter(), time);
}

void SystemBleTransport::connect(const std::string& device_id) {
  platform::StepBeforeExit::wait_if_exiting();
  // The transport holds one link at a time. If closing the old one fails, the exception ends this
  // connect before it touches the new device.
  if (connected_) disconnect();
  std::string adapter_path = adapter();
  // Returns a copy of the path, so the lock is not held during the scan and the bus calls that
  // follow.
  auto lookup = [&]() -> std::optional<std::string> {
    std::shared_lock lock(link_lock_);
    auto it = peripherals_.find(device_id);
    if (it == peripherals_.end()) return std::nullopt;
    return it->second;
  };
  auto path = lookup();
  // A device no scan has listed gets one short scan, which also replaces `peripherals_`.
  if (!path) {
    discover(adapter_path, platform::env_milliseconds("VORN_BLE_SCAN_MS", kConnectScan));
    path = lookup();
  }
  if (!path) {
    throw BleError::connection_failed(
        fmt::format("device {} was not found in BLE scan results", device_id));
  }
  // This has to be read before bus_->connect, after which an older link and a new one look the
  // same.
  bool already_up = false;
  try {
    already_up = bus_->connected(*path);
  } catch (const BusError& e) {
    throw BleError::connection_failed(
        fmt::format("failed to read connection state: {}", display(e)));
  }
  // From here on the link is this run's to take down, however vorn ends.
  disconnect_on_ending(*path);
  try {
    if (already_up) {
      // A link this run did not open may still carry another run's
      // conversation: one killed in the middle of a request leaves the
      // headset holding the reply meant for it, which this run's HELLO
      // would read. A new link starts the headset afresh.
      try {
        bus_->disconnect(*path);
      } catch (const BusError& e) {
        throw BleError::connection_failed(
            fmt::format("failed to reset the link to {}: {}", device_id, display(e)));
      }
    }
    try {
      bus_->connect(*path);
    } catch (const BusError& e) {
      throw BleError::connection_failed(
          fmt::format("failed to connect to {}: {}", device_id, display(e)));
    }
    set_up_link(device_id, *path);
  } catch (...) {
    // A link that could not be set up is closed again: BlueZ keeps it up
    // otherwise, and a connected headset is hidden from the phone app.
    platform::StepBeforeExit::wait_if_exiting();
    try {
      bus_->disconnect(*path);
      // The exit step goes only once the link is down. If this disconnect fails, the step stays
      // armed and tries again when vorn ends.
      exit_step_.reset();
    } catch (const BusError& e) {
      log::debug(kLog, "ble connect: failed to disconnect after a failed set-up: {}", display(e));
    }
    // The caller gets the original failure; one from the clean-up is only logged.
    throw;
  }
}

void SystemBleTransport::disconnect_on_ending(const std::string& device) {
  exit_step_.reset();
  // The step opens its own bus connection and captures a copy of the path, not `this`, so it does
  // not depend on what `bus_` is doing when a signal arrives.
  exit_step_.emplace(
      [device] {
        BluezBus bus;
        bus.disconnect(device);
      },
      kEndingDisconnectLimit);
}

void SystemBleTransport::set_up_link(const std::string& device_id, const std::string& device) {
  // BlueZ resolves the services itself after the link is up, which can take
  // a while over the radio: an attempt waits up to kServicesWait for it and
  // then gives the characteristics.
  const auto services_wait = platform::env_milliseconds("VORN_BLE_SERVICES_WAIT_MS", kServicesWait);
  std::map<std::string, Json> characteristics;  // path -> properties, in path order
  // Makes up to three attempts, 200 ms apart, each with its own full wait. With the default of 5
  // seconds, services that stay unresolved fail after about 15.4 seconds.
  for (int attempt = 1;; ++attempt) {
    try {
      Json objects;
      auto until = std::chrono::steady_clock::now() + services_wait;
      while (true) {
        objects = bus_->managed_objects();
        auto dev = objects.find(device);
        bool resolved = dev != objects.end() && dev->contains(kDeviceIface) &&
                        prop<bool>(dev->at(kDeviceIface), "ServicesResolved").value_or(false);
        if (resolved) break;
        // The deadline is checked after looking, so even a wait of zero looks once.
        if (std::chrono::steady_clock::now() >= until) {
          // Thrown as a BusError so that the handler below retries it like a failed bus call.
          throw BusError("org.bluez.Error.Failed", "services are not resolved yet");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (const auto& [p, ifaces] : objects.items()) {
        auto ch = ifaces.find(kCharIface);
        // The list covers every device BlueZ knows, so only paths below this one are kept.
        if (ch != ifaces.end() && p.rfind(device + "/", 0) == 0) characteristics[p] = *ch;
      }
      break;
    } catch (const BusError& e) {
      if (attempt == 3) {
        throw BleError::service_discovery(
            fmt::format("failed to discover services for {}: {}", device_id, display(e)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  log::debug(kLog, "ble connect: discovered {} characteristics for {}", characteristics.size(),
             device_id);
  // These point at keys of `characteristics`, which stay put in a std::map. The lookups below use
  // keys that exist and insert nothing.
  const std::string* ccs = nullptr;
  const std::string* status = nullptr;
  for (const auto& [p, props] : characteristics) {
    std::string uuid = lower(prop<std::string>(props, "UUID").value_or(""));
    log::log(kLog, log::Level::Trace, "ble connect: characteristic uuid={} properties={}", uuid,
             flags_text(props));
    // If a UUID occurs twice, the first in path order is taken.
    if (!ccs && uuid == kCcsUuid) ccs = &p;
    if (!status && uuid == kStatusUuid) status = &p;
  }
  if (!ccs) throw BleError::characteristic_not_found(kCcsUuid);
  // STATUS has to be present for the set-up to succeed, but its path is not stored.
  if (!status) throw BleError::characteristic_not_found(kStatusUuid);
  log::debug(kLog, "ble connect: selected CCS uuid={} properties={}; STATUS uuid={} properties={}",
             kCcsUuid, flags_text(characteristics[*ccs]), kStatusUuid,
             flags_text(characteristics[*status]));
  {
    std::unique_lock lock(link_lock_);
    peripheral_ = device;
    ccs_ = *ccs;
    ccs_flags_ = flags_text(characteristics[*ccs]);
  }
  // Without an MTU property the minimum of 23 is assumed, which gives kDisconnectedPayloadSize and
  // a write limit of 20. An MTU of 517 gives 512 and 514.
  auto m = prop<std::uint16_t>(characteristics[*ccs], "MTU").value_or(23);
  std::uint16_t size = payload_size_for_mtu(m);
  log::debug(kLog, "ble connect: negotiated MTU {} gives a payload size of {}", m, size);
  mtu_ = size;
  write_limit_ = write_limit_for_mtu(m);
  // Set last, so that a set-up that throws does not mark the transport as connected.
  connected_ = true;
}

// With no stored device it skips the bus and only resets the state, so it can be called before any
// connect.
void SystemBleTransport::disconnect() {
  platform::StepBeforeExit::wait_if_exiting();
  std::optional<std::string> peripheral;
  {
    // The path is copied so that the lock is released before the bus call, which may block.
    std::shared_lock lock(link_lock_);
    peripheral = peripheral_;
  }
  if (peripheral) {
    try {
      bus_->disconnect(*peripheral);
    } catch (const BusError& e) {
      // Leaves the paths, `connected_` and the exit step as they were, so disconnect can be called
      // again.
      throw BleError::connection_failed(fmt::format("failed to disconnect: {}", display(e)));
    }
  }
  {
    std::unique_lock lock(link_lock_);
    peripheral_.reset();
    ccs_.reset();
  }
  exit_step_.reset();
  mtu_ = kDisconnectedPayloadSize;
  write_limit_ = kNoWriteLimit;
  connected_ = false;
}

std::pair<std::string, std::string> SystemBleTransport::ccs_handle() {
  // Nothing more goes to the headset once a signal is ending vorn.
  platform::StepBeforeExit::wait_if_exiting();
  std::shared_lock lock(link_lock_);
  // Gives copies, so the caller's bus call runs without the lock. A disconnect in the meantime
  // makes that call fail on the bus instead of leaving a dangling reference.
  if (!peripheral_ || !ccs_) throw BleError::disconnected();
  return {*peripheral_, *ccs_};
}

// Sends the chunk as given: it is neither split nor measured against `write_limit_` here, and a
// failed write is not retried.
void SystemBleTransport::write_chunk(const std::string& chunk) {
  auto [peripheral, ccs] = ccs_handle();
  try {
    bus_->write_command(ccs, chunk);
  } catch (const BusError& e) {
    throw BleError::write_failed(fmt::format("failed to write CCS chunk: {}", display(e)));
  }
}

std::string SystemBleTransport::read_chunk() {
  auto [peripheral, ccs] = ccs_handle();
  std::string flags;
  {
    // The flags are fetched only for the log line below.
    std::shared_lock lock(link_lock_);
    flags = ccs_flags_;
  }
  log::debug(kLog, "ble read_ccs: reading CCS uuid={} properties={}", kCcsUuid, flags);
  // Tries at most five times with 500 ms between, so the pauses add up to 2 seconds at most.
  for (int attempt = 1;; ++attempt) {
    try {
      std::string value = bus_->read_value(ccs);
      log::log(kLog, log::Level::Trace, "ble read_ccs: read succeeded len={} attempt={}",
               value.size(), attempt);
      return value;
    } catch (const BusError& e) {
      std::string text = display(e);
      // Transient failures are recognised by the error's text, not its name, so a change to what
      // BusError::what() gives can turn the retries off.
      bool transient = text.find("0x80000013") != std::string::npos ||
                       text.find("The object has been closed") != std::string::npos ||
                       text.find("ObjectClosed") != std::string::npos;
      if (transient && attempt < 5) {
        log::warn(kLog,
                  "ble read_ccs: transient read failure attempt={}: display={}; debug={}; retrying",
                  attempt, text, debug(e));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
      // Reached by an error that is not transient at once, and by a transient one on the fifth
      // attempt.
      log::error(kLog, "ble read_ccs: read failed attempt={}: display={}; debug={}", attempt, text,
                 debug(e));
      throw BleError::read_failed(fmt::format("failed to read CCS: {}; debug={}", text, debug(e)));
    }
  }
}

// Opens no bus connection yet: the first scan or connect does that through adapter(), so a missing
// bus shows up there as a BleError.
std::unique_ptr<BleTransport> new_ble_transport() {
  return std::make_unique<SystemBleTransport>();
}

}  // namespace vorn::ble
