/*
 * Builds the `auth` subcommands, with their long help texts held in constants, and reads the
 * matches into an AuthCommand variant. add_arguments belongs to AuthArgs while from_matches here
 * belongs to AuthCommand, and the two meet in the string ids of the arguments. Nothing in this
 * code logs in or touches a token; it only describes the command line and passes on what was
 * typed.
 */
#include "cli/tree/auth_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

constexpr const char* kTokenAbout =
    "Print current authentication token (account-scoped, from `TokenResolver::resolve()` chain "
    "— typically returns the QDX Vexa SSO account token from CLI/env/auth.json/keychain)";

constexpr const char* kProfileTokenAbout =
    "Print the QDX profile-scoped token (Pelinor profile token from `qmv_create_profile_token` "
    "exchange under `PELINOR_PLATFORM_APP_ID`)";

// Opens with the same sentence as the short text above, so a change to one belongs in the other as
// well.
constexpr const char* kProfileTokenLongAbout =
    "Print the QDX profile-scoped token (Pelinor profile token from `qmv_create_profile_token` "
    "exchange under `PELINOR_PLATFORM_APP_ID`).\n\n"
    "First-party hosts that call the legacy Brevak Graph API need this token: `auth token` "
    "returns the account token, which that Graph API rejects (error code 190, invalid OAuth "
    "access token), while it accepts the profile token (subject to per-app schema gating). The "
    "desktop developer hub and other first-party hosts use this getter to fill the access-token "
    "settings of their own Graph API relay queries.\n\n"
    "Resolution chain: keychain `profile_token` slot, then auth.json `profile_token` field. Exits "
    "non-zero with a diagnostic if no profile token is cached — callers can either fall back to "
    "the account token or trigger a fresh login.";

constexpr const char* kBridgeModeLongHelp =
    "Bridge mode for 1st-party hosts (hidden).\n\n"
    "When set, vorn does NOT open the browser itself. Instead it prints a JSON object with "
    "`auth_url` and `callback_base` (its callback server on 127.0.0.1 and the chosen port) to "
    "stdout and waits on its existing local callback server. The host (for example the desktop "
    "developer hub's main process, which catches its own sign-in deep link) opens the browser at "
    "`auth_url` and forwards the post-login redirect to `callback_base` + `/webvexa-login`. Once "
    "the callback arrives, vorn decrypts + persists + exits as usual.\n\n"
    "Hidden because there's no human user-facing reason to set it — the caller is always another "
    "tool that knows the bridge protocol.";

// Used twice: as it stands for the short help, and with a further sentence appended for the long
// help. It has no full stop at its end because the appended text begins with one.
constexpr const char* kDeeplinkHelp =
    "Open this URL via the OS protocol handler after successful login (hidden). Hosts in bridge "
    "mode pass a deep link of their own URL scheme here (for example the desktop developer "
    "hub's refresh link) so that the operating system brings the user back to the host window "
    "once vorn has persisted the token. The URL is opaque to vorn and nothing is appended to it; "
    "the host's deep-link handler should treat it as a session-refresh trigger and re-read the "
    "stored state from disk. Best-effort: a failure to start the OS open command is logged and "
    "does not fail the login";

constexpr const char* kLocalOnlyHelp =
    "Skip server-side session invalidation; only clear local credentials (keychain + auth.json). "
    "The default behavior is to also POST `/accounts_logout` to terminate the Vexa-side session "
    "so all session-scoped tokens (including BLE-NUX child-app tokens) are invalidated "
    "server-side. Use `--local-only` for back-compat with pre-server-invalidation behavior, or in "
    "offline/airgapped scenarios";

// Gives a flag its long name only. The flags of this family are made here, so none of them has a
// short form.
Arg flag_arg(const char* id, const char* long_name, const char* help) {
  return Arg::flag(id, std::nullopt, long_name, help);
}

}  // namespace

Command AuthArgs::add_arguments(Command auth) {
  // `auth` does nothing by itself, so a subcommand is demanded of the user.
  auth.needs_subcommand();
  auth.with_group(ArgGroup{"AuthArgs", {}, true, false});
  // The group lists its members by argument id, not by typed name, so an id changed in with_arg
  // must change in the group too.
  auth.with_subcommand(
      Command("status")
          .with_about("Check authentication status")
          .with_arg(flag_arg("quick", "quick", "Skip network request to fetch user info (faster)"))
          .with_group(ArgGroup{"Status", {"quick"}, true, false}));
  // Hidden arguments are left out of the help but still parsed. The rule that the deep link counts
  // only in bridge mode stands in the help text and is not enforced here: given without
  // --bridge-mode, the link still parses and reaches the Login value.
  auth.with_subcommand(
      Command("login")
          .with_about("Login to Vexa account (opens browser)")
          .with_arg(flag_arg("brevak", "brevak", "Use legacy Brevak login instead of Vexa"))
          .with_arg(flag_arg("bridge_mode", "bridge-mode", "Bridge mode for 1st-party hosts (hidden)")
                        .with_long_help(kBridgeModeLongHelp)
                        .with_hidden())
          .with_arg(Arg::option("post_success_deeplink", std::nullopt, "post-success-deeplink",
                                "POST_SUCCESS_DEEPLINK", kDeeplinkHelp)
                        .with_long_help(std::string(kDeeplinkHelp) +
                                        ".\n\nOnly honored when `--bridge-mode` is set; ignored "
                                        "otherwise.")
                        .with_hidden())
          .with_group(ArgGroup{"Login", {"brevak", "bridge_mode", "post_success_deeplink"}, true,
                               false}));
  auth.with_subcommand(Command("logout")
                           .with_about("Logout and clear stored credentials")
                           .with_arg(flag_arg("local_only", "local-only", kLocalOnlyHelp))
                           .with_group(ArgGroup{"Logout", {"local_only"}, true, false}));
  auth.with_subcommand(Command("token").with_about(kTokenAbout));
  // The short text serves the list of subcommands, the long one the detailed help of this
  // subcommand.
  auth.with_subcommand(Command("profile-token")
                           .with_about(kProfileTokenAbout)
                           .with_long_about(kProfileTokenLongAbout));
  return auth;
}

// Subcommand names are compared as typed, with a hyphen in "profile-token", while argument ids are
// written with underscores, as in "local_only". Until a branch assigns it, out.value holds the
// variant's first alternative, so a new subcommand needs its own branch before the final else.
AuthCommand AuthCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  AuthCommand out;
  if (name == "status") {
    out.value = Status{required_flag(m, "quick")};
  } else if (name == "login") {
    Login login;
    login.brevak = required_flag(m, "brevak");
    login.bridge_mode = required_flag(m, "bridge_mode");
    // Copied whatever bridge_mode says, so the code that uses Login has to test bridge_mode first.
    login.post_success_deeplink = optional_text(m, "post_success_deeplink");
    out.value = std::move(login);
  } else if (name == "logout") {
    out.value = Logout{required_flag(m, "local_only")};
  } else if (name == "token") {
    out.value = Token{};
  } else if (name == "profile-token") {
    out.value = ProfileToken{};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
