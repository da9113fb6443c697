#include "ble/certificate_pins.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ble/secure_channel.hpp"
#include "config/config_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace vorn::ble {

namespace {

CertificatePinError unreadable(const std::filesystem::path& file, const std::string& why) {
  return {CertificatePinError::Kind::Unreadable,
          fmt::format("The headset certificate pins in {} cannot be read: {}",
                      platform::quoted_path(file), why)};
}

nlohmann::ordered_json load_pins(const std::filesystem::path& file) {
  // The pins decide which headsets are trusted: a file another user could
  // have written, or reached through their link or folder, is refused.
  auto read = platform::read_obeyed_file(file, platform::kSmallFileLimit);
  if (!read) return nlohmann::ordered_json::object();
  const std::string text = std::move(*read);
  nlohmann::ordered_json pins;
  try {
    pins = util::parse_json_strict(text);
  } catch (const util::JsonError& e) {
    throw unreadable(file, e.what());
  }
  if (!pins.is_object()) throw unreadable(file, "not a JSON object");
  for (const auto& [id, pin] : pins.items()) {
    if (!pin.is_string()) {
      throw unreadable(file, fmt::format("the entry {} is not a text", util::debug_quote(id)));
    }
  }
  return pins;
}

}  // namespace

std::filesystem::path certificate_pins_path() {
  return config::config_dir() / "ble-pins.json";
}

void check_certificate_pin(const std::filesystem::path& pins_file, std::string_view device_id,
                           std::string_view certificate) {
  const std::string digest = util::hex_encode(sha256(certificate));
  const std::string id(device_id);
  // True when the headset's pin is in `pins` (and matches); a differing pin
  // is refused.
  auto pinned_in = [&](const nlohmann::ordered_json& pins) {
    auto found = pins.find(id);
    if (found == pins.end()) return false;
    const auto& pinned = found->get_ref<const std::string&>();
    if (pinned == digest) return true;
    throw CertificatePinError(
        CertificatePinError::Kind::Mismatch,
        fmt::format("The headset {} presented a certificate that differs from the one pinned "
                    "for it (SHA-256 {}, pinned {}); nothing was sent to it. If this headset "
                    "was reset or replaced, remove the entry {} from {} to forget it, then "
                    "connect again.",
                    util::terminal_safe(id), digest, util::terminal_safe(pinned),
                    util::debug_quote(id), platform::quoted_path(pins_file)));
  };
  if (pinned_in(load_pins(pins_file))) return;
  // A new pin is added under the file's lock to the pins as they stand then,
  // so that set-ups of other headsets at the same time keep theirs (and one
  // of this headset that came first is the pin checked).
  if (pins_file.has_parent_path()) platform::create_directories(pins_file.parent_path(), 0700);
  platform::FileChangeLock lock(pins_file);
  nlohmann::ordered_json pins = load_pins(pins_file);
  if (pinned_in(pins)) return;
  pins[id] = digest;
  config::write_atomic(pins_file, util::json_text(pins, 2) + "\n");
}

HandshakeResult connect_pinned(BleConnection& connection, const std::string& device_id,
                               const std::filesystem::path& pins_file) {
  HandshakeResult result = connection.connect(device_id);
  try {
    check_certificate_pin(pins_file, device_id, result.server_certificate);
  } catch (...) {
    try {
      connection.disconnect();
    } catch (const std::exception&) {
      // The refusal is what the user needs to see.
    }
    throw;
  }
  return result;
}

}  // namespace vorn::ble
