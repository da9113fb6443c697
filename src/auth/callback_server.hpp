// The sign-in's loopback callback: the port on 127.0.0.1 the redirect comes
// back to, and a one-shot server on it that reads the redirect with a single
// read, answers the browser with a small page and hands the outcome to the
// waiting sign-in.
#pragma once

#include <cstdint>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "auth/errors.hpp"

namespace vorn::auth {

inline constexpr std::string_view kCallbackHost = "127.0.0.1";
inline constexpr std::string_view kCallbackPath = "/webvexa-login";
inline constexpr std::size_t kCallbackBufferSize = 8192;

struct SsoCallback {
  std::string hashed_token;
  std::string encrypted_blob;
};

using CallbackOutcome = std::variant<SsoCallback, OAuthError>;

// The preferred port when it can be bound now, else one the free-port chooser
// finds. Throws OAuthError ServerStartFailed "No available ports".
std::uint16_t pick_callback_port(std::uint16_t preferred);

// The outcome of a request's bytes (the first read, decoded lossily).
CallbackOutcome parse_callback_request(std::string_view request);

// The whole HTTP reply: 200 with the success page, 400 with the failure page.
std::string callback_reply(bool success);

// Serves one callback on `port` and sets `outcome` exactly once, after the
// reply has been written; a stop request ends the wait for a connection
// without setting it. A connection that closes without sending anything is
// dropped and the server keeps waiting: browsers open such speculative
// connections.
void run_callback_server(std::uint16_t port, std::promise<CallbackOutcome> outcome,
                         std::stop_token stop);

}  // namespace vorn::auth
