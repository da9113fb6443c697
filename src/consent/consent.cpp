/*
 * Keeps two records of the data-sharing choice in step with the user: a local one and one in the
 * account. The prompt path prints the notice, reads one line and records the answer for this tool
 * through machine_consent. The account path reads the profile token, posts a GraphQL mutation,
 * checks that the reply confirms the requested state, and only then applies the choice locally.
 * Failures surface mostly as ConsentError, often with the cause nested inside.
 */
#include "consent/consent.hpp"

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "api/http.hpp"
#include "auth/config_file.hpp"
#include "machine_consent/consent.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/streams.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace vorn::consent {

namespace {

constexpr std::string_view kConsentLog = "vorn_lib::consent";

// The field name and consent_state are looked up again in read_mutation_reply, and $input is
// filled from the "input" member that mutation_variables builds, so these change together.
constexpr std::string_view kMutationDoc =
    "mutation VornSetUserConsent($input: WPJSetNonEssentialDataConsentData!) "
    "{wpj_set_non_essential_data_consent(data: $input) {consent_state}}";

std::string tier(bool opted_in) {
  return opted_in ? "opt_in" : "essential_only";
}

// The service's words for the choice; read_mutation_reply compares its answer with them.
std::string_view state_word(bool opt_in) {
  return opt_in ? "CONSENTED" : "NOT_CONSENTED";
}

}  // namespace

const std::string_view kConsentTitle = "Share additional data with Vexa to improve developer tools?";

// Markdown, used both in the JSON report and in the terminal prompt, which prints the markup as it
// stands.
const std::string_view kConsentText =
    "Vexa collects essential data and uses it across Vexa products so that Vexa SDKs and "
    "developer tools work properly, and to help maintain safety, security and integrity. "
    "[Learn more about essential data](https://www.vexa.com/legal/developer-essential-data/)\n"
    "\n"
    "**Essential data can include:**\n"
    "- Data required to provide the services and for SDK operation\n"
    "- Data used to understand and improve the security of Vexa hardware and software\n"
    "- Data used for playtesting and debugging, including when a headset is used in "
    "\"developer mode\" to playtest applications in development\n"
    "\n"
    "**Additional data:**\n"
    "You can choose to share additional data about how you use Vexa SDKs and developer tools, "
    "which helps Vexa improve these products and personalise your experience. It can include "
    "details about your device or your app projects. "
    "[Learn more about additional data](https://www.vexa.com/legal/developer-additional-data/)\n"
    "\n"
    "Your choice applies across the Vexa developer tools and SDKs you use on this machine, and "
    "you can change it at any time in Settings.";

ConsentInfo consent_info() {
  const auto status = machine_consent::consent_status(std::nullopt);
  ConsentInfo info;
  info.status = tier(status.opted_in);
  info.machine_consent = tier(status.machine_opted_in);
  info.user_consent = tier(status.user_opted_in);
  info.is_locked = status.is_locked;
  // The same question as needs_consent_prompt asks, with the same argument.
  info.needs_consent = machine_consent::consent_prompt_needed(std::nullopt);
  info.can_change_settings = !status.is_locked;
  info.title = std::string(kConsentTitle);
  info.consent_text = std::string(kConsentText);
  return info;
}

std::string consent_info_json(const ConsentInfo& info) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the members by name
  // and put can_change_settings first.
  nlohmann::ordered_json j;
  j["status"] = info.status;
  j["machine_consent"] = info.machine_consent;
  j["user_consent"] = info.user_consent;
  j["is_locked"] = info.is_locked;
  j["needs_consent"] = info.needs_consent;
  j["can_change_settings"] = info.can_change_settings;
  j["title"] = info.title;
  j["consent_text"] = info.consent_text;
  return util::json_text(j, 2);
}

bool needs_consent_prompt() {
  return machine_consent::consent_prompt_needed(std::nullopt);
}

// Whatever is not recognised declines: " YES " gives true, while "yeah" and an empty line give
// false.
bool answer_is_yes(std::string_view line) {
  const std::string answer = unicode_lower(trim(line));
  return answer == "y" || answer == "yes";
}

bool prompt_for_consent(std::istream& in, std::ostream& out) {
  // Cleared so that an old error is not reported as the cause of a failed write; a stream that
  // fails without setting errno is reported as EIO.
  errno = 0;
  out << '\n' << kConsentTitle << "\n\n" << kConsentText << "\n\nDo you want to share additional data? [y/N]: ";
  // The flush shows the question before the read waits, and brings out a write error that
  // buffering would hide from the check below.
  out.flush();
  if (!out) {
    throw ConsentError(
        fmt::format("failed to write the consent prompt: {}", std::strerror(errno != 0 ? errno : EIO)));
  }
  std::string line;
  // A last line without a newline still counts: "y" followed by end of input succeeds here and
  // opts in.
  if (!std::getline(in, line)) {
    // An answer that could not be read is no choice: nothing is recorded.
    if (in.bad()) {
      throw ConsentError(fmt::format("failed to read the answer: {}", std::strerror(input_error(in))));
    }
    line.clear();  // end of input: no answer, which declines
  }
  if (!util::is_valid_utf8(line)) throw ConsentError("stream did not contain valid UTF-8");
  // A no is recorded too, as 0, and not merely skipped.
  const bool yes = answer_is_yes(line);
  // A choice that was not saved is not thanked for: the failure is the
  // caller's, as for `telemetry enable` and `disable`.
  machine_consent::record_consent(kToolId, yes ? 1 : 0, std::nullopt);
  return yes;
}

std::string mutation_variables(bool opt_in) {
  nlohmann::json input = {{"consent_source", "VORN"}, {"grant_consent", opt_in}};
  return util::json_text(nlohmann::json{{"input", std::move(input)}});
}

// Checks the transport and the HTTP status only; what the parsed reply says is left to
// read_mutation_reply.
nlohmann::json send_consent_mutation(const ConsentMutationCall& call) {
  api::HttpClientConfig config = api::standard_http_config();
  config.timeout_secs = 10;
  // Optional because the client is built inside the try block but used after it.
  std::optional<api::HttpClient> client;
  try {
    client.emplace(api::build_http_client(config));
  } catch (const std::exception&) {
    // what() gives just this text; the cause is nested and has to be unwrapped with
    // std::rethrow_if_nested.
    std::throw_with_nested(ConsentError("failed to build HTTP client"));
  }
  api::HttpRequest request;
  request.method = "POST";
  request.url = call.url;
  request.headers = {{"Authorization", "Bearer " + call.token.text()},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  // The body is a form, not JSON: the variables travel as JSON text inside one encoded field.
  request.body = util::form_urlencode({{"doc", std::string(kMutationDoc)}, {"variables", call.variables}});
  api::HttpResponse response;
  try {
    response = client->send(std::move(request));
  } catch (const std::exception&) {
    std::throw_with_nested(ConsentError("failed to send consent mutation"));
  }
  // Tested before the general status check, which would otherwise report an expired login as a
  // plain HTTP failure.
  if (response.status == 401 || response.status == 403) {
    throw ConsentError("authentication failed (run `vorn auth login` to refresh)");
  }
  if (response.status < 200 || response.status > 299) {
    throw ConsentError(fmt::format("consent mutation failed with HTTP {}: {}",
                                   api::status_text(response.status), util::body_excerpt(response.body)));
  }
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception&) {
    std::throw_with_nested(ConsentError("failed to parse response JSON"));
  }
}

bool read_mutation_reply(const nlohmann::json& reply, bool opt_in) {
  // A GraphQL failure can arrive with a success status, so the body is checked as well. Errors
  // beside non-null data do not stop here; the returned state then decides.
  if (reply.is_object() && reply.contains("errors") && reply.contains("data") &&
      reply["data"].is_null()) {
    std::string message = "unknown GraphQL error";
    const auto& errors = reply["errors"];
    if (errors.is_array() && !errors.empty() && errors[0].is_object() &&
        errors[0].contains("message") && errors[0]["message"].is_string()) {
      message = errors[0]["message"].get<std::string>();
    }
    throw ConsentError(fmt::format("consent mutation error: {}", message));
  }
  const auto pointer = nlohmann::json::json_pointer("/data/wpj_set_non_essential_data_consent/consent_state");
  // contains gives false for a reply of another shape, such as an array or null, so at is reached
  // only when the whole path exists.
  if (!reply.contains(pointer) || !reply.at(pointer).is_string()) {
    throw ConsentError("consent_state missing from mutation response");
  }
  const std::string state = reply.at(pointer).get<std::string>();
  // Separates a word this code does not know from a known state that contradicts the request:
  // asking for true and getting NOT_CONSENTED passes here and fails at the next check.
  if (state != "CONSENTED" && state != "NOT_CONSENTED") {
    throw ConsentError(fmt::format("unexpected consent_state from server: {}", state));
  }
  if (state != state_word(opt_in)) {
    throw ConsentError(fmt::format("consent state mismatch: requested {} but server returned {}",
                                   state_word(opt_in), state));
  }
  // Each failure above throws, so false is never returned and set_remote_consent can ignore the
  // result.
  return true;
}

bool set_remote_consent(bool opt_in) {
  std::optional<api::Token> token;
  try {
    token = auth::read_profile_token_from_config();
  } catch (const std::exception& e) {
    // An unreadable token is logged and then treated like an absent one: the caller gets false and
    // nothing is sent.
    log::warn(kConsentLog, "Failed to read profile token for consent error={}", e.what());
    return false;
  }
  if (!token) return false;
  ConsentMutationCall call{api::api_base_url() + "/graphql", *token, mutation_variables(opt_in)};
  // Must come before the local update: an exception from either call skips it, so a choice the
  // service did not confirm is not applied locally.
  read_mutation_reply(send_consent_mutation(call), opt_in);
  machine_consent::apply_remote_consent(std::nullopt, opt_in);
  return true;
}

}  // namespace vorn::consent
