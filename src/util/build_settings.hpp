// What the build sets that floors far apart show: the program's version text
// and the built-in origins of the maker's two public web sites. They live on
// the lowest floor so that a log line, a telemetry record or a help text can
// show them without linking the floor that uses them most.
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

// The program's version ("1.2.1.2.140"), set in the build.
const std::string& cli_version();

// The documentation site's built-in origin ("https://host").
std::string_view docs_site_default_origin();
// The public release-feed host's built-in origin ("https://host").
std::string_view release_feed_default_origin();

}  // namespace vorn::util
