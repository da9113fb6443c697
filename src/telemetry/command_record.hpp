// What one command run contributes to its telemetry event: the command path
// and the arguments record, which keeps the names of the options given and
// the values of those whose values come from a fixed set, and of every text
// the user typed only its length; secrets redacted and long values cut.
#pragma once

#include <exception>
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

// `message` as a record may keep it: its first 4 KiB (whole characters,
// "<...truncated>" after a cut), with every piece of `texts` (but those of a
// few letters), of the values noted as the user's own (util/unrecorded.hpp)
// and of the home folder replaced by its text's placeholder wherever it
// stands in any form: as it is, percent-encoded (twice too) or plus-encoded,
// escaped (JSON's, past ASCII and in surrogate pairs too, C's, octal ones
// too, a quoted text's, a shell's quote inside quotes, HTML's entities), any
// mix of those. A piece is a run of six bytes or more that the text holds,
// four where the message shows a text cut (its end, an ellipsis), the whole
// text when it is shorter. Of every address ("scheme://…") only the scheme
// and the host are kept, its path and query "/…", and every absolute path is
// "<path>". An error's text names what the user typed (a path, a package, a
// query in a request's address).
std::string without_texts(std::string message, std::vector<std::string> texts);

// What a record keeps of an error: its kind where it has one on record
// (vorn::Error::kind_on_record), else its text without `typed`
// (without_texts).
std::string error_on_record(const std::exception& error, std::vector<std::string> typed);

// A tool's request record (compact JSON) with the same rules at every depth:
// members named like a secret become "<redacted>", texts holding a sensitive
// keyword "<redacted: sensitive keyword>", long texts are cut. Nothing when
// the text is not JSON.
std::optional<std::string> redact_request_json(std::string_view json);

// Each value cut to at most 200 bytes on a character boundary, followed by
// "<...truncated>" when cut.
std::vector<std::string> truncate_telemetry_value(const std::vector<std::string>& values);

}  // namespace vorn::telemetry
