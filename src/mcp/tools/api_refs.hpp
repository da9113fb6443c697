// The Markdown answers of the API-reference tools: index statistics and one
// entry's details. Kinds are given by their lower-case names ("class").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorn::mcp::tools {

struct EngineStats {
  std::string engine;
  std::uint64_t total_entries = 0;
  std::map<std::string, std::uint64_t> type_counts;  // kind name -> count
};

struct ApiEntryDetails {
  std::string name;
  std::string kind;
  std::string engine;
  std::string full_text;
  std::vector<std::pair<std::string, std::string>> children;  // name, kind
};

std::string format_api_ref_stats(const std::vector<EngineStats>& engines);
std::string format_api_ref_details(const ApiEntryDetails& entry);

}  // namespace vorn::mcp::tools
