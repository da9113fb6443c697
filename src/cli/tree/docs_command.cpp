/*
 * Declares the documentation subcommands for the argument parser and turns a parsed command line
 * back into the typed DocsCommand variant. The two halves meet only through strings: add_arguments
 * gives names to subcommands and ids to arguments, and from_matches looks the same strings up
 * again. A rename on one side therefore still compiles and shows itself only at run time. Help
 * text for fetch is built from the documentation origin that the build settings supply.
 */
#include "cli/tree/docs_command.hpp"

#include <fmt/format.h>

#include "cli/read.hpp"
#include "util/build_settings.hpp"

namespace vorn::cli::tree {

namespace {

// "developers.example.com": the documentation site named in the help.
std::string site_host() {
  std::string_view origin = util::docs_site_default_origin();
  auto pos = origin.find("://");
  return std::string(pos == std::string_view::npos ? origin : origin.substr(pos + 3));
}

// Shared by api-search and api-details, so both keep the same id, short name and default.
Arg platform_arg() {
  return Arg::option("platform", 'p', "platform", "PLATFORM",
                     "Platform to search (unity, unreal_ue4, unreal_ue5)")
      .with_default("unity");
}

}  // namespace

Command DocsArgs::add_arguments(Command docs) {
  docs.needs_subcommand();
  // Groups list argument ids, not long option names: below, "max_results" is the id and
  // "max-results" is what the user types.
  docs.with_group(ArgGroup{"DocsArgs", {}, true, false});
  docs.with_subcommand(
      Command("search")
          .with_about("Search Vexa Vyrel developer documentation")
          .with_arg(Arg::positional("query", "QUERY",
                                    "Natural language query describing what you want to learn or "
                                    "build")
                        .with_required())
          .with_arg(Arg::option("category", 'c', "category", "CATEGORY",
                                "Document category filter (ALL, UNITY, UNREAL, LUMIC_SDK, ANDROID, "
                                "NATIVE, WEB, RESOURCES, DESIGN, POLICY)")
                        .with_default("ALL"))
          .with_group(ArgGroup{"Search", {"query", "category"}, true, false}));
  const std::string origin(util::docs_site_default_origin());
  docs.with_subcommand(
      Command("fetch")
          .with_about(fmt::format("Fetch a documentation page from {}/pelinor", site_host()))
          .with_arg(Arg::positional("url", "URL",
                                    fmt::format("Documentation path or URL. Accepts: - Full URL: "
                                                "{}/pelinor/documentation/unity/ts-adb - Short "
                                                "path: documentation/unity/ts-adb.md",
                                                origin))
                        .with_required())
          .with_group(ArgGroup{"Fetch", {"url"}, true, false}));
  // The u64 parser goes with required_unsigned in from_matches, which reads this value as a
  // number. The default is written as text here and again as 20 in docs_args::ApiSearch, so change
  // both together.
  docs.with_subcommand(
      Command("api-search")
          .with_about("Search API references using BM25 ranking")
          .with_arg(Arg::positional("query", "QUERY", "Search query").with_required())
          .with_arg(platform_arg())
          .with_arg(Arg::option("max_results", 'n', "max-results", "MAX_RESULTS",
                                "Maximum number of results")
                        .with_parser(ValueParser::u64())
                        .with_default("20"))
          .with_group(ArgGroup{"ApiSearch", {"query", "platform", "max_results"}, true, false}));
  docs.with_subcommand(Command("api-details")
                           .with_about("Get full details for an API entry")
                           .with_arg(Arg::positional("name", "NAME",
                                                     "Name of the API entry (e.g., \"XQRInput\", "
                                                     "\"XQRRuvidudAnchor\")")
                                         .with_required())
                           .with_arg(platform_arg())
                           .with_group(ArgGroup{"ApiDetails", {"name", "platform"}, true, false}));
  docs.with_subcommand(
      Command("api-stats").with_about("Show statistics about loaded API reference indexes"));
  return docs;
}

// Picks the variant alternative by subcommand name. The braces fill struct fields by position, and
// neighbouring fields are often both strings, so swapping two reads would compile and mix up their
// values.
DocsArgs DocsArgs::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  DocsArgs out;
  if (name == "search") {
    out.command.value =
        DocsCommand::Search{required_text(m, "query"), required_text(m, "category")};
  } else if (name == "fetch") {
    out.command.value = DocsCommand::Fetch{required_text(m, "url")};
  } else if (name == "api-search") {
    out.command.value =
        DocsCommand::ApiSearch{required_text(m, "query"), required_text(m, "platform"),
                               required_unsigned(m, "max_results")};
  } else if (name == "api-details") {
    out.command.value =
        DocsCommand::ApiDetails{required_text(m, "name"), required_text(m, "platform")};
  } else if (name == "api-stats") {
    out.command.value = DocsCommand::ApiStats{};
  } else {
    // Reached by a name that no branch above tests, such as a subcommand added to the tree without
    // a branch here.
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
