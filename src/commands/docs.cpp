/*
 * Answers the documentation subcommands by visiting the parsed variant with DocsRouter, which has
 * one overload per subcommand. Search and page fetch go through a DocsFetcher, the API-reference
 * subcommands through an ApiRefHolder, and each overload makes its own. The result is written in
 * one io.out call after the lookup has returned, so a lookup that throws leaves nothing half
 * printed.
 */
#include "commands/docs.hpp"

#include "knowledge/api_refs.hpp"
#include "knowledge/docs.hpp"

namespace vorn::commands {

namespace {

namespace docs = knowledge::docs;
namespace refs = knowledge::api_refs;

struct DocsRouter {
  Streams& io;
  OutputFormat format;

  void operator()(const cli::tree::DocsCommand::Search& c) const {
    auto fetcher = docs::DocsFetcher::create();
    docs::DocCategory category = docs::parse_doc_category(c.category);
    auto output = fetcher.search(c.query, category, std::nullopt);
    io.out(docs::format_doc_search_output(fetcher.site(), output, c.query, format));
  }
  void operator()(const cli::tree::DocsCommand::Fetch& c) const {
    auto fetcher = docs::DocsFetcher::create();
    // A page is read, not run as a byte stream is: on a terminal, what it
    // holds that the terminal would obey is shown escaped; piped, it goes on
    // as received, whatever the format.
    auto page = fetcher.fetch_page(docs::complete_docs_path(fetcher.site(), c.url));
    io.out(io.out_is_terminal() ? page.shown_page() : page.raw());
  }
  void operator()(const cli::tree::DocsCommand::ApiSearch& c) const {
    refs::ApiRefHolder holder;
    refs::ApiRefEngine engine = refs::parse_api_ref_engine(c.platform);
    auto hits = refs::search_api_refs(holder, c.query, engine, c.max_results, std::nullopt);
    // The formatter gets the platform as the user typed it, not the parsed engine the search ran
    // with.
    io.out(refs::format_api_search_output(hits, c.query, c.platform, format));
  }
  void operator()(const cli::tree::DocsCommand::ApiDetails& c) const {
    refs::ApiRefHolder holder;
    refs::ApiRefEngine engine = refs::parse_api_ref_engine(c.platform);
    auto details = refs::get_api_ref_details(holder, c.name, engine, std::nullopt);
    io.out(refs::format_api_details_output(details, format));
  }
  void operator()(const cli::tree::DocsCommand::ApiStats&) const {
    refs::ApiRefHolder holder;
    // The statistics cover exactly the engines listed here; one added to the enumeration is not
    // counted until it joins the list.
    auto stats = refs::collect_api_ref_stats(
        holder,
        {refs::ApiRefEngine::Unity, refs::ApiRefEngine::UnrealUe4, refs::ApiRefEngine::UnrealUe5});
    io.out(refs::format_api_stats(stats, format));
  }
};

}  // namespace

void run_docs_command(Streams& io, const cli::tree::DocsCommand& command, OutputFormat format) {
  // The visit needs an overload for each alternative, so a new subcommand without one does not
  // compile.
  std::visit(DocsRouter{io, format}, command.value);
}

}  // namespace vorn::commands
