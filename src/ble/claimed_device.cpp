/*
 * Answers a headset's request for proof of ownership once the handshake is done. The challenge
 * from the handshake result is put through HMAC-SHA256 under the decoded device secret, and the
 * digest goes out as an AuthResponse over the connection's sealed call, so connect must have
 * succeeded first.
 */
#include "ble/claimed_device.hpp"

#include <fmt/format.h>

#include "util/hex.hpp"
#include "util/secret_text.hpp"
#include "util/text.hpp"

namespace vorn::ble {

SecretKey decode_device_secret(std::string_view text) {
  util::SecretText decoded;
  try {
    std::string bytes = util::hex_decode(vorn::trim(text));
    decoded = util::SecretText::taken_from(bytes);
  } catch (const util::HexError&) {
    std::throw_with_nested(Error("Failed to decode device secret as hex"));
  }
  // Must come before the copy, which writes as many bytes as were decoded: 64 hex digits give the
  // 32 that fit, 66 would give 33.
  if (decoded.size() != SecretKey::kSize) {
    throw Error(fmt::format("Expected a 32-byte device secret, got {} bytes after hex decoding",
                            decoded.size()));
  }
  SecretKey key;
  std::copy(decoded.data(), decoded.data() + decoded.size(), key.data());
  return key;
}

void authenticate_claimed_device(BleConnection& connection, const HandshakeResult& handshake,
                                 const auth::SetupAuthContext& context, std::ostream& out) {
  if (!handshake.authentication_requested) return;
  if (handshake.device_needs_to_be_unlocked) {
    throw Error(
        "The headset is locked and must be unlocked in-headset before BLE authentication can "
        "continue.");
  }
  if (!handshake.authentication_challenge) {
    throw Error("Headset requested authentication but did not provide a challenge");
  }
  SecretKey secret = decode_device_secret(context.device_secret);

  AuthResponseRequest body{
      hmac_sha256(secret.data(), SecretKey::kSize, *handshake.authentication_challenge)};
  // The key is needed for the one digest only, so it is wiped before anything is sent.
  secret.wipe();

  BleRequest request =
      encode_auth_response_request(RequestType::AuthResponse, connection.next_seq(), body);
  try {
    // The reply body is dropped: call throws on a non-zero code, so returning is the confirmation.
    connection.call(request);
  } catch (const BleProtocolError&) {
    std::throw_with_nested(Error("Claimed-device authentication failed"));
  }
  out << "Claimed-device authentication succeeded.\n";
}

}  // namespace vorn::ble
