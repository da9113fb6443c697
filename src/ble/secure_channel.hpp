// The setup channel's cryptography: the HELLO handshake's content (an
// ephemeral X25519 key, the headset's RSA-signed answer), the session key, and
// the sealing of every later message with XChaCha20 and a Poly1305 tag.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ble/messages.hpp"
#include "platform/digest.hpp"
#include "util/error.hpp"

namespace vorn::ble {

class CryptoError : public Error {
 public:
  enum class Kind {
    DecryptionFailed,
    InvalidKeyLength,
    InvalidNonceLength,
    CiphertextTooShort,
    CertificateError,
    SignatureInvalid,
  };

  static CryptoError decryption_failed();
  static CryptoError invalid_key_length(std::size_t expected, std::size_t actual);
  static CryptoError invalid_nonce_length(std::size_t actual);
  static CryptoError ciphertext_too_short();
  static CryptoError certificate_error(const std::string& text);
  static CryptoError signature_invalid();

  Kind kind() const { return kind_; }

 private:
  CryptoError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind_;
};

// A handshake that cannot go on for a reason other than cryptography (no
// certificate, a server key of the wrong size).
class HandshakeFailure : public Error {
 public:
  using Error::Error;
};

// 32 secret bytes, overwritten with zeros when dropped or moved from.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  SecretKey();
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  void wipe();

 private:
  std::array<unsigned char, kSize> bytes_;
};

struct HandshakeResult {
  std::string server_certificate;
  std::optional<std::string> authentication_challenge;
  bool authentication_requested = false;
  bool device_needs_to_be_unlocked = false;
};

// The client's half of one handshake; its secret is wiped when it is used or
// dropped.
struct HelloState {
  SecretKey ephemeral_secret;
  std::string client_nonce;
  HelloRequest request;
};

HelloState begin_hello(const std::optional<std::string>& cached_certificate,
                       std::string_view client_version);

struct HelloOutcome {
  HandshakeResult result;
  SecretKey session_key;
};

// Throws HandshakeFailure, DecodeError or CryptoError.
HelloOutcome complete_hello(HelloState& state, const HelloResponse& response,
                            const std::optional<std::string>& cached_certificate);

// Throws CryptoError (CertificateError, SignatureInvalid).
void verify_hello_signature(std::string_view signed_data, std::string_view client_nonce,
                            std::string_view signature, std::string_view certificate);

// Consumes (wipes) `ephemeral_secret`. Throws HandshakeFailure when the
// agreement gives the all-zero secret (a low-order public key).
SecretKey derive_session_key(SecretKey& ephemeral_secret, std::string_view server_public_key);

inline constexpr std::size_t kSealOverhead = 40;

std::string encrypt_message(const SecretKey& key, std::string_view plaintext);
// Throws CryptoError (CiphertextTooShort, DecryptionFailed).
std::string decrypt_message(const SecretKey& key, std::string_view sealed);

using platform::sha256;
// HMAC-SHA256 with a key of any length; the hash state is wiped afterwards.
std::string hmac_sha256(const unsigned char* key, std::size_t key_size, std::string_view message);
// Fills `out` from the system's secure random source.
void random_bytes(void* out, std::size_t size);

}  // namespace vorn::ble
