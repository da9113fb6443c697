/*
 * Finds the account token by asking the sources in a fixed order of precedence, and gives each
 * source its display text. The first source that yields a token ends the search, so later ones are
 * not read. The token travels together with its source, which lets callers report where it came
 * from.
 */
#include "auth/token.hpp"

#include <fmt/format.h>

#include "auth/config_file.hpp"
#include "auth/keychain.hpp"
#include "platform/env.hpp"
#include "util/log.hpp"

namespace vorn::auth {

namespace {
constexpr std::string_view kTokenLog = "auth::token";
}

std::string token_source_text(TokenSource source) {
  switch (source) {
    case TokenSource::CliArgument:
      return "CLI argument";
    case TokenSource::EnvVar:
      return fmt::format("environment variable ({})", "VORN_TOKEN");
    case TokenSource::ConfigFile:
      return "auth/config file";
    case TokenSource::KeychainProfile:
      return "keychain (profile, cached)";
    case TokenSource::KeychainAccount:
      // Leaves the switch for the final return, so the function also returns a text for a value
      // outside the enumerators.
      break;
  }
  return "keychain (account)";
}

std::optional<api::Token> read_env_token() {
  auto value = platform::env_text("VORN_TOKEN");
  if (!value) return std::nullopt;
  return api::Token::found(std::move(*value), "from the environment variable VORN_TOKEN");
}

// Never yields KeychainProfile: the keychain is asked here for the account token only.
std::optional<ResolvedToken> TokenResolver::resolve() const {
  // A blank command-line token gives nullopt from found, just as a missing one does, and the
  // environment is asked next.
  if (auto token = cli_token ? api::Token::found(*cli_token, "given on the command line")
                             : std::nullopt) {
    log::debug(kTokenLog, "Account token resolved from CLI argument");
    return ResolvedToken{std::move(*token), TokenSource::CliArgument};
  }
  if (auto token = read_env_token()) {
    log::debug(kTokenLog, "Account token resolved from environment variable");
    return ResolvedToken{std::move(*token), TokenSource::EnvVar};
  }
  if (auto token = read_account_token_from_config_file()) {
    log::debug(kTokenLog, "Account token resolved from vorn auth/config file");
    return ResolvedToken{std::move(*token), TokenSource::ConfigFile};
  }
  if (auto token = Keychain::get_account_token()) {
    log::debug(kTokenLog, "Account token resolved from keychain");
    return ResolvedToken{std::move(*token), TokenSource::KeychainAccount};
  }
  log::debug(kTokenLog, "No account token found in any source");
  return std::nullopt;
}

}  // namespace vorn::auth
