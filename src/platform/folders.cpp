/*
 * Looks up per-user folders in the environment at each call; both XDG lookups share one helper,
 * which falls back to the home lookup and so, at last, to the user database.
 */
#include "platform/folders.hpp"

#include <unistd.h>

#include "platform/env.hpp"
#include "platform/owner.hpp"

namespace vorn::platform {

namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* below_home) {
  // The XDG rules ignore relative values.
  if (auto value = env_text(variable); value && !value->empty() && (*value)[0] == '/') {
    return std::filesystem::path(*value);
  }
  // An unset, empty or relative variable ends up here; without a home the result is nullopt.
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / below_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // The real user ID picks the account, not the effective one.
  const auto account = user_account(::getuid());
  if (!account || account->home.empty()) return std::nullopt;
  return std::filesystem::path(account->home);
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

}  // namespace vorn::platform
