// The 3D-asset search tool: the search over the server's platform API client
// and its answer as pretty JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/client.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::tools {

// The search's answer, or its failure text; without a client the text that
// asks for a token.
ToolOutcome vexa_assets_search_outcome(const std::optional<api::ApiClient>& client,
                                       std::string_view prompt, std::uint32_t count);

ToolRoute vexa_assets_search_route();

}  // namespace vorn::mcp::tools
