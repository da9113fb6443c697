// The `config` command: shows and changes the settings of config.json.
// Results go to standard output; the extra lines of `get` and the check line
// of `set adb-path` go to standard error, so that standard output holds only
// the value.
#pragma once

#include <string>

#include "cli/enums.hpp"
#include "cli/tree/config_command.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// A value the user gave that `config set` cannot store.
class ConfigValueError : public Error {
 public:
  enum class Kind { PathDoesNotExist, EmptyDeviceId, InvalidOutputFormat, InvalidColor };

  ConfigValueError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Runs the chosen subcommand; only `get` and `list`/`show` look at the format.
void run_config_command(Streams& io, const cli::tree::ConfigCommand& command, OutputFormat format);

void get_config_value(Streams& io, cli::ConfigKey key, OutputFormat format);
void set_config_value(Streams& io, cli::ConfigKey key, const std::string& value);
void reset_config_value(Streams& io, cli::ConfigKey key);
void list_config(Streams& io, OutputFormat format);

}  // namespace vorn::commands
