// The account credentials that headset setup needs.
#pragma once

#include <string>

namespace vorn::auth {

struct SetupAuthContext {
  std::string headset_session_token;
  std::string profile_token;
  std::string profile_id;
  // Hexadecimal text of 32 bytes, as the account service gave it.
  std::string device_secret;
};

}  // namespace vorn::auth
