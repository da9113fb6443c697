// The documentation search tool's scope words.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vorn::mcp::tools {

enum class DocCategory { All, Unity, Unreal, LumicSdk, Android, Native, Web, Resources, Design, Policy };

// The category's name as the search service takes it ("LUMIC_SDK").
std::string_view doc_category_name(DocCategory category);

// The category for a scope word (any letter case), or the failure text.
std::variant<DocCategory, std::string> docs_scope_to_category(std::string_view scope);

}  // namespace vorn::mcp::tools
