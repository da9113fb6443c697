/*
 * Searches the documentation and fetches single pages for the assistant. A search turns its scope
 * word into a category, asks the server's DocsFetcher, and lays the hits out as Markdown, cut to a
 * limit that depends on the mode. Each hit with a URL also shows a ready vexa_docs_get_page call,
 * whose argument the page tool expands through docs_tool_page_url before it fetches. The scope,
 * limit, format and URL helpers take all they need as arguments and share no state.
 */
#include "mcp/tools/docs.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "mcp/logging.hpp"
#include "mcp/tools/record_route.hpp"
#include "mcp/tools/state.hpp"
#include "mcp/tools/tool_call.hpp"
#include "util/text.hpp"

namespace vorn::mcp::tools {

namespace {

namespace docs = knowledge::docs;
using docs::DocCategory;

constexpr std::string_view kDocsToolLog = "vorn_lib::mcp::tools::docs";
constexpr std::size_t kDefaultLimit = 5;
constexpr std::size_t kConciseSnippet = 200;
constexpr std::size_t kDetailedSnippet = 500;

ToolOutcome docs_search(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("vexa_docs_search", r);
  const std::string query = *r.get<std::string>("query");
  const std::string scope = *r.get<std::string>("scope");
  const std::string mode = *r.get<std::string>("mode");
  const std::string format = *r.get<std::string>("response_format");
  const auto max_results = static_cast<std::uint32_t>(*r.get<std::uint64_t>("max_results"));
  mcp_log(kDocsToolLog, log::Level::Info,
          "Tool called: vexa_docs_search query='{}', scope='{}', mode='{}', response_format='{}', "
          "max_results={}",
          query, scope, mode, format, max_results);
  auto category = docs_scope_to_category(scope);
  // An unknown scope ends the call before the fetcher is used. This path does not reach
  // settle_tool_call, so it has to finish the record itself.
  if (auto* refusal = std::get_if<std::string>(&category)) {
    return record.finish(ToolOutcome::failure(*refusal));
  }
  return settle_tool_call(record, [&] {
    const docs::DocsFetcher& fetcher = server.docs_fetcher();
    // The configured token wins; without one the search sends the service's
    // app token.
    auto found =
        fetcher.search(query, std::get<DocCategory>(category), server.vexa_plim_token());
    // The limit applies to the display only: the search is not told of it, and hits beyond it are
    // dropped by the formatter.
    return format_docs_results(fetcher.site(), found.results, query, mode, format,
                               docs_result_limit(mode, max_results));
  });
}

ToolOutcome docs_get_page(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("vexa_docs_get_page", r);
  const std::string url = *r.get<std::string>("url");
  mcp_log(kDocsToolLog, log::Level::Info, "Tool called: vexa_docs_get_page url={}", url);
  return settle_tool_call(record, [&] {
    const docs::DocsFetcher& fetcher = server.docs_fetcher();
    return fetcher.fetch_page(docs_tool_page_url(fetcher.site(), url)).raw();
  });
}

}  // namespace

std::variant<DocCategory, std::string> docs_scope_to_category(std::string_view scope) {
  // The size is written out, so a further pair needs a larger number to compile. Too large a
  // number would leave entries with an empty word, which an empty scope would then match.
  static constexpr std::array<std::pair<std::string_view, DocCategory>, 12> kWords{{
      {"auto", DocCategory::All},
      {"all", DocCategory::All},
      {"unity", DocCategory::Unity},
      {"unreal", DocCategory::Unreal},
      {"lumic_sdk", DocCategory::LumicSdk},
      {"android", DocCategory::Android},
      {"native", DocCategory::Native},
      {"web", DocCategory::Web},
      {"resources", DocCategory::Resources},
      {"distribution", DocCategory::Resources},
      {"design", DocCategory::Design},
      {"policy", DocCategory::Policy},
  }};
  const std::string lower = ascii_lower(scope);
  for (const auto& [word, category] : kWords) {
    if (word == lower) return category;
  }
  return fmt::format(
      "Unknown scope '{}'. Valid scopes: auto, unity, unreal, lumic_sdk, android, native, web, "
      "policy, distribution, design.",
      lower);
}

std::size_t docs_result_limit(std::string_view mode, std::uint32_t max_results) {
  // max_results counts in search mode only: mode "verify" with 20 gives 5, "Search" with 12 gives
  // 12, and "search" with 0 gives 1.
  if (ascii_lower(mode) != "search") return kDefaultLimit;
  return max_results == 0 ? 1 : max_results;
}

std::string format_docs_results(const docs::DocsSite& site,
                                const std::vector<docs::DocSearchHit>& hits,
                                std::string_view query, std::string_view mode,
                                std::string_view response_format, std::size_t limit) {
  std::string out;
  if (ascii_lower(mode) == "verify") {
    out +=
        "# Documentation Verification Sources\n\nUse these official Vexa Vyrel developer "
        "documentation results to verify or correct your answer.\n\n";
  } else {
    out += "# Documentation Search Results\n\n";
  }
  // The smaller of the two keeps the loop within the hits. With a limit of 5 and 8 hits, 5 are
  // shown and the text says "Found 5 result(s)", so the count is that of the hits listed, not of
  // those received.
  const std::size_t shown = std::min(limit, hits.size());
  out += fmt::format("Query: \"{}\"\n\n", query);
  out += fmt::format("Found {} result(s).\n\n", shown);
  // Any response format other than "detailed", in whatever letter case, falls back to the concise
  // length.
  const std::size_t snippet_limit =
      ascii_lower(response_format) == "detailed" ? kDetailedSnippet : kConciseSnippet;
  for (std::size_t i = 0; i < shown; ++i) {
    const docs::DocSearchHit& hit = hits[i];
    // An answer to the assistant, not a terminal: JSON escapes it.
    const std::string title = docs::hit_display_title(hit, i + 1).raw();
    if (hit.document_category) {
      out += fmt::format("## {}. {} ({})\n\n", i + 1, title, hit.document_category->raw());
    } else {
      out += fmt::format("## {}. {}\n\n", i + 1, title);
    }
    // Category, URL and snippet are each optional, and a hit without one simply loses those lines;
    // a hit without a URL therefore offers no page to fetch.
    if (hit.url) {
      out += fmt::format("URL: {}\n", hit.url->raw());
      out += fmt::format("Fetch: `vexa_docs_get_page(\"{}\")`\n",
                         docs::docs_page_path(site, hit.url->raw()));
    }
    if (hit.snippet) {
      out += fmt::format("\n{}\n", docs::cut_snippet(hit.snippet->raw(), snippet_limit));
    }
    out += "\n";
  }
  // With no hits the answer stops after "Found 0 result(s).", since there is no path to put into
  // the fetch call.
  if (shown > 0) {
    out += "---\n";
    out += "To fetch full content, call: `vexa_docs_get_page(\"<path>\")`\n";
  }
  return out;
}

std::string docs_tool_page_url(const docs::DocsSite& site, std::string_view url) {
  // A short path is joined to the base as it stands, with no separator added, so the two must
  // already fit together. Both kinds of input then pass through docs_page_url, so a full URL may
  // still be changed there.
  const std::string full = url.starts_with("http://") || url.starts_with("https://")
                               ? std::string(url)
                               : site.llms_base() + std::string(url);
  return docs::docs_page_url(site, full);
}

ToolRouter docs_tool_router() {
  ToolRouter router;
  router.add_route(record_server_tool_route("vexa_docs_search", &docs_search));
  router.add_route(record_server_tool_route("vexa_docs_get_page", &docs_get_page));
  return router;
}

}  // namespace vorn::mcp::tools
