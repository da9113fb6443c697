/*
 * Turns results that the auth subcommands already hold into text, JSON and an exit status; nothing
 * here reads a token store or writes to a stream. The logout summary is one record with two
 * renderings: the JSON form copies its fields, while the text form also reads the warnings to say
 * why the server step did not succeed. In both, an empty tokens_left is what makes the logout a
 * success.
 */
#include "commands/auth_output.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/output.hpp"

namespace vorn::commands::auth_output {

namespace {
// A prefix test: rfind from position 0 can match nowhere but at the start. The text summary
// depends on these words, so a server warning that begins otherwise would be listed as a general
// one.
bool is_server_warning(const std::string& w) {
  return w.rfind("server invalidation", 0) == 0;
}
}  // namespace

std::optional<std::pair<std::string, api::Token>> choose_profile_token(
    const std::optional<api::Token>& keychain, const std::optional<api::Token>& file) {
  if (keychain) return std::pair<std::string, api::Token>{"Keychain(Profile)", *keychain};
  if (file) return std::pair<std::string, api::Token>{"auth/config file", *file};
  return std::nullopt;
}

std::optional<UnfinishedLogin> unfinished_login(const auth::OAuthError& error) {
  switch (error.kind()) {
    case auth::OAuthError::Kind::Denied:
      return UnfinishedLogin{
          "\nLogin cancelled.\n\nTo authenticate, you can set a token directly:\n"
          "  export VORN_TOKEN=<your_token>\n",
          0};
    case auth::OAuthError::Kind::Timeout:
      return UnfinishedLogin{
          "\nLogin timed out.\nPlease try again and complete the login within 5 minutes.\n", 1};
    default:
      return std::nullopt;
  }
}

std::string format_profile_token(const std::string& label, const api::Token& token, bool json) {
  // Printed as it is: scripts take it from here, and a token holds nothing a
  // terminal would obey.
  if (!json) return token.text();
  // nlohmann::json sorts its keys, so "source" is printed before "token" whatever the order here.
  nlohmann::json j = {{"token", token.text()}, {"source", label}};
  return to_pretty_json(j);
}

std::optional<std::string> tokens_left_text(
    const std::optional<std::vector<auth::TokenKind>>& kinds, const std::filesystem::path& file) {
  if (!kinds) return fmt::format("a token may still be stored in {}", file.string());
  if (kinds->empty()) return std::nullopt;
  std::vector<std::string> names;
  for (auto kind : *kinds) {
    // Any kind other than Account is called the profile token, so a new kind needs its own words
    // here.
    names.push_back(kind == auth::TokenKind::Account ? "the account token" : "the profile token");
  }
  return fmt::format("{} {} still stored in {}", fmt::join(names, " and "),
                     names.size() == 1 ? "is" : "are", file.string());
}

std::string logout_summary_json(const LogoutSummary& s) {
  nlohmann::json j = nlohmann::json::object();
  // Warnings or a failed server step leave "ok" true.
  j["ok"] = s.tokens_left.empty();
  j["server_invalidated"] =
      s.server_invalidated ? nlohmann::json(*s.server_invalidated) : nlohmann::json(nullptr);
  j["cleared_profile_token"] = s.cleared_profile_token;
  j["cleared_account_token"] = s.cleared_account_token;
  j["cleared_config_files"] = s.cleared_config_files;
  j["warnings"] = s.warnings;
  return to_pretty_json(j);
}

std::string logout_summary_text(const LogoutSummary& s) {
  std::string out;
  // An empty optional equals neither true nor false, so a logout with no server result prints no
  // server line.
  if (s.server_invalidated == true) {
    out += "✓ Server-side session invalidated\n";
  } else if (s.server_invalidated == false) {
    // False covers two cases, a failed request and no token to invalidate; the presence of a
    // server warning tells them apart.
    bool failed = std::any_of(s.warnings.begin(), s.warnings.end(), is_server_warning);
    out += failed ? "⚠ Server-side invalidation failed; continuing with local cleanup\n"
                  : "  No active token; skipped server invalidation\n";
  }
  out += s.cleared_profile_token ? "✓ Cleared profile token\n" : "  No profile token to clear\n";
  out += s.cleared_account_token ? "✓ Cleared account token\n" : "  No account token to clear\n";
  for (const auto& label : s.cleared_config_files) {
    out += fmt::format("✓ Cleared token from {}\n", label);
  }
  for (const auto& w : s.warnings) {
    // Server warnings are left out because the line above stands for them; the JSON form keeps
    // their full words.
    if (!is_server_warning(w)) out += fmt::format("⚠ {}\n", w);
  }
  if (s.tokens_left.empty()) out += "\nLogout complete.\n";
  return out;
}

}  // namespace vorn::commands::auth_output
