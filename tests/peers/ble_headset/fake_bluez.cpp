// A stand-in for BlueZ on a private D-Bus bus: one adapter, the simulated
// headsets as LE devices advertising the setup service, and their setup
// characteristics, whose reads and writes go to the simulated headset.
// Prints "ready" once it owns the name org.bluez, then "Connect ID" and
// "Disconnect ID" as devices are asked to; runs until killed.
//
//   fake_bluez [--headset ID,SERIAL,RSSI|none]... [--challenge TEXT]
//              [--mtu N] [--read-failures N] [--wifi SSID] [--no-adapter]
//              [--dev-mode-status N] [--broken services|ccs|status]
//              [--hold-reply N] [--hang-disconnect]
//
// --dev-mode-status: the developer-mode status every reply reports.
// --broken: the services of a connected device never resolve, or it lacks
// the CCS or the STATUS characteristic.
// --hold-reply: the reply to the Nth message (the first is a HELLO) waits
// until the next message arrives or the link is opened anew; "Holding a
// reply" is printed once it waits, so that a test can end a client in the
// middle of a request.
// --hang-disconnect: a Disconnect never returns, and holds up every other
// call with it, as a hung bus would.
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_headset.hpp"

using namespace vorn;
using Props = std::map<std::string, sdbus::Variant>;

namespace {

constexpr const char* kAdapterPath = "/org/bluez/hci0";

struct Device {
  std::string id, serial;
  std::optional<std::int16_t> rssi;
  std::unique_ptr<test::SimHeadset> headset;
  std::string path;
  bool connected = false;
  std::unique_ptr<sdbus::IObject> object, ccs, status;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<Device>> devices;
  std::optional<std::string> challenge, wifi;
  std::uint16_t mtu = 185;
  int read_failures = 0;
  bool adapter = true;
  std::optional<std::int32_t> dev_mode_status;
  std::string broken;
  int hold_reply = 0;
  bool hang_disconnect = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return std::string(argv[++i]); };
    if (arg == "--headset") {
      auto parts = split(next(), ',');
      auto d = std::make_unique<Device>();
      d->id = parts.at(0);
      d->serial = parts.at(1);
      if (parts.at(2) != "none") d->rssi = static_cast<std::int16_t>(std::stoi(parts[2]));
      devices.push_back(std::move(d));
    } else if (arg == "--challenge") {
      challenge = next();
    } else if (arg == "--mtu") {
      mtu = static_cast<std::uint16_t>(std::stoi(next()));
    } else if (arg == "--read-failures") {
      read_failures = std::stoi(next());
    } else if (arg == "--wifi") {
      wifi = next();
    } else if (arg == "--no-adapter") {
      adapter = false;
    } else if (arg == "--dev-mode-status") {
      dev_mode_status = std::stoi(next());
    } else if (arg == "--broken") {
      broken = next();
    } else if (arg == "--hold-reply") {
      hold_reply = std::stoi(next());
    } else if (arg == "--hang-disconnect") {
      hang_disconnect = true;
    }
  }

  std::vector<test::SimHeadset*> sims;
  for (auto& d : devices) {
    d->headset = std::make_unique<test::SimHeadset>(d->id);
    d->headset->challenge = challenge;
    d->headset->dev_mode_status_override = dev_mode_status;
    if (wifi) {
      headset_setup::WifiStatusResponse s;
      s.mutable_network()->set_ssid(*wifi);
      s.set_reachability(1);
      d->headset->wifi_status.push_back(s);
    }
    std::string path = std::string(kAdapterPath) + "/dev_" + d->id;
    for (auto& c : path) c = c == ':' ? '_' : c;
    d->path = path;
    sims.push_back(d->headset.get());
  }
  test::SimTransport link(sims);
  link.payload_size = static_cast<std::uint16_t>(mtu < 24 ? 507 : std::max(mtu - 5, 20));
  link.hold_reply_to = hold_reply;

  auto connection = sdbus::createSystemBusConnection("org.bluez");

  // sd-bus answers GetManagedObjects from the objects registered below.
  auto root = sdbus::createObject(*connection, "/");
  root->addObjectManager();
  root->finishRegistration();
  if (!adapter) devices.clear();

  std::unique_ptr<sdbus::IObject> hci;
  if (adapter) {
    hci = sdbus::createObject(*connection, kAdapterPath);
    hci->registerProperty("Address").onInterface("org.bluez.Adapter1").withGetter([] {
      return std::string("00:00:00:00:00:AA");
    });
  }
  if (hci) {
    hci->registerMethod("SetDiscoveryFilter")
        .onInterface("org.bluez.Adapter1")
        .implementedAs([](const Props&) {});
    hci->registerMethod("StartDiscovery").onInterface("org.bluez.Adapter1").implementedAs([] {});
    hci->registerMethod("StopDiscovery").onInterface("org.bluez.Adapter1").implementedAs([] {});
    hci->finishRegistration();
  }

  auto fail = [](const std::exception& e) {
    return sdbus::Error("org.bluez.Error.Failed", e.what());
  };
  for (auto& d : devices) {
    Device* dev = d.get();
    dev->object = sdbus::createObject(*connection, dev->path);
    dev->object->registerMethod("Connect").onInterface("org.bluez.Device1").implementedAs([&, dev] {
      std::cout << "Connect " << dev->id << std::endl;
      try {
        link.connect(dev->id);
      } catch (const std::exception& e) {
        throw fail(e);
      }
      dev->connected = true;
    });
    dev->object->registerMethod("Disconnect")
        .onInterface("org.bluez.Device1")
        .implementedAs([&, dev] {
          std::cout << "Disconnect " << dev->id << std::endl;
          if (hang_disconnect) std::this_thread::sleep_for(std::chrono::minutes(5));
          link.disconnect();
          dev->connected = false;
        });
    const char* iface = "org.bluez.Device1";
    dev->object->registerProperty("Address").onInterface(iface).withGetter(
        [dev] { return dev->id; });
    dev->object->registerProperty("UUIDs").onInterface(iface).withGetter(
        [] { return std::vector<std::string>{"0000feb8-0000-1000-8000-00805f9b34fb"}; });
    dev->object->registerProperty("Connected").onInterface(iface).withGetter([dev] {
      return dev->connected;
    });
    dev->object->registerProperty("ServicesResolved").onInterface(iface).withGetter([&, dev] {
      return dev->connected && broken != "services";
    });
    dev->object->registerProperty("ManufacturerData").onInterface(iface).withGetter([dev] {
      return std::map<std::uint16_t, sdbus::Variant>{
          {0x01AB, std::vector<std::uint8_t>(dev->serial.begin(), dev->serial.end())}};
    });
    if (dev->rssi) {
      dev->object->registerProperty("RSSI").onInterface(iface).withGetter(
          [dev] { return *dev->rssi; });
    }
    dev->object->finishRegistration();

    const char* gatt = "org.bluez.GattCharacteristic1";
    if (broken == "ccs") continue;
    dev->ccs = sdbus::createObject(*connection, dev->path + "/service0010/char0011");
    dev->ccs->registerMethod("ReadValue")
        .onInterface("org.bluez.GattCharacteristic1")
        .implementedAs([&](const Props&) {
          if (read_failures > 0) {
            --read_failures;
            throw sdbus::Error("org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e");
          }
          try {
            std::string chunk = link.read_chunk();
            return std::vector<std::uint8_t>(chunk.begin(), chunk.end());
          } catch (const std::exception& e) {
            throw fail(e);
          }
        });
    dev->ccs->registerMethod("WriteValue")
        .onInterface("org.bluez.GattCharacteristic1")
        .implementedAs([&](const std::vector<std::uint8_t>& value, const Props&) {
          // One ATT write carries the MTU less its 3-byte header, as BlueZ enforces.
          if (value.size() + 3 > std::max<std::size_t>(mtu, 23)) {
            throw sdbus::Error("org.bluez.Error.InvalidValueLength", "Invalid Length");
          }
          try {
            link.write_chunk(std::string(value.begin(), value.end()));
          } catch (const std::exception& e) {
            throw fail(e);
          }
          if (link.holding() && hold_reply != 0) {
            hold_reply = 0;
            std::cout << "Holding a reply" << std::endl;
          }
        });
    dev->ccs->registerProperty("UUID").onInterface(gatt).withGetter(
        [] { return std::string("7a442881-509c-47fa-ac02-b06a37d9eb76"); });
    dev->ccs->registerProperty("Flags").onInterface(gatt).withGetter([] {
      return std::vector<std::string>{"read", "write-without-response"};
    });
    dev->ccs->registerProperty("MTU").onInterface(gatt).withGetter([&] { return mtu; });
    dev->ccs->finishRegistration();

    if (broken == "status") continue;
    dev->status = sdbus::createObject(*connection, dev->path + "/service0010/char0012");
    dev->status->registerProperty("UUID").onInterface(gatt).withGetter(
        [] { return std::string("7a442666-509c-47fa-ac02-b06a37d9eb76"); });
    dev->status->registerProperty("Flags").onInterface(gatt).withGetter([] {
      return std::vector<std::string>{"read", "notify"};
    });
    dev->status->finishRegistration();
  }

  std::cout << "ready" << std::endl;
  connection->enterEventLoop();
  return 0;
}
