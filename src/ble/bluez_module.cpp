// vorn's BlueZ module: the D-Bus calls of the Bluetooth transport through
// sdbus-c++, behind the plain C interface of bluez_module.h. Built as its
// own shared library and loaded by vorn on first use; it holds no logic of
// the transport itself, only the calls and the conversion of their values.
#include "ble/bluez_module.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The C side sees this type only as an opaque pointer. It owns the connection, so deleting it in
// bus_close also destroys the connection.
struct vorn_bluez_bus {
  std::unique_ptr<sdbus::IConnection> connection;
};

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

using Props = std::map<std::string, sdbus::Variant>;
using Objects = std::map<sdbus::ObjectPath, std::map<std::string, Props>>;
using Json = nlohmann::json;

// Allocated with malloc to match the free in release. The extra byte holds the terminator, and the
// result is null when memory runs out.
char* copy(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The caller owns both copies and frees them with release; a null error means the details are
// dropped.
void fail(vorn_bluez_error* error, const std::string& name, const std::string& message) {
  if (!error) return;
  error->name = copy(name);
  error->message = copy(message);
}

// Runs `call`; a D-Bus error, or any other, becomes the C error.
template <typename F>
int guarded(vorn_bluez_error* error, F&& call) {
  // Exceptions must not cross the C interface, so the operations run their D-Bus work inside this
  // function. sdbus::Error is itself a std::exception, so its handler has to come first or the
  // D-Bus error name would be lost.
  try {
    call();
    return 0;
  } catch (const sdbus::Error& e) {
    fail(error, e.getName(), e.getMessage());
  } catch (const std::exception& e) {
    // Failures without a D-Bus name, such as the bad_alloc thrown in read_value, get the generic
    // one.
    fail(error, "org.freedesktop.DBus.Error.Failed", e.what());
  }
  return -1;
}

// Made afresh for each operation and dropped after it; it borrows the connection, which must
// outlive it.
std::unique_ptr<sdbus::IProxy> proxy(vorn_bluez_bus* bus, const char* path) {
  return sdbus::createProxy(*bus->connection, kBluez, path);
}

// Copies a property only when it is present and holds exactly type T. Anything else is left out,
// because reading a variant as the wrong type would throw and fail the whole listing.
template <typename T>
void put(Json& out, const Props& props, const char* name) {
  auto it = props.find(name);
  if (it != props.end() && it->second.containsValueOfType<T>()) out[name] = it->second.get<T>();
}

// Two digits per byte with leading zeros kept: the bytes 0x0A, 0xFF give "0aff".
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

Json device_json(const Props& props) {
  Json out = Json::object();
  put<std::string>(out, props, "Address");
  put<std::vector<std::string>>(out, props, "UUIDs");
  put<bool>(out, props, "Connected");
  put<bool>(out, props, "ServicesResolved");
  put<std::int16_t>(out, props, "RSSI");
  auto data = props.find("ManufacturerData");
  if (data != props.end() &&
      data->second.containsValueOfType<std::map<std::uint16_t, sdbus::Variant>>()) {
    // A list of pairs rather than an object, since JSON object keys are text and the company is a
    // number. Company 1 with bytes 0x02, 0x15 becomes [1, "0215"]; a value that is not a byte
    // array is skipped.
    Json entries = Json::array();
    for (const auto& [company, value] :
         data->second.get<std::map<std::uint16_t, sdbus::Variant>>()) {
      if (value.containsValueOfType<std::vector<std::uint8_t>>()) {
        entries.push_back({company, hex(value.get<std::vector<std::uint8_t>>())});
      }
    }
    out["ManufacturerData"] = entries;
  }
  return out;
}

Json characteristic_json(const Props& props) {
  Json out = Json::object();
  put<std::string>(out, props, "UUID");
  put<std::vector<std::string>>(out, props, "Flags");
  put<std::uint16_t>(out, props, "MTU");
  return out;
}

vorn_bluez_bus* bus_open(vorn_bluez_error* error) {
  auto bus = std::make_unique<vorn_bluez_bus>();
  // Until the connection is made the unique_ptr owns the bus, so a failure frees it. On success
  // ownership passes to the caller, who returns it through bus_close.
  if (guarded(error, [&] { bus->connection = sdbus::createSystemBusConnection(); }) != 0) {
    return nullptr;
  }
  return bus.release();
}

void bus_close(vorn_bluez_bus* bus) { delete bus; }

char* managed_objects(vorn_bluez_bus* bus, vorn_bluez_error* error) {
  std::string text;
  int rc = guarded(error, [&] {
    Objects objects;
    // One call on the root object returns every object with its interfaces and properties.
    proxy(bus, "/")
        ->callMethod("GetManagedObjects")
        .onInterface("org.freedesktop.DBus.ObjectManager")
        .storeResultsTo(objects);
    Json out = Json::object();
    for (const auto& [path, ifaces] : objects) {
      Json entry = Json::object();
      for (const auto& [iface, props] : ifaces) {
        // Adapters are listed by path with an empty object; none of their properties are passed
        // on.
        if (iface == kAdapterIface) entry[iface] = Json::object();
        if (iface == kDeviceIface) entry[iface] = device_json(props);
        if (iface == kCharIface) entry[iface] = characteristic_json(props);
      }
      // An object with none of the three interfaces, such as a GATT service, is left out.
      if (!entry.empty()) out[path] = entry;
    }
    // Serialised inside the guarded call because dump throws on text that is not valid UTF-8,
    // which then becomes an ordinary failure.
    text = out.dump();
  });
  return rc == 0 ? copy(text) : nullptr;
}

int start_discovery(vorn_bluez_bus* bus, const char* adapter, const char* service_uuid,
                    vorn_bluez_error* error) {
  return guarded(error, [&] {
    // Both calls use one proxy, and the filter goes first so that discovery starts with it in
    // place. If setting it fails, the exception skips StartDiscovery. service_uuid must not be
    // null, as a std::string is built from it.
    auto p = proxy(bus, adapter);
    Props filter{{"UUIDs", sdbus::Variant(std::vector<std::string>{service_uuid})},
                 {"Transport", sdbus::Variant(std::string("le"))}};
    p->callMethod("SetDiscoveryFilter").onInterface(kAdapterIface).withArguments(filter);
    p->callMethod("StartDiscovery").onInterface(kAdapterIface);
  });
}

int stop_discovery(vorn_bluez_bus* bus, const char* adapter, vorn_bluez_error* error) {
  return guarded(error,
                 [&] { proxy(bus, adapter)->callMethod("StopDiscovery").onInterface(kAdapterIface); });
}

// *out is written only on success; the bool converts to 0 or 1.
int connected(vorn_bluez_bus* bus, const char* device, int* out, vorn_bluez_error* error) {
  return guarded(error, [&] {
    *out = proxy(bus, device)->getProperty("Connected").onInterface(kDeviceIface).get<bool>();
  });
}

int connect(vorn_bluez_bus* bus, const char* device, vorn_bluez_error* error) {
  return guarded(error,
                 [&] { proxy(bus, device)->callMethod("Connect").onInterface(kDeviceIface); });
}

int disconnect(vorn_bluez_bus* bus, const char* device, vorn_bluez_error* error) {
  return guarded(error,
                 [&] { proxy(bus, device)->callMethod("Disconnect").onInterface(kDeviceIface); });
}

int read_value(vorn_bluez_bus* bus, const char* characteristic, unsigned char** value,
               std::size_t* length, vorn_bluez_error* error) {
  *value = nullptr;
  *length = 0;
  return guarded(error, [&] {
    std::vector<std::uint8_t> bytes;
    // ReadValue takes a dictionary of options, so an empty one is sent to match its signature.
    proxy(bus, characteristic)
        ->callMethod("ReadValue")
        .onInterface(kCharIface)
        .withArguments(Props{})
        .storeResultsTo(bytes);
    // An empty value is a success with null and 0. It returns before malloc, which may give null
    // for size 0 and would look like lack of memory.
    if (bytes.empty()) return;
    *value = static_cast<unsigned char*>(std::malloc(bytes.size()));
    if (!*value) throw std::bad_alloc();
    std::memcpy(*value, bytes.data(), bytes.size());
    *length = bytes.size();
  });
}

int write_command(vorn_bluez_bus* bus, const char* characteristic, const unsigned char* value,
                  std::size_t length, vorn_bluez_error* error) {
  return guarded(error, [&] {
    // This option selects the write without response; the bytes are copied into a vector for the
    // call.
    Props options{{"type", sdbus::Variant(std::string("command"))}};
    proxy(bus, characteristic)
        ->callMethod("WriteValue")
        .onInterface(kCharIface)
        .withArguments(std::vector<std::uint8_t>(value, value + length), options);
  });
}

// Frees the texts and values made here with malloc, so callers need not share this module's
// allocator. A null pointer is accepted and does nothing.
void release(void* memory) { std::free(memory); }

// Filled by position, so the order must follow the fields of vorn_bluez_api. Entries of the same
// type, such as connect and disconnect, would compile even if swapped.
const vorn_bluez_api kApi = {VORN_BLUEZ_ABI, bus_open,   bus_close,  managed_objects,
                             start_discovery, stop_discovery, connected, connect,
                             disconnect,      read_value, write_command, release};

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up as VORN_BLUEZ_FACTORY, and the
// visibility attribute exports it even in a build that hides symbols. The table is static and must
// not be released.
extern "C" __attribute__((visibility("default"))) const vorn_bluez_api* vorn_bluez_module(void) {
  return &kApi;
}
