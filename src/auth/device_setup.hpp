// The account credentials that headset setup needs: a headset session token
// minted for the signed-in account, the profile token and id, and the
// owner's device secret, fetched anew on every call and never stored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/token.hpp"
#include "util/error.hpp"
#include "util/secret_text.hpp"

namespace vorn::auth {

// Its tokens and the device secret are secrets (util/secret_text.hpp).
struct SetupAuthContext {
  util::SecretText headset_session_token;
  util::SecretText profile_token;
  std::string profile_id;
  // Hexadecimal text of 32 bytes, as the account service gave it.
  util::SecretText device_secret;
};

inline constexpr const char* kSetupSessionAppId = "381726450912637";
inline constexpr const char* kGetSessionForAppMutation =
    "mutation VORNGetVexaSessionForApp($input: QMVAccountsGetSessionForAppData!) { "
    "qmv_accounts_get_session_for_app(data: $input) { access_token } }";
inline constexpr const char* kDeviceSecretQuery =
    "query VORNDeviceSecretQuery { viewer { user { device_secret } } }";

// A request that could not be sent, or whose reply body could not be read.
class RequestNotSent : public Error {
 public:
  using Error::Error;
};
class ReplyNotRead : public Error {
 public:
  using Error::Error;
};

struct FormReply {
  int status = 0;
  std::string reason;  // the status's reason phrase; empty when it has none
  std::string body;
};

struct ProfileTokenPair {
  api::Token access_token;
  std::string profile_id;
};

// What the credentials need of the account layer and its HTTP client.
struct SetupAuthServices {
  // The stored account token; none when no source holds one. Throws the
  // token error of an unreadable source.
  std::function<std::optional<api::Token>()> resolve_account_token;
  // POST of form fields (in order) with "Authorization: Bearer <token>".
  // Throws RequestNotSent or ReplyNotRead.
  std::function<FormReply(const std::string& url, const api::Token& token,
                          const std::vector<std::pair<std::string, std::string>>& form)>
      post_form;
  // A fresh profile token for the account token. Throws vorn::Error.
  std::function<ProfileTokenPair(const api::Token& account_token)> request_profile_token;
  std::string qdx_graph_api_base;
  std::string api_base_url;
};

// Throws vorn::Error with the texts of each step.
SetupAuthContext resolve_setup_auth_context(const SetupAuthServices& services);
// The session token is refused as the answer gives it when it holds other
// bytes than printable ASCII (api::TokenRefused).
api::Token mint_headset_session_token(const SetupAuthServices& services,
                                      const api::Token& account_token);
std::string fetch_device_secret(const SetupAuthServices& services,
                                const api::Token& profile_token);

// With `required` a failure is thrown; without it, it is logged at DEBUG and
// gives no context.
std::optional<SetupAuthContext> load_setup_auth_context(bool required,
                                                        const SetupAuthServices& services);
// The account layer's services: the stored token, the HTTP client and the
// endpoint table.
SetupAuthServices account_setup_auth_services();
std::optional<SetupAuthContext> load_setup_auth_context(bool required);

}  // namespace vorn::auth
