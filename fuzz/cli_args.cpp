// The command line: argument vectors (words split at NUL bytes) through the
// program's own command tree, option values that look like options included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.hpp"
#include "cli/tree/root.hpp"
#include "util/build_settings.hpp"
#include "util/error.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cli::Command root = [] {
    cli::Command tree = cli::tree::Cli::command_tree();
    tree.version = util::cli_version();
    return tree;
  }();
  std::vector<std::string> argv{"vorn"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && argv.size() < 64) {
    auto end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  try {
    cli::parse(root, argv);
  } catch (const Error&) {
  }
  return 0;
}
