// The desktop hub's settings file, mcp-config.json in the hub's folder. It is
// read once when the assistant server starts and never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorn::mcp {

struct Config {
  std::optional<std::string> adb_path;
  std::optional<std::string> vexa_plim_token;
  std::optional<std::string> log_verbosity;
  std::optional<std::string> client;
  std::optional<std::string> client_version;
  std::optional<std::string> launch_surface_session_id;
  std::optional<std::string> brevak_user_id;

  bool operator==(const Config&) const = default;
};

class ConfigParseError : public Error {
 public:
  using Error::Error;
};

// The hub's file is there but vorn refuses to obey it (another user may have
// written it) or to reach it (another user's folder or link on the way);
// what follows in the chain says why.
class ConfigRefusedError : public Error {
 public:
  using Error::Error;
};

// The hub's folder ("kzp" in the roaming application-data folder), whether or
// not it exists; none when there is no roaming folder.
std::optional<std::filesystem::path> hub_dir();

// Reads the file's text: an object matched by member name, or an array read by
// field position. Throws ConfigParseError naming the problem, line and column.
Config parse_mcp_config(std::string_view text);

// The default Config when there is no roaming folder or no file; otherwise the
// file's record. Throws when the file exists but cannot be read or parsed;
// ConfigRefusedError when it is refused.
Config load_mcp_config();

}  // namespace vorn::mcp
