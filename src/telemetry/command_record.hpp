// What one command run contributes to its telemetry event: the command path
// and the arguments record, which keeps the names of the options given and
// the values of those whose values come from a fixed set, and of every text
// the user typed only its length; secrets redacted and long values cut.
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
// byte order. The values of an argument whose values are text of the user's
// (cli::ValueKind::Typed) are placeholders (text_placeholder).
std::optional<std::string> telemetry_args_json(const cli::ArgMatches& matches);

// What a record keeps of a text the user typed: "<text, 38 characters>".
std::string text_placeholder(std::string_view text);

// The texts the user typed in a parse (the values of its Typed arguments
// given on the command line or in the environment), at every level, each
// once, in byte order.
std::vector<std::string> typed_texts(const cli::ArgMatches& matches);

// `message` with every one of `texts` (but those of a few letters) in it
// replaced by its placeholder: an error's text names what the user typed (a
// path, a package).
std::string without_texts(std::string message, std::vector<std::string> texts);

// A tool's request record (compact JSON) with the same rules at every depth:
// members named like a secret become "<redacted>", texts holding a sensitive
// keyword "<redacted: sensitive keyword>", long texts are cut. Nothing when
// the text is not JSON.
std::optional<std::string> redact_request_json(std::string_view json);

// Each value cut to at most 200 bytes on a character boundary, followed by
// "<...truncated>" when cut.
std::vector<std::string> truncate_telemetry_value(const std::vector<std::string>& values);

}  // namespace vorn::telemetry
