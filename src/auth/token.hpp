// Where the account token comes from: an explicit token, VORN_TOKEN, the
// token files (auth.json, then the legacy config.json), then the keychain.
// Resolution only reads; it never stores or exchanges a token. Each token is
// checked as it is read (api::Token): one that holds other bytes than
// printable ASCII is refused, naming its source, rather than passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/token.hpp"
#include "auth/errors.hpp"

namespace vorn::auth {

enum class TokenSource { CliArgument, EnvVar, ConfigFile, KeychainProfile, KeychainAccount };

// "CLI argument", "environment variable (VORN_TOKEN)", "auth/config file",
// "keychain (profile, cached)", "keychain (account)".
std::string token_source_text(TokenSource source);

struct ResolvedToken {
  api::Token token;
  TokenSource source;
};

// VORN_TOKEN when set, valid UTF-8 and not empty or spaces only
// (api::Token::found). Throws api::TokenRefused.
std::optional<api::Token> read_env_token();

struct TokenResolver {
  std::optional<std::string> cli_token;

  // nullopt when no source holds a token; a source whose text is empty or
  // spaces only holds none, and the next is asked. Throws TokenError when a
  // token file exists but cannot be read or parsed (the keychain is then not
  // asked), api::TokenRefused for the first token found that holds other
  // bytes.
  std::optional<ResolvedToken> resolve() const;
};

}  // namespace vorn::auth
