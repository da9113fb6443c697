/*
 * Runs a real gnome-keyring on its own D-Bus daemon for tests and hands out the secret store to
 * check against. The constructor starts the bus, polls it with dbus-send until it answers, then
 * starts the keyring and polls until the secret service name is owned. The bus address and the
 * folders in one temporary directory tie the two processes together. A per-process instance also
 * changes this process's own environment, which must happen before the system store is asked for.
 */
#include "support/secret_service.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::test {

namespace {

// One budget for both waits: if the bus takes 8 seconds to answer, the keyring has 12 left.
constexpr std::chrono::seconds kStartLimit{20};

// The bus's answer to whether the secret service has its name: nothing
// while the bus does not answer yet.
std::optional<bool> secret_service_owned(const std::string& address) {
  platform::ProcessOptions o;
  o.argv = {"dbus-send",
            "--bus=" + address,
            "--dest=org.freedesktop.DBus",
            "--print-reply",
            "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner",
            "string:org.freedesktop.secrets"};
  o.timeout = std::chrono::seconds(5);
  auto r = platform::run_process(o);
  // No answer is kept apart from "false": a bus that says the name has no owner is already up,
  // which is all the first wait needs.
  if (!r.success()) return std::nullopt;
  return r.out.find("boolean true") != std::string::npos;
}

// Waits until `done` holds, for as long as the processes run and the limit
// allows.
template <typename Done>
void wait_for(const std::chrono::steady_clock::time_point& until, Done done,
              const std::vector<platform::Child*>& running) {
  // The condition is tested before the processes and the clock, so a child that ends early fails
  // the wait at once instead of using up the limit.
  while (!done()) {
    bool all = true;
    for (auto* child : running) all = all && child->running();
    if (std::chrono::steady_clock::now() > until || !all) {
      throw std::runtime_error("the private gnome-keyring did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  const auto socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  // No service directory is listed, so the bus starts nothing by itself and the name gets an owner
  // only when the keyring below claims it.
  write_file(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>" + address_ + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  platform::ProcessOptions bus;
  bus.argv = {"dbus-daemon", "--nofork", "--nopidfile",
              "--config-file=" + (dir_ / "bus.conf").string()};
  bus.stdout_mode = platform::OutputMode::Null;
  bus.stderr_mode = platform::OutputMode::Null;
  bus_ = platform::Child::spawn(bus);
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  // gnome-keyring that finds no bus yet runs on without its service: the bus
  // must answer first.
  wait_for(until, [&] { return secret_service_owned(address_).has_value(); }, {&bus_});

  std::filesystem::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  // The login keyring is created and unlocked with the password read from
  // standard input, which gnome-keyring reads to its end.
  write_file(dir_ / "password", "vorn-test", 0600);
  platform::ProcessOptions keyring;
  // The shell takes the path as $0, so it needs no quoting inside the script; exec makes the
  // spawned pid the daemon's own, the one terminated later.
  keyring.argv = {"sh", "-c",
                  "exec gnome-keyring-daemon --foreground --components=secrets --unlock < \"$0\"",
                  (dir_ / "password").string()};
  keyring.env = env();
  // These folders keep the keyring's files out of the user's home.
  keyring.env.emplace_back("HOME", dir_.path().string());
  keyring.env.emplace_back("XDG_DATA_HOME", (dir_ / "data").string());
  keyring.env.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
  keyring.stdout_mode = platform::OutputMode::Null;
  keyring.stderr_mode = platform::OutputMode::Null;
  keyring_ = platform::Child::spawn(keyring);

  wait_for(until, [&] { return secret_service_owned(address_).value_or(false); },
           {&keyring_, &bus_});
}

PrivateKeyring::~PrivateKeyring() {
  // The keyring goes first, while its bus still runs.
  keyring_.terminate();
  bus_.terminate();
}

std::vector<std::pair<std::string, std::optional<std::string>>> PrivateKeyring::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
          {"VORN_NO_KEYRING", std::nullopt}};
}

PrivateKeyring& process_keyring() {
  static PrivateKeyring keyring;
  // A static initialiser, so the environment is changed once, after the keyring is up.
  static const bool pointed = [] {
    for (const auto& [name, value] : keyring.env()) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    return true;
  }();
  (void)pointed;
  return keyring;
}

std::shared_ptr<platform::SecretStore> store_under_test(StoreUnderTest which) {
  if (which == StoreUnderTest::Memory) return std::make_shared<MemorySecretStore>();
  // Must precede the next call, so that the store finds the private bus address in the
  // environment.
  process_keyring();
  return platform::system_secret_store();
}

}  // namespace vorn::test
