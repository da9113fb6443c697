/*
 * Serves the editor extension's calls: run() picks the handler by the variant's alternative.
 * Session starts and ends are turned into one event name, recorded through telemetry and then
 * acknowledged as JSON on `io`'s out. Whatever is neither of these gets the sign-in status as
 * JSON.
 */
#include "commands/vscode.hpp"

#include <nlohmann/json.hpp>

#include "auth/status.hpp"
#include "auth/token.hpp"
#include "telemetry/telemetry.hpp"
#include "util/json.hpp"
#include "util/output.hpp"

namespace vorn::commands::vscode {

namespace {

void acknowledge(Streams& io, std::string_view event, std::string_view session_id) {
  nlohmann::json ack = {
      {"event", event}, {"session_id", session_id}, {"status", "ok"}};
  // The session id comes from the command line and may hold bytes that are not UTF-8, which JSON
  // text cannot carry; Replace is asked for so that such an id still gets its answer.
  io.out(util::json_text(ack, -1, util::InvalidUtf8::Replace) + "\n");
}

}  // namespace

// Kind "session_start", id "a1" and extension "1.2" alone give
// "vscode_session_start:session=a1,ext=1.2". An absent value drops its key, while a present but
// empty one keeps it, as in "ext=".
std::string session_event_name(std::string_view kind, std::string_view session_id,
                               const std::optional<std::string>& extension_version,
                               const std::optional<std::string>& vscode_version,
                               const std::optional<std::string>& reason) {
  std::string name = "vscode_" + std::string(kind) + ":session=" + std::string(session_id);
  if (extension_version) name += ",ext=" + *extension_version;
  if (vscode_version) name += ",vscode=" + *vscode_version;
  if (reason) name += ",reason=" + *reason;
  return name;
}

void session_event(std::string_view kind, std::string_view session_id,
                   const std::optional<std::string>& extension_version,
                   const std::optional<std::string>& vscode_version,
                   const std::optional<std::string>& /*machine_id*/,
                   const std::optional<std::string>& reason) {
  telemetry::record_lifecycle(
      session_event_name(kind, session_id, extension_version, vscode_version, reason));
}

void run(Streams& io, const cli::tree::VscodeCommand& command) {
  if (const auto* a = std::get_if<cli::tree::vscode::SessionStartArgs>(&command.value)) {
    session_event("session_start", a->session_id, a->extension_version, a->vscode_version,
                  a->machine_id, std::nullopt);
    // Sent after the recording, so an exception there means no "ok" is written.
    acknowledge(io, "session_start", a->session_id);
  } else if (const auto* e = std::get_if<cli::tree::vscode::SessionEndArgs>(&command.value)) {
    session_event("session_end", e->session_id, std::nullopt, std::nullopt, std::nullopt,
                  e->reason);
    acknowledge(io, "session_end", e->session_id);
  } else {
    // The closing else takes every remaining alternative, so a new one needs its own branch above
    // or it is answered with the status.
    const auth::AuthStatus status = auth::check_auth_status_with_user_info();
    // All five keys are present whatever the status; a missing token source becomes null, so the
    // reader need not test for the key.
    nlohmann::json answer = {
        {"authenticated", status.authenticated},
        {"email", util::text_or_null(status.email)},
        {"name", util::text_or_null(status.name)},
        {"source", status.token_source
                       ? nlohmann::json(std::string(auth::token_source_text(*status.token_source)))
                       : nlohmann::json(nullptr)},
        {"user_id", util::text_or_null(status.user_id)}};
    io.out(util::json_text(answer, 2) + "\n");
  }
}

}  // namespace vorn::commands::vscode
