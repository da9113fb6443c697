/*
 * Loads the BlueZ module on first use and wraps its C function table in BluezBus. Each operation
 * passes a zeroed error struct through api_, and a failure goes to raise, which turns it into a
 * BusError. Memory the module hands out is copied into C++ values and given back through the
 * module's own release.
 */
#include "ble/bluez_bus.hpp"

#include <fmt/format.h>

#include <mutex>

#include "ble/bluez_module.h"
#include "platform/executable.hpp"
#include "platform/shared_library.hpp"

namespace vorn::ble {

namespace {

constexpr const char* kModuleName = "libvorn-bluez.so";

// Loaded once and never unloaded (sd-bus may keep threads); a failed load is
// tried again by the next caller.
const vorn_bluez_api* module_api() {
  static std::mutex lock;
  static const vorn_bluez_api* api = nullptr;
  // Held through the whole load, so threads that open their first bus together load the module
  // once, and the later ones find api set.
  std::lock_guard guard(lock);
  if (api) return api;
  std::string path;
  try {
    path = bluez_module_path().string();
  } catch (const platform::ExecutablePathError& e) {
    throw BusError("", fmt::format("cannot find the BlueZ module: {}", e.what()));
  }
  auto lib = platform::SharedLibrary::open(path.c_str());
  if (!lib.handle) throw BusError("", lib.failure);
  vorn_bluez_factory factory = nullptr;
  lib.bind(VORN_BLUEZ_FACTORY, factory);
  const vorn_bluez_api* loaded = factory ? factory() : nullptr;
  // abi is the table's first field and is checked before any function pointer is used, since the
  // rest of the layout depends on it.
  if (!loaded || loaded->abi != VORN_BLUEZ_ABI) {
    throw BusError("", fmt::format("{} is not a BlueZ module of this vorn", path));
  }
  // Set only after the checks, so a failed attempt leaves api null.
  api = loaded;
  return api;
}

// Throws the C error as BusError, after freeing its texts.
[[noreturn]] void raise(const vorn_bluez_api* api, vorn_bluez_error& e) {
  // Copied before the release below. Either text may be null, for instance when the module had no
  // memory for it, and then counts as empty.
  std::string name = e.name ? e.name : "";
  std::string message = e.message ? e.message : "";
  api->release(e.name);
  api->release(e.message);
  throw BusError(std::move(name), std::move(message));
}

}  // namespace

// The base class is initialised first, so it reads name and message before they are moved into the
// members.
BusError::BusError(std::string name, std::string message)
    : Error(message.empty() ? name : message), name_(std::move(name)), message_(std::move(message)) {}

std::filesystem::path bluez_module_path() {
  // Always a full path: a bare name would have the loader search its path.
  return platform::companion_folder(platform::current_executable_path()) / kModuleName;
}

BluezBus::BluezBus() : api_(module_api()) {
  vorn_bluez_error e{};
  bus_ = api_->open(&e);
  // Throwing from the constructor means the destructor does not run, and there is no bus to close.
  if (!bus_) raise(api_, e);
}

BluezBus::~BluezBus() {
  if (bus_) api_->close(bus_);
}

nlohmann::json BluezBus::managed_objects() {
  vorn_bluez_error e{};
  char* text = api_->managed_objects(bus_, &e);
  if (!text) raise(api_, e);
  nlohmann::json out;
  try {
    out = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    // The throw skips the release after the try block, so the text is freed here as well.
    api_->release(text);
    throw BusError("", fmt::format("the BlueZ module gave unreadable objects: {}", ex.what()));
  }
  api_->release(text);
  return out;
}

void BluezBus::start_discovery(const std::string& adapter, const char* service_uuid) {
  vorn_bluez_error e{};
  if (api_->start_discovery(bus_, adapter.c_str(), service_uuid, &e) != 0) raise(api_, e);
}

void BluezBus::stop_discovery(const std::string& adapter) {
  vorn_bluez_error e{};
  if (api_->stop_discovery(bus_, adapter.c_str(), &e) != 0) raise(api_, e);
}

bool BluezBus::connected(const std::string& device) {
  vorn_bluez_error e{};
  int value = 0;
  if (api_->connected(bus_, device.c_str(), &value, &e) != 0) raise(api_, e);
  return value != 0;
}

void BluezBus::connect(const std::string& device) {
  vorn_bluez_error e{};
  if (api_->connect(bus_, device.c_str(), &e) != 0) raise(api_, e);
}

void BluezBus::disconnect(const std::string& device) {
  vorn_bluez_error e{};
  if (api_->disconnect(bus_, device.c_str(), &e) != 0) raise(api_, e);
}

std::string BluezBus::read_value(const std::string& characteristic) {
  vorn_bluez_error e{};
  unsigned char* value = nullptr;
  std::size_t length = 0;
  if (api_->read_value(bus_, characteristic.c_str(), &value, &length, &e) != 0) raise(api_, e);
  // The explicit length keeps zero bytes inside the value, and a null pointer with length 0 is
  // never read.
  std::string out = length ? std::string(reinterpret_cast<const char*>(value), length) : "";
  api_->release(value);
  return out;
}

void BluezBus::write_command(const std::string& characteristic, const std::string& value) {
  vorn_bluez_error e{};
  if (api_->write_command(bus_, characteristic.c_str(),
                          reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                          &e) != 0) {
    raise(api_, e);
  }
}

}  // namespace vorn::ble
