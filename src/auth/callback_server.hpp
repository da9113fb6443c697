// The sign-in's loopback callback: the port on 127.0.0.1 the redirect comes
// back to, and a server on it that reads each request with a single read,
// answers with a small page and hands the redirect's outcome to the waiting
// sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "auth/errors.hpp"
#include "platform/loopback.hpp"

namespace vorn::auth {

inline constexpr std::string_view kCallbackHost = "127.0.0.1";
inline constexpr std::string_view kCallbackPath = "/webvexa-login";
inline constexpr std::size_t kCallbackBufferSize = 8192;
// How long an accepted connection may stay silent before the server drops it
// and goes back to waiting for the browser.
inline constexpr std::chrono::seconds kCallbackIoLimit{5};

struct SsoCallback {
  std::string hashed_token;
  std::string encrypted_blob;
};

using CallbackOutcome = std::variant<SsoCallback, OAuthError>;

// The callback's listener, on the preferred port when it can be bound now,
// else on one the free-port chooser finds. The port is held from this choice
// until the server ends: the port told to the sign-in page is one no other
// sign-in can take meanwhile. Throws OAuthError ServerStartFailed "No
// available ports".
platform::LoopbackListener open_callback_listener(std::uint16_t preferred);

// The outcome of a request's bytes (the first read, decoded lossily), read
// from its query alone.
CallbackOutcome parse_callback_request(std::string_view request);
// Whether a request is the sign-in page's redirect: the callback path with
// either an error or both the token and the blob.
bool is_sign_in_callback(std::string_view request);

// The whole HTTP reply: 200 with the success page, 400 with the failure page.
std::string callback_reply(bool success);

// Serves one callback on `listener` and sets `outcome` exactly once, after
// the reply has been written; a stop request ends every wait of the server
// without setting it. The listener is closed when the server ends. Each connection has `io_limit` to send its request: one
// that closes, stays silent or fails is dropped, and one that is not the
// sign-in callback gets the failure page; either way the server keeps
// waiting.
void run_callback_server(platform::LoopbackListener listener, std::promise<CallbackOutcome> outcome,
                         std::stop_token stop,
                         std::chrono::milliseconds io_limit = kCallbackIoLimit);

}  // namespace vorn::auth
