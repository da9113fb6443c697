/*
 * Checks how a scope word becomes a documentation category or an error text: letter case is
 * ignored, spaces are not trimmed, and two words may share a category, as distribution and
 * resources do.
 */
#include "mcp/tools/docs.hpp"

#include <gtest/gtest.h>

namespace vorn::mcp::tools {
namespace {

TEST(DocsScope, WordsToCategories) {
  const std::string valid =
      "Valid scopes: auto, unity, unreal, lumic_sdk, android, native, web, policy, "
      "distribution, design.";
  // The error shows the word after lower-casing, so Web3 comes back as web3.
  const std::pair<const char*, std::variant<DocCategory, std::string>> cases[] = {
      {"auto", DocCategory::All},
      {"all", DocCategory::All},
      {"Unity", DocCategory::Unity},
      {"LUMIC_SDK", DocCategory::LumicSdk},
      {"DISTRIBUTION", DocCategory::Resources},
      {"resources", DocCategory::Resources},
      {"policy", DocCategory::Policy},
      {"", "Unknown scope ''. " + valid},
      {" unity", "Unknown scope ' unity'. " + valid},
      {"Web3", "Unknown scope 'web3'. " + valid},
  };
  for (const auto& [scope, result] : cases) {
    SCOPED_TRACE(scope);
    EXPECT_EQ(docs_scope_to_category(scope), result);
  }
  // These upper-case names are separate from the scope words.
  EXPECT_EQ(doc_category_name(DocCategory::LumicSdk), "LUMIC_SDK");
  EXPECT_EQ(doc_category_name(DocCategory::Policy), "POLICY");
}

}  // namespace
}  // namespace vorn::mcp::tools
