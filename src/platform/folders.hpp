// The user's folders, in their Linux (XDG) form. Nothing is created here and
// nothing is cached: each call reads the environment again.
#pragma once

#include <filesystem>
#include <optional>

namespace vorn::platform {

// $HOME when set and not empty, else the home directory of the user database.
std::optional<std::filesystem::path> home_dir();

// Where per-user configuration of desktop programs lives ("roaming application
// data"): $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();

// Per-user data kept on this machine ("local application data"):
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace vorn::platform
