/*
 * Signs a user in through the browser and stores the resulting tokens. run_browser_sso opens the
 * loopback listener first, because its port goes into both the page-token request and the redirect
 * URI, then waits on a future that the callback server's thread fulfils. The blob from the
 * callback is exchanged for the account token, and failures up to that point throw. A failed
 * profile-token exchange or user-info fetch is only logged. The keychain is tried first for
 * storage; if it refuses the account token, the auth config file is used instead.
 */
#include "auth/oauth.hpp"

#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "api/http.hpp"
#include "auth/account_api.hpp"
#include "auth/callback_server.hpp"
#include "auth/config_file.hpp"
#include "auth/keychain.hpp"
#include "auth/profile_cache.hpp"
#include "config/config_dir.hpp"
#include "platform/browser.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace vorn::auth {

namespace {

constexpr std::string_view kOAuthLog = "auth::oauth";
using Json = nlohmann::ordered_json;

// One form POST to the account Graph API with the app access token in the
// form (never a header). Throws OAuthError of `kind` for a failed request,
// status or reply; returns the parsed reply object.
Json post_app_form(const std::string& url, std::vector<std::pair<std::string, std::string>> fields,
                   OAuthError::Kind kind, std::initializer_list<const char*> required) {
  // The client is built in a lambda so that its HttpError can be translated while the variable is
  // still initialised directly. This failure is reported as Kind::Failed whatever `kind` the
  // caller passed, since no request was made yet.
  api::HttpClient client = [&] {
    try {
      return api::default_http_client();
    } catch (const api::HttpError& e) {
      throw OAuthError(OAuthError::Kind::Failed, e.what());
    }
  }();
  api::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = util::form_urlencode(fields);
  api::HttpResponse reply;
  try {
    reply = client.send(std::move(request));
  } catch (const api::HttpError& e) {
    throw OAuthError(kind, fmt::format("Request failed: {}", e.what()));
  }
  // Only 200 to 299 counts as success, so a redirect such as 302 that reaches this point is an
  // error too. The message carries an excerpt of the body, not the whole reply.
  if (reply.status < 200 || reply.status > 299) {
    throw OAuthError(kind, fmt::format("HTTP {}: {}", api::status_text(reply.status),
                                       util::body_excerpt(reply.body)));
  }
  // The JsonErrors thrown inside this block are caught just below, so bad syntax, a non-object and
  // a missing field share one prefix: "Failed to parse response: missing field `access_token`".
  try {
    Json root = util::parse_json_strict(reply.body);
    if (!root.is_object()) {
      throw util::JsonError(fmt::format("invalid type: {}, expected a map",
                                        util::describe_json_value(root)));
    }
    // Only presence is checked here; a null or a number passes. Types are left to the caller, for
    // instance through text_member.
    for (const char* key : required) {
      auto it = root.find(key);
      if (it == root.end()) throw util::JsonError(fmt::format("missing field `{}`", key));
    }
    return root;
  } catch (const util::JsonError& e) {
    throw OAuthError(kind, fmt::format("Failed to parse response: {}", e.what()));
  }
}

// `key` must be one that post_app_form was told to require: at() throws nlohmann's own exception
// for a missing key, which the OAuthError handlers would not catch.
std::string text_member(const Json& o, const char* key, OAuthError::Kind kind) {
  const Json& v = o.at(key);
  if (!v.is_string()) {
    throw OAuthError(kind, fmt::format("Failed to parse response: invalid type: {}, expected a "
                                       "string for `{}`",
                                       util::describe_json_value(v), key));
  }
  return v.get<std::string>();
}

}  // namespace

std::string sign_in_url(const std::string& etoken, std::uint16_t port) {
  // The redirect is a URL inside a query value, so it is percent-encoded below; its own ':' and
  // '/' must not be read as part of the outer address.
  const std::string redirect = fmt::format("http://{}:{}{}", kCallbackHost, port, kCallbackPath);
  return fmt::format("{}/?native_app_id={}&native_sso_etoken={}&redirect_uri={}",
                     api::auth_base_url(), api::qdx_app_id(), util::percent_encode(etoken),
                     util::percent_encode(redirect));
}

// Json is an ordered_json, so the keys are written in the order they are assigned here. The
// timeout comes from the constant kCallbackWait, 300 seconds.
std::string bridge_line(const std::string& auth_url, std::uint16_t port) {
  Json j = Json::object();
  j["auth_url"] = auth_url;
  j["callback_base"] = fmt::format("http://{}:{}", kCallbackHost, port);
  j["callback_path"] = std::string(kCallbackPath);
  j["timeout_secs"] = std::chrono::duration_cast<std::chrono::seconds>(kCallbackWait).count();
  return util::json_text(j);
}

std::string sign_in_banner() {
  std::string rule;
  // The rule is built by appending because "─" takes three bytes in UTF-8, which std::string's
  // count-and-char constructor cannot repeat.
  for (int i = 0; i < 56; ++i) rule += "─";
  // Padding is counted in bytes, so `inside` must be ASCII and at most 56 long; anything longer
  // would wrap the unsigned subtraction. The "Opening" row has 40 characters and gets 16 spaces.
  auto row = [](std::string_view inside) {
    return fmt::format("│{}{}│\n", inside, std::string(56 - inside.size(), ' '));
  };
  return "┌" + rule + "┐\n" + row("                    AUTHENTICATION") + "├" + rule + "┤\n" +
         row("") + row("   Opening Vexa login in your browser...") + row("") +
         row("   Complete the login and return to this terminal.") + row("") + "└" + rule +
         "┘\n";
}

bool deeplink_is_safe(std::string_view url) {
  for (unsigned char c : url) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$'*+,-./:;=?@[]_~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void launch_post_success_deeplink(const std::string& url) {
  log::debug(kOAuthLog, "Invoking post-success deeplink: {}", url);
  // A refused link is logged and dropped without an exception, because by now the sign-in has
  // succeeded and only the switch back to the host is lost.
  if (!deeplink_is_safe(url)) {
    log::warn(kOAuthLog,
              "Refusing to spawn post-success deeplink: URL contains characters unsafe for "
              "cmd.exe shell ({}). Host will need to switch back manually.",
              url);
    return;
  }
  try {
    platform::open_url(url);
    log::info(kOAuthLog, "Post-success deeplink spawned: {}", url);
  } catch (const std::exception& e) {
    log::warn(kOAuthLog,
              "Failed to spawn post-success deeplink ({}): {} — host will need to switch back "
              "manually",
              url, e.what());
  }
}

namespace {

// Nothing when the keychain took the token, else why it did not.
std::optional<std::string> keep_in_keychain(TokenKind kind, const std::function<void()>& store) {
  // Only KeychainError counts as a refusal; another exception from store() passes through. The
  // returned text can end up in the login result's not_saved_reason.
  try {
    store();
    log::info(kOAuthLog, "{} token stored in keychain", token_kind_text(kind));
    return std::nullopt;
  } catch (const KeychainError& e) {
    log::warn(kOAuthLog, "Failed to store {} token in keychain: {}", token_kind_text(kind),
              e.what());
    return std::string(e.what());
  }
}

// Token files are read before the keychain, so a token an earlier sign-in
// left in one would go on answering for the account just signed in: one that
// cannot be taken out fails the sign-in.
void clear_file_tokens() {
  // The auth file is handled before the config file, and a failure on the first leaves the second
  // untouched.
  for (auto path_of : {&config::auth_file_path, &config::config_file_path}) {
    std::filesystem::path path;
    try {
      path = path_of();
    } catch (const config::ConfigDirError&) {
      // Returns instead of continuing: when the config directory cannot be determined, the second
      // path is not tried either.
      return;
    }
    try {
      if (strip_token_members(path, TokenCleanup::SignIn)) {
        log::info(kOAuthLog, "Removed the tokens of an earlier sign-in from {}", path.string());
      }
    } catch (const platform::FsError&) {
      // The FsError stays nested inside, so the cause can still be unwrapped. What is thrown is an
      // Error and not an OAuthError, so a handler for OAuthError alone does not see it.
      std::throw_with_nested(Error(fmt::format(
          "The new token is in the keychain, but the token of an earlier sign-in could not be "
          "removed from {}, and vorn would go on using it",
          path.string())));
    }
  }
}

}  // namespace

bool OAuthFlow::store_token_in_keychain(const api::Token& token, TokenKind kind) {
  return !keep_in_keychain(kind, [&] { Keychain::store_token(kind, token); });
}

OAuthLoginResult OAuthFlow::run_browser_sso(Streams& io) const {
  log::info(kOAuthLog, "Starting OAuth browser SSO flow...");
  platform::LoopbackListener listener = open_callback_listener(callback_port);
  // The port is read back from the listener, not taken from callback_port, so the request and the
  // redirect name the port that is really open.
  const std::uint16_t port = listener.port();

  const std::string tokens_url = api::qdx_graph_api_base() + "/webview_tokens_query";
  log::debug(kOAuthLog, "Requesting webview tokens from {} with port {}", tokens_url, port);
  Json tokens = post_app_form(tokens_url,
                              {{"access_token", api::qdx_app_access_token()},
                               {"port", std::to_string(port)}},
                              OAuthError::Kind::DeviceCodeFailed,
                              {"native_sso_etoken", "native_sso_token"});
  const auto kind = OAuthError::Kind::DeviceCodeFailed;
  // The two values part ways here: the etoken goes into the browser's URL, while the request token
  // stays in this process until it is sent along with the blob to be decrypted.
  const std::string etoken = text_member(tokens, "native_sso_etoken", kind);
  const std::string request_token = text_member(tokens, "native_sso_token", kind);
  log::debug(kOAuthLog, "Received webview tokens, etoken length: {}", etoken.size());

  const std::string url = sign_in_url(etoken, port);
  std::promise<CallbackOutcome> promise;
  // The future must be taken before the promise is moved into the server thread.
  std::future<CallbackOutcome> future = promise.get_future();
  // The server thread is asked to stop when this function returns; after a
  // time-out nothing waits for it beyond that.
  std::jthread server(
      [l = std::move(listener), p = std::move(promise)](std::stop_token stop) mutable {
        // The lambda is mutable so that it can move the listener and the promise out of its
        // captures. The server starts before the user sees the URL, so a quick redirect finds it
        // running.
        run_callback_server(std::move(l), std::move(p), stop);
      });

  // In bridge mode this one line is all that goes to io.out, so the host can parse it; opening the
  // page is left to the host.
  if (bridge_mode) {
    io.out(bridge_line(url, port) + "\n");
  } else {
    io.out("\n" + sign_in_banner() + "\n");
    // Only an opener that said so opened the page; otherwise the URL is the
    // user's to open.
    try {
      if (platform::open_url_and_wait(url, platform::kOpenerWait) ==
          platform::OpenerAnswer::Opened) {
        io.out("Browser opened. Complete the login in your browser.\n");
      } else {
        io.out(platform::unanswered_browser_text(url));
      }
    } catch (const std::exception& e) {
      // Failing to open the browser does not end the sign-in, since the user can still open the
      // printed URL; control goes on to the wait below.
      log::warn(kOAuthLog, "Failed to open browser automatically: {}", e.what());
      io.out(
          fmt::format("Could not open browser automatically.\nPlease open this URL manually:\n"
                      "  {}\n",
                      url));
    }
    io.out("\nWaiting for authentication callback (timeout: 5 minutes)...\n");
  }

  // The wait also ends early when the server thread drops its promise without a value; get() then
  // throws a future_error, which is reported as a time-out as well.
  if (future.wait_for(callback_wait) != std::future_status::ready) {
    throw OAuthError(OAuthError::Kind::Timeout);
  }
  CallbackOutcome outcome;
  try {
    outcome = future.get();
  } catch (const std::future_error&) {
    throw OAuthError(OAuthError::Kind::Timeout);
  }
  // The server passes its failures through the same variant as its result, so they are thrown
  // here, on the caller's thread.
  if (auto* error = std::get_if<OAuthError>(&outcome)) throw *error;
  const SsoCallback callback = std::get<SsoCallback>(std::move(outcome));

  log::info(kOAuthLog, "Received callback, decrypting blob...");
  // Lengths only are logged, to keep the callback's values out of the log.
  log::debug(kOAuthLog, "Hashed token length: {}, blob length: {}", callback.hashed_token.size(),
             callback.encrypted_blob.size());
  const std::string decrypt_url = api::qdx_graph_api_base() + "/webview_blobs_decrypt";
  log::debug(kOAuthLog, "Decrypting webview blob at {}", decrypt_url);
  const auto exchange = OAuthError::Kind::TokenExchangeFailed;
  Json decrypted = post_app_form(decrypt_url,
                                 {{"access_token", api::qdx_app_access_token()},
                                  {"blob", callback.encrypted_blob},
                                  {"request_token", request_token}},
                                 exchange, {"access_token", "qdx_account_id"});
  std::optional<api::Token> answered;
  // found() gives nothing for an empty or blank token and throws TokenRefused for one with bytes
  // outside printable ASCII. Both become TokenExchangeFailed, so callers meet one error type.
  try {
    answered = api::Token::found(text_member(decrypted, "access_token", exchange),
                                 "in the sign-in service's answer");
  } catch (const api::TokenRefused& e) {
    throw OAuthError(exchange, e.what());
  }
  // An empty token signs nobody in: kept, it would read as "Token saved" now
  // and as "Not authenticated" at the next command.
  if (!answered) {
    throw OAuthError(exchange, "The sign-in service's answer holds an empty token");
  }
  api::Token account_token = std::move(*answered);
  // The id is only checked, not kept; a string such as "123" fails. The check comes before any
  // storing, so a malformed answer leaves no token behind.
  if (!decrypted.at("qdx_account_id").is_number_integer()) {
    throw OAuthError(exchange, "Failed to parse response: invalid type: expected i64 for "
                               "`qdx_account_id`");
  }

  OAuthLoginResult result;
  result.account_token = account_token;
  // The refusal text is held until the profile token is known, because the fallback file is
  // written with both tokens at once.
  const auto keychain_refusal = keep_in_keychain(
      TokenKind::Account, [&] { Keychain::store_token(TokenKind::Account, account_token); });
  std::optional<api::Token> profile_token;
  // ProfileTokenRefused derives from OAuthError, so its handler must come first; after the base
  // handler it would never run, and the refusal would be logged at DEBUG instead of as a warning.
  try {
    profile_token = request_profile_token(account_token).access_token;
    log::info(kOAuthLog, "Exchanged account token for profile-scoped token");
  } catch (const ProfileTokenRefused& e) {
    // Unlike an account without a profile, this is the service's fault, and
    // signing in again (which `auth profile-token` advises) meets it again.
    log::warn(kOAuthLog, "Failed to exchange for profile token, using account token: {}", e.what());
  } catch (const OAuthError& e) {
    log::debug(kOAuthLog, "Failed to exchange for profile token, using account token: {}",
               e.what());
  }
  // profile_token itself stays empty after a failed exchange, so the config file fallback below
  // can tell a real profile token from this substitute.
  result.token = profile_token.value_or(account_token);
  try {
    // The lookup uses the account token. If it fails, user_id, email and name stay unset and the
    // sign-in still counts.
    UserInfo info = fetch_user_info(account_token);
    log::info(kOAuthLog, "Fetched user info: id={}, email={}", info.id.value_or(""),
              info.email.value_or(""));
    result.user_id = info.id;
    result.email = info.email;
    result.name = info.name;
  } catch (const OAuthError& e) {
    log::debug(kOAuthLog, "Failed to fetch user info: {}", e.what());
  }
  (void)keep_in_keychain(TokenKind::Profile,
                         [&] { store_profile_token_in_keychain(result.token, account_token); });
  // The account token must never be kept nowhere while the result says it
  // was kept: when the keychain refused it, the file takes both tokens.
  if (!keychain_refusal) {
    // Runs only once the keychain holds the account token; clearing the files earlier could leave
    // the user with no stored token at all.
    clear_file_tokens();
  } else {
    log::info(kOAuthLog, "Keychain unavailable, falling back to auth config file");
    try {
      store_account_token_in_config(account_token, profile_token);
      log::info(kOAuthLog, "Token saved to auth config file as fallback");
    } catch (const OAuthError& e) {
      log::warn(kOAuthLog, "Failed to save token to auth config file: {}", e.what());
      // The login is still returned, since its tokens work for this run; the caller learns from
      // `persisted` that they were not kept. With VORN_NO_KEYRING set the reason begins "keychain:
      // Keychain not available on this platform; auth config file: ".
      result.persisted = false;
      result.not_saved_reason =
          fmt::format("keychain: {}; auth config file: {}", *keychain_refusal, e.text());
    }
  }

  // The deep link is followed only in bridge mode, and last, so the tokens have been stored, or
  // the failure recorded, before the host is brought back.
  if (!bridge_mode) {
    io.out("\n✓ Authentication successful!\n");
    if (result.name) io.out(fmt::format("  Welcome, {}!\n", *result.name));
  } else if (post_success_deeplink) {
    launch_post_success_deeplink(*post_success_deeplink);
  }
  return result;
}

}  // namespace vorn::auth
