#include "mcp/tools/api_refs.hpp"

#include <fmt/format.h>

namespace vorn::mcp::tools {

std::string format_api_ref_stats(const std::vector<EngineStats>& engines) {
  std::vector<std::string> names;
  for (const auto& e : engines) names.push_back(e.engine);
  std::vector<std::string> lines{"# API Reference Index Statistics", "",
                                 fmt::format("**Loaded engines:** {}", fmt::join(names, ", "))};
  for (const auto& e : engines) {
    lines.emplace_back();
    lines.push_back("## " + e.engine);
    lines.push_back(fmt::format("- **{}** total indexed entries", e.total_entries));
    // The map's order is the kind names' byte order.
    for (const auto& [kind, count] : e.type_counts) {
      lines.push_back(fmt::format("  - **{}** {}(s)", count, kind));
    }
  }
  lines.emplace_back();
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string format_api_ref_details(const ApiEntryDetails& entry) {
  std::vector<std::string> lines{"# " + entry.name, "Type: " + entry.kind,
                                 "Engine: " + entry.engine, "", entry.full_text};
  if (!entry.children.empty()) {
    lines.emplace_back();
    lines.emplace_back("## Available subsections (use get_api_details to expand):");
    for (const auto& [name, kind] : entry.children) {
      lines.push_back(fmt::format("  - {} ({})", name, kind));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace vorn::mcp::tools
