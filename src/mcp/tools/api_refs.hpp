// The API-reference tools: search and details through the documentation
// service, statistics of the compiled-in indexes, and their Markdown answers.
#pragma once

#include <string>
#include <vector>

#include "knowledge/api_refs.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::tools {

// Kinds in byte order of their names; the text ends with a line feed.
std::string format_api_stats_text(const std::vector<knowledge::api_refs::ApiEngineStats>& engines);
// No line feed after the last line.
std::string format_api_details_text(const knowledge::api_refs::ApiRefDetails& details);

// search_api_reference, get_api_details and get_api_stats.
ToolRouter api_refs_tool_router();

}  // namespace vorn::mcp::tools
