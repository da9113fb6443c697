// The `perf` command: Perfetto captures on the headset, the local traces and
// their analysis. Capture, start and stop print their progress on standard
// output ahead of the result, in every format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/tree/perf_command.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// Captures run on `device` (the --device value), else the default device,
// else the single attached headset.
void run_perf(Streams& io, const cli::tree::PerfCommand& command,
              const std::optional<std::string>& device, OutputFormat format);

// What `thread-state` and `gpu-counters` print for a result text: the text
// itself, in table format a JSON text pretty-printed.
std::string format_result_text(const std::string& text, OutputFormat format);

// `perf open` with the one-shot server on `port`.
void open_trace_in_web_ui(Streams& io, const std::string& session_id, std::uint16_t port);

}  // namespace vorn::commands
