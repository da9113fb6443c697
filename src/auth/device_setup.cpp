/*
 * Gathers the credentials for headset setup in a chain of requests: the stored account token mints
 * a session token and is exchanged for a profile token, which in turn fetches the device secret.
 * Both GraphQL requests share one path, `post` for sending and `read_graphql_text` for checking
 * the reply and taking out a single string. Everything outside is reached through a
 * `SetupAuthServices` value, which `account_setup_auth_services` fills with the real token store,
 * HTTP client and endpoints. A failure at any step ends the chain, so no partly filled context is
 * returned.
 */
#include "auth/device_setup.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "api/http.hpp"
#include "auth/account_api.hpp"
#include "auth/token.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/secret_text.hpp"

namespace vorn::auth {

namespace {

constexpr std::string_view kDeviceSetupLog = "auth";

// The wording for each point where one request can fail, so that both requests share the same
// code. `status` and `errors` are run-time format strings: the compiler does not check their
// placeholders, and one too many throws only when that failure is reported.
struct ReplyTexts {
  const char* send;
  const char* read;
  const char* status;  // {} status, {} body
  const char* parse;
  const char* errors;  // {} messages
  const char* empty;
};

// The texts are matched to the fields by position alone; two swapped ones would still compile.
constexpr ReplyTexts kSessionTexts{
    "Failed to request Vexa app session token",
    "Failed to read Vexa app session token response",
    "QDX Graph API returned HTTP {} while minting headset session token: {}",
    "Failed to parse Vexa app session token response",
    "QDX Graph API failed to mint headset session token: {}",
    "QDX Graph API returned an empty headset session token"};

constexpr ReplyTexts kSecretTexts{"Failed to request device secret",
                                  "Failed to read device secret response",
                                  "BK Graph returned HTTP {} while fetching device secret: {}",
                                  "Failed to parse device secret response",
                                  "BK Graph failed to fetch device secret: {}",
                                  "BK Graph returned an empty device secret"};

// The text at `path` under `data` of a GraphQL reply, read as the reply
// records say: a member of the wrong type makes the reply unreadable, a
// missing or null one means no value; errors are looked at before the value.
std::string read_graphql_text(const FormReply& reply, const ReplyTexts& texts,
                              const std::vector<const char*>& path) {
  // The status is judged before the body is parsed, so an error page that is not JSON is reported
  // with its HTTP status rather than as a parse failure. A 404 with a reason reads "404 Not
  // Found"; without one, "404 <unknown status code>".
  if (reply.status < 200 || reply.status > 299) {
    std::string status = fmt::format("{} {}", reply.status,
                                     reply.reason.empty() ? "<unknown status code>" : reply.reason);
    throw Error(fmt::format(fmt::runtime(texts.status), status, util::body_excerpt(reply.body)));
  }
  // Both outlive the `try` below, so that server messages and an empty value are raised after it
  // and are not wrapped as parse failures.
  std::vector<std::string> messages;
  std::optional<std::string> value;
  try {
    nlohmann::ordered_json doc = util::parse_json_strict(reply.body);
    if (!doc.is_object()) throw Error("expected an object");
    auto errors = doc.find("errors");
    if (errors != doc.end()) {
      // A null `errors` is refused here, while an empty list passes and counts as no error.
      if (!errors->is_array()) throw Error("`errors` is not a list");
      for (const auto& entry : *errors) {
        auto message = entry.is_object() ? entry.find("message") : entry.end();
        if (!entry.is_object() || message == entry.end() || !message->is_string()) {
          throw Error("an error entry without `message`");
        }
        messages.push_back(message->get<std::string>());
      }
    }
    const nlohmann::ordered_json* node = &doc;
    // For data, viewer, user, device_secret the first three must be objects and the fourth a
    // string. A reply of {"data":{"viewer":null}} stops at the second step with `value` unset and
    // ends in the `empty` text; a number for viewer ends in the `parse` text.
    for (std::size_t i = 0; i < path.size(); ++i) {
      auto it = node->find(path[i]);
      if (it == node->end() || it->is_null()) break;
      bool last = i + 1 == path.size();
      if (last ? !it->is_string() : !it->is_object()) {
        throw Error(fmt::format("`{}` is not {}", path[i], last ? "a string" : "an object"));
      }
      // Copied out, since `doc` and the nodes in it end with the `try` block.
      if (last) value = it->get<std::string>();
      node = &*it;
    }
  } catch (const std::exception&) {
    // The short reasons thrown above stay attached as the nested cause under the request's own
    // text.
    std::throw_with_nested(Error(texts.parse));
  }
  // Server messages win even when the reply also carries a value; "a" and "b" are reported as "a;
  // b".
  if (!messages.empty()) {
    std::string joined;
    for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
    throw Error(fmt::format(fmt::runtime(texts.errors), joined));
  }
  if (!value || value->empty()) throw Error(texts.empty);
  return *value;
}

// Puts the request's own text over the two transport failures and keeps the cause nested. Other
// exceptions, such as a client that could not be built, pass through unchanged.
FormReply post(const SetupAuthServices& services, const ReplyTexts& texts, const std::string& url,
               const api::Token& token,
               const std::vector<std::pair<std::string, std::string>>& form) {
  try {
    return services.post_form(url, token, form);
  } catch (const RequestNotSent&) {
    std::throw_with_nested(Error(texts.send));
  } catch (const ReplyNotRead&) {
    std::throw_with_nested(Error(texts.read));
  }
}

}  // namespace

api::Token mint_headset_session_token(const SetupAuthServices& services,
                                      const api::Token& account_token) {
  std::string url = services.qdx_graph_api_base + "/graphql";
  nlohmann::ordered_json input;
  input["app_id"] = kSetupSessionAppId;
  input["client_mutation_id"] = "-1";
  input["create_new_session"] = true;
  nlohmann::ordered_json variables;
  variables["input"] = input;
  log::debug(kDeviceSetupLog, "Minting Vexa VR app session token at {}", url);
  // The variables travel as JSON text inside a form field; their `input` member supplies the
  // `$input` that the mutation declares.
  FormReply reply =
      post(services, kSessionTexts, url, account_token,
           {{"doc", kGetSessionForAppMutation}, {"variables", util::json_text(variables)}});
  // The path follows the field names of the mutation text, so the two must change together.
  return api::Token::checked(
      read_graphql_text(reply, kSessionTexts,
                        {"data", "qmv_accounts_get_session_for_app", "access_token"}),
      "in the headset session answer");
}

// Needs the profile token, not the account token. The secret is returned as a plain string, its
// hexadecimal form unchecked; the caller wraps it.
std::string fetch_device_secret(const SetupAuthServices& services,
                                const api::Token& profile_token) {
  std::string url = services.api_base_url + "/graphql";
  log::debug(kDeviceSetupLog, "Fetching device secret from {}", url);
  FormReply reply = post(services, kSecretTexts, url, profile_token, {{"q", kDeviceSecretQuery}});
  return read_graphql_text(reply, kSecretTexts, {"data", "viewer", "user", "device_secret"});
}

SetupAuthContext resolve_setup_auth_context(const SetupAuthServices& services) {
  std::optional<api::Token> account_token = services.resolve_account_token();
  if (!account_token) {
    throw Error(
        "No authentication token found.\n"
        "Run `vorn auth login` before configuring a claimed headset.");
  }
  SetupAuthContext context;
  std::string session_token = mint_headset_session_token(services, *account_token).take();
  context.headset_session_token = util::SecretText::taken_from(session_token);
  ProfileTokenPair profile;
  try {
    profile = services.request_profile_token(*account_token);
  } catch (const std::exception&) {
    std::throw_with_nested(Error("Failed to exchange account token for Pelinor profile token"));
  }
  // Must come before the `take` below, which moves the text out of the token this request sends.
  std::string device_secret = fetch_device_secret(services, profile.access_token);
  std::string profile_token = std::move(profile.access_token).take();
  context.profile_token = util::SecretText::taken_from(profile_token);
  context.profile_id = profile.profile_id;
  context.device_secret = util::SecretText::taken_from(device_secret);
  return context;
}

std::optional<SetupAuthContext> load_setup_auth_context(bool required,
                                                        const SetupAuthServices& services) {
  try {
    return resolve_setup_auth_context(services);
  } catch (const std::exception& e) {
    // A bare `throw` keeps the exception's type and its nested causes, which `throw e` would cut
    // down to std::exception.
    if (required) throw;
    std::string chain;
    for (const auto& m : error_chain(e)) chain += (chain.empty() ? "" : ": ") + m;
    log::debug(kDeviceSetupLog, "setup auth context unavailable: {}", chain);
    return std::nullopt;
  }
}

// The two base URLs are read once, here, while the token and the HTTP client are obtained anew at
// each call of their functions.
SetupAuthServices account_setup_auth_services() {
  SetupAuthServices s;
  s.resolve_account_token = []() -> std::optional<api::Token> {
    auto resolved = TokenResolver{}.resolve();
    if (!resolved) return std::nullopt;
    return std::move(resolved->token);
  };
  s.post_form = [](const std::string& url, const api::Token& token,
                   const std::vector<std::pair<std::string, std::string>>& form) {
    std::optional<api::HttpClient> client;
    try {
      client = api::default_http_client();
    } catch (const api::HttpError&) {
      std::throw_with_nested(Error("Failed to build HTTP client"));
    }
    api::HttpResponse reply;
    try {
      reply = client->send(form_post(url, token, form));
    } catch (const api::HttpError& e) {
      throw RequestNotSent(e.what());
    }
    auto reason = api::reason_phrase(reply.status);
    return FormReply{static_cast<int>(reply.status), reason ? std::string(*reason) : "",
                     std::move(reply.body)};
  };
  s.request_profile_token = [](const api::Token& account_token) {
    api::ProfileToken t = request_profile_token(account_token);
    return ProfileTokenPair{std::move(t.access_token), std::move(t.profile_id)};
  };
  s.qdx_graph_api_base = api::qdx_graph_api_base();
  s.api_base_url = api::api_base_url();
  return s;
}

std::optional<SetupAuthContext> load_setup_auth_context(bool required) {
  return load_setup_auth_context(required, account_setup_auth_services());
}

}  // namespace vorn::auth
