/*
 * Builds the `asset` command with its single subcommand and reads the matches into an
 * AssetCommand. With one subcommand there is no variant: the result holds the Search value
 * directly, and a second subcommand would need a new way to tell them apart.
 */
#include "cli/tree/asset_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

Command AssetArgs::add_arguments(Command asset) {
  asset.needs_subcommand();
  asset.with_group(ArgGroup{"AssetArgs", {}, true, false});
  // The help names a maximum of 10; the count is passed on as typed and the
  // service decides.
  asset.with_subcommand(
      Command("search")
          .with_about("Search for 3D models in Vexa's asset library")
          .with_arg(Arg::positional("query", "QUERY",
                                    "Text description of the 3D model to search for (e.g., \"red "
                                    "car\", \"fantasy sword\", \"office chair\")")
                        .with_required())
          .with_arg(Arg::option("count", 'c', "count", "COUNT",
                                "Number of models to return (default: 5, max: 10)")
                        .with_parser(ValueParser::u32())
                        .with_default("5"))
          .with_group(ArgGroup{"Search", {"query", "count"}, true, false}));
  return asset;
}

AssetCommand AssetCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  // The name is checked before any argument is read, because the ids below belong to `search`.
  if (name != "search") unknown_subcommand(name);
  AssetCommand out;
  out.search.query = required_text(m, "query");
  // The default of 5 supplies a value when --count is not typed.
  out.search.count = static_cast<std::uint32_t>(required_unsigned(m, "count"));
  return out;
}

}  // namespace vorn::cli::tree
