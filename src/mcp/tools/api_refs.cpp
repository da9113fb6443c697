/*
 * Answers three assistant tools about API documentation: a search, the text of one entry, and
 * counts for the indexed engines. The search and details bodies read their fields, log the call
 * and do the rest in a callable handed to settle_tool_call with the call's ToolCallRecord. The
 * statistics body has no fields to read and finishes its ToolCallRecord itself. The formatters
 * gather Markdown as a vector of lines joined by line feeds, so an empty element becomes a blank
 * line. The router at the end ties the tool names to these bodies.
 */
#include "mcp/tools/api_refs.hpp"

#include <fmt/format.h>

#include "mcp/catalog/definitions.hpp"
#include "mcp/logging.hpp"
#include "mcp/tools/record_route.hpp"
#include "mcp/tools/state.hpp"
#include "mcp/tools/tool_call.hpp"

namespace vorn::mcp::tools {

namespace {

namespace refs = knowledge::api_refs;

constexpr std::string_view kApiRefsToolLog = "vorn_lib::mcp::tools::api_refs";

ToolOutcome search_api_reference(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("search_api_reference", r);
  // Both strings are dereferenced without a test, so the tool's record must give them a value, by
  // requiring the field or by a default.
  const std::string query = *r.get<std::string>("query");
  const std::string engine_text = *r.get<std::string>("engine");
  mcp_log(kApiRefsToolLog, log::Level::Info,
          "Tool called: search_api_reference query='{}', engine='{}'", query, engine_text);
  return settle_tool_call(record, [&] {
    // Parsed inside the callable, so an exception from the parse goes the same way as one from the
    // search. The optional max_results is handed on undereferenced: a call without it leaves the
    // number to search_api_refs.
    const refs::ApiRefEngine engine = refs::parse_api_ref_engine(engine_text);
    // The configured token is sent as it is, even an empty one.
    auto hits = refs::search_api_refs(server.api_refs(), query, engine,
                                      r.get<std::uint64_t>("max_results"),
                                      server.vexa_plim_token());
    return refs::format_api_search_results(query, engine_text, hits, hits.size(), hits.size());
  });
}

ToolOutcome get_api_details(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("get_api_details", r);
  const std::string name = *r.get<std::string>("name");
  const std::string engine_text = *r.get<std::string>("engine");
  mcp_log(kApiRefsToolLog, log::Level::Info, "Tool called: get_api_details name='{}', engine='{}'",
          name, engine_text);
  return settle_tool_call(record, [&] {
    const refs::ApiRefEngine engine = refs::parse_api_ref_engine(engine_text);
    return format_api_details_text(refs::get_api_ref_details(server.api_refs(), name, engine,
                                                             server.vexa_plim_token()));
  });
}

ToolOutcome get_api_stats(ServerState& server) {
  ToolCallRecord record("get_api_stats", std::nullopt);
  mcp_log(kApiRefsToolLog, log::Level::Info, "Tool called: get_api_stats");
  // An engine added to kAllEngines comes into the statistics without a change here.
  const std::vector<refs::ApiRefEngine> engines(refs::kAllEngines.begin(),
                                                refs::kAllEngines.end());
  return record.finish(ToolOutcome::success(
      format_api_stats_text(refs::collect_api_ref_stats(server.api_refs(), engines))));
}

// The statistics take no arguments: a name given is refused, as every tool
// refuses one it does not take.
ToolRoute api_stats_route() {
  // The reader lambda uses this spec on calls made after this function has returned, so it must be
  // static; being static, it also needs no capture.
  static const RecordSpec no_fields{"GetApiStatsRequest", "", {}};
  return {catalog::tool_definition(catalog::tool_spec("get_api_stats")),
          async_tool_entry<RequestRecord>(
              [](Json args) { return read_request(no_fields, std::move(args)); },
              [](ServerState& server, const RequestRecord&) { return get_api_stats(server); })};
}

}  // namespace

std::string format_api_stats_text(const std::vector<refs::ApiEngineStats>& engines) {
  std::vector<std::string> names;
  for (const auto& e : engines) names.push_back(e.engine);
  std::vector<std::string> lines{"# API Reference Index Statistics", "",
                                 fmt::format("**Loaded engines:** {}", fmt::join(names, ", "))};
  // An engine "unity" with 3 entries, 2 of kind "class" and 1 of kind "enum", gives a blank line,
  // its heading, the total of 3, then one indented line for each of the two kinds.
  for (const auto& e : engines) {
    lines.emplace_back();
    lines.push_back("## " + e.engine);
    lines.push_back(fmt::format("- **{}** total indexed entries", e.total_entries));
    // The map's order is the kind names' byte order.
    for (const auto& [kind, count] : e.type_counts) {
      lines.push_back(fmt::format("  - **{}** {}(s)", count, kind));
    }
  }
  // This empty last element is what ends the text with a line feed: join puts one before it and
  // nothing after it.
  lines.emplace_back();
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string format_api_details_text(const refs::ApiRefDetails& details) {
  // An answer to the assistant, not a terminal: JSON escapes it.
  std::vector<std::string> lines{"# " + details.name.raw(),
                                 fmt::format("Type: {}", refs::kind_name(details.doc_type)),
                                 "Engine: " + details.engine, "", details.full_text.raw()};
  // An entry without children ends with its full text, so the subsection heading never stands over
  // an empty list.
  if (!details.children.empty()) {
    lines.emplace_back();
    lines.emplace_back("## Available subsections (use get_api_details to expand):");
    for (const auto& child : details.children) {
      lines.push_back(
          fmt::format("  - {} ({})", child.name.raw(), refs::kind_name(child.doc_type)));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

ToolRouter api_refs_tool_router() {
  ToolRouter router;
  router.add_route(record_server_tool_route("search_api_reference", &search_api_reference));
  router.add_route(record_server_tool_route("get_api_details", &get_api_details));
  router.add_route(api_stats_route());
  return router;
}

}  // namespace vorn::mcp::tools
