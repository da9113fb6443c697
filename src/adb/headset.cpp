#include "adb/headset.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "adb/adb_process.hpp"
#include "adb/client.hpp"
#include "adb/device.hpp"
#include "adb/error.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"
#include "util/log.hpp"
#include "util/unrecorded.hpp"

namespace vorn::adb {

namespace {

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string_view chosen_with(HeadsetSource source, const std::string& serial) {
  switch (source) {
    case HeadsetSource::Option:
      // The parser gives the variable's value as the option's.
      return platform::env_text("VORN_DEVICE") == serial ? "-d/--device or VORN_DEVICE"
                                                         : "-d/--device";
    case HeadsetSource::VornDevice:
      return "VORN_DEVICE";
    case HeadsetSource::AndroidSerial:
      return "ANDROID_SERIAL";
    case HeadsetSource::DefaultDevice:
      return "the default-device setting";
    case HeadsetSource::OnlyAttached:
      break;
  }
  return "";
}

std::vector<std::string> shown_serials(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> serials;
  for (const auto& d : devices) serials.push_back(d.id.shown());
  return serials;
}

// Each headset with its state in adb's word: with several, the user sees
// which of them can answer at all ("HS1 (device), HS2 (unauthorized)").
std::vector<std::string> shown_headsets(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> headsets;
  for (const auto& d : devices) {
    headsets.push_back(fmt::format("{} ({})", d.id.shown(), device_state_word(d.state)));
  }
  return headsets;
}

struct Choice {
  std::string serial;
  HeadsetSource source;
};

// Steps 1 to 3 of the rule; step 4 needs the settings.
std::optional<Choice> chosen_before_settings(const std::optional<std::string>& option) {
  if (auto v = non_empty(option)) return Choice{*v, HeadsetSource::Option};
  if (auto v = non_empty(platform::env_text("VORN_DEVICE"))) {
    return Choice{*v, HeadsetSource::VornDevice};
  }
  if (auto v = environment_serial()) return Choice{*v, HeadsetSource::AndroidSerial};
  return std::nullopt;
}

std::string_view choice_words(const Choice& choice, const ChoiceWords& words) {
  return choice.source == HeadsetSource::Option && words.option
             ? std::string_view(*words.option)
             : chosen_with(choice.source, choice.serial);
}

// The list the choice is made from, and whether the server answered it on
// its socket. Either backend would ask with a request of its own (the
// executable: one more adb, which costs about what a short command itself
// costs; the built-in client: a look for the server first): the running
// server is asked on its socket instead, as adb would ask it, and the
// backend lists only where no server answers there.
struct Listing {
  std::vector<DeviceInfo> devices;
  bool server_answered = false;
};

Listing listed_devices(AdbBackend& unbound) {
  if (auto listing = server_device_listing()) return {parse_devices_output(*listing), true};
  return {unbound.devices(), false};
}

// Whether the server, asked for the transport of `serial`, can only choose
// the device whose serial it is. It also takes a device path ("usb:1-1"),
// a product, model or device ("model:X"), and for a network device its host
// with the port left out or written another way ("tcp:h:5555", "h:05555"),
// none of which the list names: only a host and a port in the form a
// network device's serial has are taken as the serial alone.
bool names_one_serial_only(std::string_view serial) {
  const auto colon = serial.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto host = serial.substr(0, colon);
  const auto port = serial.substr(colon + 1);
  for (const std::string_view prefix : {"usb", "product", "model", "device", "tcp", "udp"}) {
    if (host == prefix) return false;
  }
  if (host.find('[') != std::string_view::npos || port.empty() || port.size() > 5 ||
      port.front() == '0') {
    return false;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoul(std::string(port)) <= 65535;
}

}  // namespace

Headset choose_headset(AdbBackend& unbound, const std::optional<std::string>& option,
                       const std::optional<std::string>& default_device, bool may_be_absent,
                       const ChoiceWords& words) {
  std::optional<Choice> choice = chosen_before_settings(option);
  if (!choice) {
    if (auto v = non_empty(default_device)) choice = Choice{*v, HeadsetSource::DefaultDevice};
  }
  // The user's headsets are named to nobody else: telemetry leaves them out.
  if (choice) util::note_unrecorded(choice->serial);
  if (choice && may_be_absent) return Headset(choice->serial, choice->source);
  // The features of a serial that can name only one device are the server's
  // word that it is attached and answers: kept for the command's exchanges,
  // they are the one question asked before them. Any other answer (not
  // there, unauthorized, no server) is read from the list, for its words.
  if (choice && names_one_serial_only(choice->serial) &&
      server_device_features(choice->serial, {})) {
    log::debug("adb", "Headset {} chosen with {}", choice->serial,
               choice_words(*choice, words));
    return Headset(choice->serial, choice->source, true);
  }

  const auto [devices, answered] = listed_devices(unbound);
  for (const DeviceInfo& d : devices) util::note_unrecorded(d.id.raw());
  if (choice) {
    const bool attached = std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) {
      return d.id.raw() == choice->serial;
    });
    const std::string_view with = choice_words(*choice, words);
    if (!attached) {
      throw AdbError::chosen_device_not_found(choice->serial, with, shown_serials(devices));
    }
    log::debug("adb", "Headset {} chosen with {}", choice->serial, with);
    return Headset(choice->serial, choice->source, answered);
  }
  if (devices.empty()) throw AdbError::no_devices();
  if (devices.size() > 1) {
    throw AdbError::multiple_devices(shown_headsets(devices), words.how_to_choose);
  }
  return Headset(devices.front().id.raw(), HeadsetSource::OnlyAttached, answered);
}

Headset choose_headset(const std::optional<std::string>& option, bool may_be_absent,
                       AdbBackend* unbound, const ChoiceWords& words) {
  std::optional<std::string> default_device;
  // Only a choice that is still open needs the settings file.
  if (!chosen_before_settings(option)) {
    default_device = config::Settings::load_for_devices().default_device;
  }
  if (unbound) return choose_headset(*unbound, option, default_device, may_be_absent, words);
  SharedBackend backend = create_backend_from_settings();
  return choose_headset(*backend, option, default_device, may_be_absent, words);
}

namespace {

// None where nothing is attached to choose from.
template <typename Choose>
std::optional<Headset> unless_none_attached(const Choose& choose) {
  try {
    return choose();
  } catch (const AdbError& e) {
    if (e.kind() == AdbError::Kind::NoDevices) return std::nullopt;
    throw;
  }
}

}  // namespace

std::optional<Headset> choose_awaited_headset(AdbBackend& unbound,
                                              const std::optional<std::string>& option,
                                              const std::optional<std::string>& default_device,
                                              const ChoiceWords& words) {
  return unless_none_attached(
      [&] { return choose_headset(unbound, option, default_device, true, words); });
}

std::optional<Headset> choose_awaited_headset(const std::optional<std::string>& option,
                                              AdbBackend* unbound, const ChoiceWords& words) {
  return unless_none_attached([&] { return choose_headset(option, true, unbound, words); });
}

Headset choose_headset_for_pull(const std::optional<std::string>& option,
                                const std::string& remote, std::shared_ptr<PullCheck>& check) {
  const std::optional<Choice> choice = chosen_before_settings(option);
  if (choice) util::note_unrecorded(choice->serial);
  if (!choice || !names_one_serial_only(choice->serial)) return choose_headset(option);
  SharedBackend backend = create_backend_from_settings();
  if (backend->executable()) {
    auto asked = std::make_shared<PullCheck>(remote, choice->serial, CallLimits{});
    if (asked->server_silent()) throw *asked->server_silent();
    if (asked->device_chosen()) {
      log::debug("adb", "Headset {} chosen with {}", choice->serial,
                 chosen_with(choice->source, choice->serial));
      check = std::move(asked);
      return Headset(choice->serial, choice->source);
    }
  }
  return choose_headset(*backend, option, std::nullopt);
}

bool is_choice_error(const std::exception& error) {
  const auto* adb_error = dynamic_cast<const AdbError*>(&error);
  if (!adb_error) return false;
  using Kind = AdbError::Kind;
  return adb_error->kind() == Kind::NoDevices || adb_error->kind() == Kind::MultipleDevices ||
         adb_error->kind() == Kind::DeviceNotFound;
}

}  // namespace vorn::adb
