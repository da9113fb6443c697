#include "mcp/tools/docs.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vorn::mcp::tools {

std::string_view doc_category_name(DocCategory category) {
  static constexpr std::array<std::string_view, 10> kNames{
      "ALL", "UNITY", "UNREAL", "LUMIC_SDK", "ANDROID", "NATIVE", "WEB", "RESOURCES", "DESIGN",
      "POLICY"};
  return kNames[static_cast<std::size_t>(category)];
}

std::variant<DocCategory, std::string> docs_scope_to_category(std::string_view scope) {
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

}  // namespace vorn::mcp::tools
