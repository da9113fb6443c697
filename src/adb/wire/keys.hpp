// The user's ADB key: an RSA-2048 key pair in ~/.android/adbkey (PEM) and
// adbkey.pub (the public key in ADB's own encoding), made when missing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::adb::wire {

class AdbKey {
 public:
  // $HOME/.android/adbkey.
  static std::filesystem::path default_path();
  // Loads the private key; when the file does not exist, makes a new key pair
  // and writes both files with mode 0600 (the folder 0700 when it is made).
  static AdbKey load_or_create(const std::filesystem::path& private_key_path = default_path());
  // Loads an existing private key (PEM, PKCS#8 or PKCS#1).
  static AdbKey load(const std::filesystem::path& private_key_path);
  static AdbKey generate();

  AdbKey(AdbKey&&) noexcept;
  AdbKey& operator=(AdbKey&&) noexcept;
  ~AdbKey();

  // The answer to an AUTH token: PKCS#1 v1.5 signature of the token taken as
  // a SHA-1 digest (so the token must be 20 bytes).
  std::string sign(std::string_view token) const;
  // ADB's public key encoding in base64 followed by " user@host".
  std::string public_key_text() const;
  // The raw 524-byte ADB encoding of the public key.
  std::string public_key_blob() const;
  std::string private_key_pem() const;

 private:
  struct Impl;
  explicit AdbKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::adb::wire
