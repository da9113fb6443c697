#include "auth/callback_server.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/free_port.hpp"
#include "platform/fs.hpp"
#include "platform/loopback.hpp"
#include "util/log.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace vorn::auth {

namespace {

constexpr std::string_view kCallbackServerLog = "auth::oauth";

// "%XX" becomes the byte; everything else ("+" included) stays. Bytes that
// are not UTF-8 give the empty text.
std::string decode_value(std::string_view raw) {
  std::string out = util::percent_decode(raw);
  return util::is_valid_utf8(out) ? out : std::string();
}

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

platform::LoopbackListener open_callback_listener(std::uint16_t preferred) {
  try {
    return platform::LoopbackListener(preferred);
  } catch (const std::system_error&) {
  }
  // A port the chooser found free may be taken before it is bound here.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto port = platform::pick_free_port();
    if (!port) break;
    try {
      return platform::LoopbackListener(*port);
    } catch (const std::system_error&) {
    }
  }
  throw OAuthError(OAuthError::Kind::ServerStartFailed, "No available ports");
}

namespace {

// The request line's target: its second word, words separated by runs of
// whitespace.
std::string_view request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r' && request.find('\n') != std::string_view::npos) {
    line.remove_suffix(1);
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !is_space(line[end])) ++end;
  return line.substr(i, end - i);
}

using Params = std::map<std::string, std::string, std::less<>>;

// The raw query parameters; a later value of a key replaces an earlier one.
Params query_params(std::string_view query) {
  Params params;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    params[key] = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

const std::string* param(const Params& params, std::string_view key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

}  // namespace

CallbackOutcome parse_callback_request(std::string_view request) {
  auto failed = [](const char* text) { return OAuthError(OAuthError::Kind::Failed, text); };
  std::string_view target = request_target(request);
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return failed("No query parameters in callback");
  const Params params = query_params(target.substr(mark + 1));
  if (const std::string* error = param(params, "error")) {
    if (*error == "access_denied") return OAuthError(OAuthError::Kind::Denied);
    const std::string* description = param(params, "error_description");
    return OAuthError(OAuthError::Kind::Failed,
                      fmt::format("{}: {}", *error, description ? *description : "Unknown error"));
  }
  const std::string* token = param(params, "token");
  if (!token) token = param(params, "hashed_token");
  if (!token) return failed("No token in callback");
  const std::string* blob = param(params, "blob");
  if (!blob) blob = param(params, "encrypted_blob");
  if (!blob) return failed("No blob in callback");
  return SsoCallback{decode_value(*token), decode_value(*blob)};
}

bool is_sign_in_callback(std::string_view request) {
  std::string_view target = request_target(request);
  auto mark = target.find('?');
  if (mark == std::string_view::npos || target.substr(0, mark) != kCallbackPath) return false;
  const Params params = query_params(target.substr(mark + 1));
  if (param(params, "error")) return true;
  return (param(params, "token") || param(params, "hashed_token")) &&
         (param(params, "blob") || param(params, "encrypted_blob"));
}

std::string callback_reply(bool success) {
  std::string body = fmt::format(
      "<!DOCTYPE html>\n<html>\n<head><title>vorn Login</title></head>\n"
      "<body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">\n{}\n{}\n"
      "</body>\n</html>",
      success ? "<h1>Authentication Successful</h1>" : "<h1>Authentication Failed</h1>",
      success ? "<p>You can close this window and return to the terminal.</p>"
              : "<p>An error occurred during authentication. Please try again.</p>");
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      success ? "200 OK" : "400 Bad Request", body.size(), body);
}

void run_callback_server(platform::LoopbackListener listener, std::promise<CallbackOutcome> outcome,
                         std::stop_token stop, std::chrono::milliseconds io_limit) {
  log::debug(kCallbackServerLog, "SSO callback server listening on port {}", listener.port());
  std::string buffer(kCallbackBufferSize, '\0');
  while (true) {
    std::optional<platform::FileHandle> conn;
    try {
      // The sign-in stops waiting after its time limit; its stop request
      // ends this thread's waits too.
      conn = listener.accept(io_limit, stop);
    } catch (const std::system_error& e) {
      outcome.set_value(
          OAuthError(OAuthError::Kind::ServerStartFailed, os_error_text(e.code().value())));
      return;
    }
    if (!conn) return;
    // A connection that closes or stays silent (browsers open speculative
    // ones), or fails, is dropped and the server goes back to accepting.
    auto n = platform::receive_some(conn->get(), buffer, io_limit, stop);
    if (stop.stop_requested()) return;
    if (!n || *n == 0) continue;
    log::debug(kCallbackServerLog, "Received SSO callback request");
    const std::string request = util::utf8_lossy(std::string_view(buffer.data(), *n));
    // Only the sign-in page's redirect ends the wait: any other request on
    // this port (another local program, a stray browser tab) gets the failure
    // page and the server goes on waiting for the real one.
    if (!is_sign_in_callback(request)) {
      log::debug(kCallbackServerLog, "Ignoring a request that is not the sign-in callback");
      platform::send_all(conn->get(), callback_reply(false));
      continue;
    }
    CallbackOutcome result = parse_callback_request(request);
    platform::send_all(conn->get(), callback_reply(std::holds_alternative<SsoCallback>(result)));
    outcome.set_value(std::move(result));
    return;
  }
}

}  // namespace vorn::auth
