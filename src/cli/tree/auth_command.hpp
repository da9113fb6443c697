// The hidden `auth` family: status, login, logout, token and profile-token,
// and the value the auth handler consumes.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace auth_args {

struct Status {
  bool quick = false;
};
struct Login {
  bool brevak = false;
  bool bridge_mode = false;
  std::optional<std::string> post_success_deeplink;
};
struct Logout {
  bool local_only = false;
};
struct Token {};
struct ProfileToken {};

}  // namespace auth_args

struct AuthCommand {
  using Status = auth_args::Status;
  using Login = auth_args::Login;
  using Logout = auth_args::Logout;
  using Token = auth_args::Token;
  using ProfileToken = auth_args::ProfileToken;

  std::variant<Status, Login, Logout, Token, ProfileToken> value;

  // Throws the parser's usage errors.
  static AuthCommand from_matches(ArgMatches& matches);
};

struct AuthArgs {
  AuthCommand command;

  static Command add_arguments(Command auth);
  static AuthArgs from_matches(ArgMatches& matches) { return {AuthCommand::from_matches(matches)}; }
};

}  // namespace vorn::cli::tree
