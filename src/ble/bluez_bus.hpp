// BlueZ on the system D-Bus, through vorn's BlueZ module (bluez_module.h):
// the module is loaded from beside the executable the first time a bus is
// opened, so only the setup commands load sd-bus and its libraries.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "util/error.hpp"

struct vorn_bluez_api;
struct vorn_bluez_bus;

namespace vorn::ble {

// A failed D-Bus call (its error name and message), or a module that cannot
// be loaded (no name). what() is the message, or the name when it has none.
class BusError : public Error {
 public:
  BusError(std::string name, std::string message);
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }

 private:
  std::string name_;
  std::string message_;
};

// Where the module is looked for: beside the running executable. Throws
// platform::ExecutablePathError.
std::filesystem::path bluez_module_path();

// One connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Every
// call throws BusError.
class BluezBus {
 public:
  BluezBus();
  ~BluezBus();
  BluezBus(const BluezBus&) = delete;
  BluezBus& operator=(const BluezBus&) = delete;

  // {"<path>": {"<interface>": {<properties>}}}, as bluez_module.h describes.
  nlohmann::json managed_objects();
  void start_discovery(const std::string& adapter, const char* service_uuid);
  void stop_discovery(const std::string& adapter);
  bool connected(const std::string& device);
  void connect(const std::string& device);
  void disconnect(const std::string& device);
  std::string read_value(const std::string& characteristic);
  void write_command(const std::string& characteristic, const std::string& value);

 private:
  const vorn_bluez_api* api_;
  vorn_bluez_bus* bus_ = nullptr;
};

}  // namespace vorn::ble
