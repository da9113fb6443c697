// The printed forms of the trace engine's results: the analysis report, the
// trace list, and the bytes of one HTTP response for the one-shot trace
// server. Renderers return text; the command writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "perf/records.hpp"
#include "util/outside_text.hpp"
#include "util/output.hpp"

namespace vorn::perf {

std::string format_trace_summary(const TraceSummary& summary);

// The session ids of the traces directory in the given format.
std::string format_trace_list(std::size_t limit, OutputFormat format);
std::string format_trace_list(const std::vector<util::OutsideText>& ids, OutputFormat format);

std::string write_http_response(std::string_view status,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body);

}  // namespace vorn::perf
