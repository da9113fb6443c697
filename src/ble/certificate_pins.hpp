// Trust on first use for headsets: the SHA-256 of the certificate a headset
// first presented is kept per headset id in `ble-pins.json` in the
// configuration directory, and a later session whose certificate differs is
// refused before anything else is sent to the headset.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ble/connection.hpp"
#include "util/error.hpp"

namespace vorn::ble {

class CertificatePinError : public Error {
 public:
  enum class Kind { Mismatch, Unreadable };

  CertificatePinError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// `ble-pins.json` in the configuration directory.
std::filesystem::path certificate_pins_path();

// Passes when `certificate` matches the pin of `device_id`, and pins it when
// the headset has none (the file is written atomically with mode 0600, its
// folder created with 0700 when missing). Throws CertificatePinError
// (Mismatch, or Unreadable for a pins file that cannot be read; such a file
// is left as it is) or the file system's error.
void check_certificate_pin(const std::filesystem::path& pins_file, std::string_view device_id,
                           std::string_view certificate);

// BleConnection::connect without a cached certificate, then the pin check. A
// refused headset is disconnected before the error is thrown.
HandshakeResult connect_pinned(BleConnection& connection, const std::string& device_id,
                               const std::filesystem::path& pins_file);

}  // namespace vorn::ble
