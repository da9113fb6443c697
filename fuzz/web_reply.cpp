// Reply bodies of the maker's web services turned into records, and the
// records into what the user reads: the GraphQL envelope (typed and generic,
// the viewer profile, the core application with its channels, the headset
// setup's text members), the REST error body behind every failed status, the
// asset, documentation and API-reference search replies. The first byte picks
// the reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/graphql.hpp"
#include "api/graphql_records.hpp"
#include "auth/device_setup.hpp"
#include "knowledge/api_refs.hpp"
#include "knowledge/assets.hpp"
#include "knowledge/docs.hpp"
#include "util/error.hpp"
#include "util/output.hpp"

using namespace vorn;

namespace {

// The formatting readers below loop over this table, so one parsed reply is rendered in each form
// listed here.
constexpr OutputFormat kFormats[] = {OutputFormat::Table, OutputFormat::Json,
                                     OutputFormat::Plain};

// The error readers come before the shape checks, so they also see replies that are arrays, plain
// values or objects without "data".
void generic(std::string_view body) {
  auto reply = api::read_graphql_json(body);
  api::graphql_error_messages(reply);
  api::generic_graphql_failure(reply);
  // The typed readers need an object under "data": `[]` stops here and `{"data":null}` at the
  // second check, both having gone through the error readers only.
  if (!reply.is_object()) return;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return;
  api::read_viewer_profile_data(*data);
  auto app = api::read_fetch_core_application_data(*data);
  if (app.error) app.error->debug_text();
}

// The stubbed post_form answers both token requests with the same status and body, so the fuzzed
// text reaches the two reply readers without a network call. The lambda holds references to this
// function's parameters, so `services` must not outlive the call.
void setup_reply(std::string_view body, int status) {
  auth::SetupAuthServices services;
  services.post_form = [&](const std::string&, const api::Token&,
                           const std::vector<std::pair<std::string, std::string>>&) {
    return auth::FormReply{status, "", std::string(body)};
  };
  // A refusal by the first reader is dropped here so that the second still gets the body; an Error
  // from the second goes on to the entry point's catch.
  try {
    auth::mint_headset_session_token(services, api::Token::checked("account", "in the target"));
  } catch (const Error&) {
  }
  auth::fetch_device_secret(services, api::Token::checked("profile", "in the target"));
}

void assets(std::string_view body) {
  auto reply = knowledge::assets::parse_search_response(body);
  auto output = knowledge::assets::search_output(reply, "query", 5);
  for (auto format : kFormats) knowledge::assets::format_asset_search(output, format);
}

void docs(std::string_view body) {
  auto reply = knowledge::docs::parse_palto_response(body);
  knowledge::docs::DocSearchOutput output;
  for (const auto& item : reply.results) {
    output.results.push_back(knowledge::docs::to_search_hit(item));
  }
  // A count stated in the reply is kept even when it disagrees with the list: two results with a
  // count of 9 show 9, and two results without a count show 2.
  output.count = reply.count.value_or(output.results.size());
  auto site = knowledge::docs::DocsSite::built_in();
  for (auto format : kFormats) {
    knowledge::docs::format_doc_search_output(site, output, "query", format);
  }
}

// One body is tried as a search reply and then as a detail reply. The inner catch covers the
// search half only, since a body that fits one shape may well be refused by the other.
void api_refs(std::string_view body, knowledge::api_refs::ApiRefEngine engine) {
  namespace refs = knowledge::api_refs;
  try {
    auto hits = refs::parse_api_search_reply(body);
    refs::format_api_search_results("query", refs::engine_name(engine), hits, hits.size(),
                                    hits.size());
    for (auto format : kFormats) {
      refs::format_api_search_output(hits, "query", refs::engine_name(engine), format);
    }
  } catch (const Error&) {
  }
  auto details = refs::parse_api_detail_reply(body, engine);
  for (auto format : kFormats) refs::format_api_details_output(details, format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    // The remainder keeps every first byte usable: 9 picks case 1, as 1 does. A one-byte input
    // gives its reader an empty body.
    switch (data[0] % 8) {
      case 0: api::read_profile_token_response(body); break;
      case 1: generic(body); break;
      case 2: setup_reply(body, 200); break;
      case 3:
        // The same body is read under each status, so an input covers whatever the error reader
        // decides by status.
        for (long status : {400L, 401L, 403L, 404L, 429L, 503L}) {
          api::ApiError::from_status(status, body);
        }
        break;
      case 4: assets(body); break;
      case 5: docs(body); break;
      case 6: api_refs(body, knowledge::api_refs::ApiRefEngine::Unity); break;
      case 7: api_refs(body, knowledge::api_refs::ApiRefEngine::UnrealUe5); break;
    }
  } catch (const Error&) {
  }
  return 0;
}
