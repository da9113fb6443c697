// The documentation tools: the search with its scope words, its limit and
// heading by mode and its Markdown answer, and the page fetch with the
// expansion of short page paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knowledge/docs.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::tools {

// The category for a scope word (any ASCII letter case, nothing trimmed), or
// the failure text naming the lower-cased word.
std::variant<knowledge::docs::DocCategory, std::string> docs_scope_to_category(
    std::string_view scope);

// How many hits a search shows: `max_results` (0 counting as 1) in "search"
// mode (any ASCII letter case), else 5.
std::size_t docs_result_limit(std::string_view mode, std::uint32_t max_results);

// The Markdown answer of a search showing the first `limit` hits.
std::string format_docs_results(const knowledge::docs::DocsSite& site,
                                const std::vector<knowledge::docs::DocSearchHit>& hits,
                                std::string_view query, std::string_view mode,
                                std::string_view response_format, std::size_t limit);

// The page URL the page tool fetches: an http(s) URL unchanged, anything else
// appended to the llms-text base; then a site URL turned into its llms-text
// form.
std::string docs_tool_page_url(const knowledge::docs::DocsSite& site, std::string_view url);

// vexa_docs_search and vexa_docs_get_page.
ToolRouter docs_tool_router();

}  // namespace vorn::mcp::tools
