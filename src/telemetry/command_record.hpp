// What one command run contributes to its telemetry event: the command path
// and the arguments record, with secrets redacted and long values cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/matches.hpp"

namespace vorn::telemetry {

// "device:list", or "unknown" when no subcommand was chosen.
std::string invoked_command_path(const cli::ArgMatches& matches);

// {"args":{...},"command_path":"...","subcommands":[...]}, compact, keys in
// byte order.
std::optional<std::string> telemetry_args_json(const cli::ArgMatches& matches);

// A tool's request record (compact JSON) with the same rules at every depth:
// members named like a secret become "<redacted>", texts holding a sensitive
// keyword "<redacted: sensitive keyword>", long texts are cut. Nothing when
// the text is not JSON.
std::optional<std::string> redact_request_json(std::string_view json);

// Each value cut to at most 200 bytes on a character boundary, followed by
// "<...truncated>" when cut.
std::vector<std::string> truncate_telemetry_value(const std::vector<std::string>& values);

}  // namespace vorn::telemetry
