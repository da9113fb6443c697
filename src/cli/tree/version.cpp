/*
 * Keeps the build's version text in one string, made on first use.
 */
#include "cli/tree/version.hpp"

namespace vorn::cli::tree {

const std::string& cli_version() {
  static const std::string version = VORN_VERSION_TEXT;
  return version;
}

}  // namespace vorn::cli::tree
