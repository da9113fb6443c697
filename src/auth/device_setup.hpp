// The account credentials that headset setup needs.
#pragma once

#include <optional>
#include <string>

namespace vorn::auth {

struct SetupAuthContext {
  std::string headset_session_token;
  std::string profile_token;
  std::string profile_id;
  // Hexadecimal text of 32 bytes, as the account service gave it.
  std::string device_secret;
};

// The credentials of the signed-in account. With `required` a failure is
// thrown; without it, it is logged at DEBUG and gives no context. The account
// layer is not in this build yet, so there are never any credentials.
std::optional<SetupAuthContext> load_setup_auth_context(bool required);

}  // namespace vorn::auth
