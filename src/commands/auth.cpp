#include "commands/auth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "api/http.hpp"
#include "auth/config_file.hpp"
#include "auth/keychain.hpp"
#include "auth/oauth.hpp"
#include "auth/status.hpp"
#include "auth/token.hpp"
#include "commands/auth_output.hpp"
#include "consent/consent.hpp"
#include "config/config_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"

namespace vorn::commands {

namespace {

constexpr std::string_view kAuthLog = "auth";
using Json = nlohmann::json;

// No token is not an error of the command: the text alone, then status 1.
[[noreturn]] void exit_with_message(Streams& io, std::string_view text) {
  io.err(text);
  io.exit(1);
}

void status(Streams& io, bool quick, OutputFormat format) {
  auth::AuthStatus s = quick ? auth::check_auth_status() : auth::check_auth_status_with_user_info();
  if (format != OutputFormat::Json) {
    io.out(auth::auth_status_text(s));
    return;
  }
  Json j = {{"authenticated", s.authenticated},
            {"email", util::text_or_null(s.email)},
            {"name", util::text_or_null(s.name)},
            {"source", s.token_source ? Json(auth::token_source_text(*s.token_source)) : Json()},
            {"user_id", util::text_or_null(s.user_id)}};
  io.out(to_pretty_json(j) + "\n");
}

void token(Streams& io, OutputFormat format) {
  auto resolved = auth::TokenResolver{}.resolve();
  if (!resolved) {
    exit_with_message(io,
                      "No authentication token found.\nRun 'vorn auth login' to authenticate.\n");
  }
  if (format == OutputFormat::Json) {
    Json j = {{"source", auth::token_source_text(resolved->source)},
              {"token", resolved->token.text()}};
    io.out(to_pretty_json(j) + "\n");
  } else {
    // Printed as it is, for scripts: a token holds nothing a terminal obeys.
    io.out(resolved->token.text() + "\n");
  }
}

void profile_token(Streams& io, OutputFormat format) {
  auto keychain = auth::Keychain::get_token(auth::TokenKind::Profile);
  std::optional<api::Token> file;
  if (!keychain) file = auth::read_profile_token_from_config();
  auto chosen = auth_output::choose_profile_token(keychain, file);
  if (!chosen) {
    exit_with_message(
        io,
        "No profile token found in keychain or auth config file.\nThe profile token is the QDX "
        "profile-scoped token exchanged from the account token via `qmv_create_profile_token` "
        "under PELINOR_PLATFORM_APP_ID. It's normally populated by `vorn auth login`. If `vorn "
        "auth status` reports authenticated but this command finds nothing, the cached profile "
        "token may have been cleared (e.g. by `auth logout`). Re-run `vorn auth login` to "
        "refresh.\n");
  }
  io.out(auth_output::format_profile_token(chosen->first, chosen->second,
                                           format == OutputFormat::Json) +
         "\n");
}

// After a sign-in the user is asked once for the data-sharing choice, when
// none is recorded or the last one is a year old. A prompt that cannot read
// its answer, or a choice that cannot be saved, leaves the choice open for
// next time and fails the run: the sign-in stands, the choice was not made.
void offer_consent_prompt(Streams& io) {
  if (!consent::needs_consent_prompt()) return;
  std::string rule;
  for (int i = 0; i < 61; ++i) rule += "─";
  io.out("\n" + rule + "\n\n");
  try {
    io.out(consent::prompt_for_consent(io.in(), io.out_stream())
               ? "\nThank you for helping improve Vexa developer tools!\n"
               : "\nAdditional telemetry disabled. Essential data will still be collected.\n");
  } catch (const std::exception&) {
    std::throw_with_nested(
        Error("Signed in, but the data-sharing choice was not recorded: run `vorn "
              "telemetry consent` to make it"));
  }
}

void login(Streams& io, const cli::tree::AuthCommand::Login& args, OutputFormat) {
  if (!args.bridge_mode) {
    io.out(args.brevak ? "Logging in with Brevak account...\n"
                       : "Logging in with Vexa account...\n");
  }
  auth::OAuthFlow flow;
  flow.callback_port = auth::kDefaultCallbackPort;
  flow.brevak = args.brevak;
  flow.bridge_mode = args.bridge_mode;
  if (args.post_success_deeplink) flow.set_post_success_deeplink(*args.post_success_deeplink);
  auth::OAuthLoginResult result;
  try {
    result = flow.run_browser_sso(io);
  } catch (const auth::OAuthError& e) {
    auto unfinished = auth_output::unfinished_login(e);
    if (!unfinished) std::throw_with_nested(Error("OAuth login failed"));
    io.out(unfinished->text);
    if (unfinished->status != 0) io.exit(unfinished->status);
    return;
  }
  if (args.bridge_mode) {
    nlohmann::json j = {{"ok", true},
                        {"token_persisted", result.persisted},
                        {"user_email", util::text_or_null(result.email)},
                        {"user_id", util::text_or_null(result.user_id)},
                        {"user_name", util::text_or_null(result.name)}};
    io.out(util::json_text(j) + "\n");
    return;
  }
  if (!result.persisted) {
    // The token goes to the terminal only: the user asked to sign in and
    // has nowhere else to take it from.
    io.out(fmt::format(
        "\n⚠ Could not save token (system keychain unavailable).\n  To use vorn in this session, "
        "set the environment variable:\n\n    export VORN_TOKEN={}\n",
        util::shell_word(result.account_token.text())));
    std::string text = fmt::format("The token could not be saved: {}", result.not_saved_reason);
    try {
      if (auto earlier = auth::TokenResolver{}.resolve();
          earlier && earlier->token != result.account_token) {
        text += fmt::format(
            ". Without VORN_TOKEN, vorn goes on using the token of an earlier sign-in ({})",
            auth::token_source_text(earlier->source));
      }
    } catch (const std::exception& e) {
      log::debug(kAuthLog, "Could not look for the token of an earlier sign-in: {}", e.what());
    }
    throw Error(text);
  }
  io.out(
      "\n✓ Login successful!\n✓ Token saved\n\nYou can now use vorn commands that require "
      "authentication.\n");
  offer_consent_prompt(io);
}

// The account session ended at the service: true when it confirmed, false
// when there was no token. Throws the failure.
bool server_invalidate_session() {
  auto resolved = auth::TokenResolver{}.resolve();
  if (!resolved) return false;
  const std::string url = api::qdx_graph_api_base() + "/accounts_logout";
  api::HttpClient client = [] {
    try {
      return api::default_http_client();
    } catch (const api::HttpError&) {
      std::throw_with_nested(Error("Failed to build HTTP client for server logout"));
    }
  }();
  api::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "OAuth " + resolved->token.text()}};
  request.body = "";
  api::HttpResponse reply;
  try {
    reply = client.send(std::move(request));
  } catch (const api::HttpError&) {
    std::throw_with_nested(Error("Server logout request failed"));
  }
  if (reply.status < 200 || reply.status > 299) {
    throw Error(fmt::format("Server logout returned HTTP {}: {}", api::status_text(reply.status),
                            util::body_excerpt(reply.body)));
  }
  return true;
}

void logout(Streams& io, bool local_only, OutputFormat format) {
  auth_output::LogoutSummary s;
  if (!local_only) {
    try {
      s.server_invalidated = server_invalidate_session();
    } catch (const std::exception& e) {
      log::warn(kAuthLog, "Server-side logout failed: {}", e.what());
      s.warnings.push_back(fmt::format("server invalidation failed: {}", e.what()));
      s.server_invalidated = false;
    }
  }
  // A keychain that refuses the delete but still answers reads keeps the
  // token: the user stays signed in, as with a file that cannot be written.
  auto clear_keychain = [&](auth::TokenKind kind, const char* name) {
    try {
      return auth::Keychain::delete_token(kind);
    } catch (const auth::KeychainError& e) {
      s.warnings.push_back(fmt::format("keychain {} clear failed: {}", name, e.what()));
      bool left = true;  // a token refused as it is read is still stored
      try {
        left = auth::Keychain::get_token(kind).has_value();
      } catch (const api::TokenRefused&) {
      }
      if (left) {
        s.tokens_left.push_back(fmt::format("the {} token is still stored in the keychain", name));
      }
      return false;
    }
  };
  s.cleared_profile_token = clear_keychain(auth::TokenKind::Profile, "profile");
  try {
    // The record of whose profile token it was goes with the token.
    auth::Keychain::delete_profile_account_digest();
  } catch (const auth::KeychainError& e) {
    log::debug(kAuthLog, "Failed to clear the profile token's account record: {}", e.what());
  }
  s.cleared_account_token = clear_keychain(auth::TokenKind::Account, "account");
  const std::pair<std::filesystem::path (*)(), const char*> files[] = {
      {&config::auth_file_path, "auth config file"},
      {&config::config_file_path, "legacy config file"}};
  for (const auto& [path_of, label] : files) {
    std::filesystem::path path;
    try {
      path = path_of();
    } catch (const config::ConfigDirError&) {
      continue;
    }
    // A sign-in killed while writing leaves its temporary beside the file,
    // holding the tokens; it goes whether or not the file itself changes.
    platform::remove_stale_temporaries(path);
    // A file that could not be read or rewritten may still hold a token:
    // the user is then still signed in, which the summary must say.
    auto tokens_left = [&] {
      if (auto left = auth_output::tokens_left_text(auth::tokens_held(path), path)) {
        s.tokens_left.push_back(*left);
      }
    };
    try {
      if (auth::strip_token_members(path)) s.cleared_config_files.push_back(label);
    } catch (const auth::TokenFileUnreadable& e) {
      s.warnings.push_back(fmt::format("failed to read {}: {}", label, e.what()));
      tokens_left();
    } catch (const platform::FsError& e) {
      s.warnings.push_back(fmt::format("failed to write {}: {}", label, e.what()));
      tokens_left();
    }
  }
  io.out(format == OutputFormat::Json ? auth_output::logout_summary_json(s) + "\n"
                                      : auth_output::logout_summary_text(s));
  // Everything else was cleared; a token still stored means the user is
  // still signed in, which no summary may pass off as a logout.
  if (!s.tokens_left.empty()) {
    throw Error(fmt::format("Logout incomplete: {}", fmt::join(s.tokens_left, "; ")));
  }
}

}  // namespace

void run_auth_command(Streams& io, const cli::tree::AuthCommand& command, OutputFormat format) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::tree::AuthCommand::Status>) {
          status(io, c.quick, format);
        } else if constexpr (std::is_same_v<T, cli::tree::AuthCommand::Login>) {
          login(io, c, format);
        } else if constexpr (std::is_same_v<T, cli::tree::AuthCommand::Logout>) {
          logout(io, c.local_only, format);
        } else if constexpr (std::is_same_v<T, cli::tree::AuthCommand::Token>) {
          token(io, format);
        } else {
          profile_token(io, format);
        }
      },
      command.value);
}

}  // namespace vorn::commands
