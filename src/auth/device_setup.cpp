#include "auth/device_setup.hpp"

#include "util/error.hpp"
#include "util/log.hpp"

namespace vorn::auth {

std::optional<SetupAuthContext> load_setup_auth_context(bool required) {
  Error unavailable("Account credentials for headset setup are not available in this build yet");
  if (required) throw unavailable;
  log::debug("auth", "setup auth context unavailable: {}", unavailable.what());
  return std::nullopt;
}

}  // namespace vorn::auth
