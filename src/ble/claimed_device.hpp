// The proof that this client acts for the account that owns a claimed
// headset: an HMAC-SHA256 of the headset's challenge keyed with the account's
// device secret, sent over the sealed session.
#pragma once

#include <ostream>
#include <string_view>

#include "auth/device_setup.hpp"
#include "ble/connection.hpp"
#include "ble/secure_channel.hpp"

namespace vorn::ble {

// Does nothing when the headset did not ask. On success prints
// "Claimed-device authentication succeeded." to `out`. Throws vorn::Error.
void authenticate_claimed_device(BleConnection& connection, const HandshakeResult& handshake,
                                 const auth::SetupAuthContext& context, std::ostream& out);

// The 32 secret bytes of the hexadecimal text (blanks at either end ignored).
SecretKey decode_device_secret(std::string_view text);

}  // namespace vorn::ble
