// The status and help tools of the system family.
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/errors.hpp"
#include "cli/markdown.hpp"
#include "mcp/catalog/run_schema.hpp"
#include "mcp/logging.hpp"
#include "mcp/tools/record_route.hpp"
#include "mcp/tools/state.hpp"
#include "mcp/tools/system.hpp"
#include "mcp/tools/tool_call.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace vorn::mcp::tools {

namespace {

constexpr std::string_view kSystemToolsLog = "vorn_lib::mcp::tools::system";

// An unknown topic as the refusal repeats it: no more than a line of it, so
// that a topic of megabytes is not sent back whole.
std::string shown_topic(const std::string& topic) {
  constexpr std::size_t kLineChars = 80;
  // Without a line break `find_first_of` gives npos, and `substr` then keeps the whole topic.
  std::string_view line = std::string_view(topic).substr(0, topic.find_first_of("\r\n"));
  std::string_view kept = first_chars(line, kLineChars);
  // The sizes are equal only when neither the line break nor the character limit cut anything, so
  // "app" is shown as it stands and "app\nx" as "app...".
  if (kept.size() == topic.size()) return topic;
  return std::string(kept) + "...";
}

ToolOutcome resolve_auth_status() {
  std::optional<auth::ResolvedToken> token;
  try {
    token = auth::TokenResolver{}.resolve();
  } catch (const auth::TokenError& e) {
    return ToolOutcome::failure(e.what());
  } catch (const api::TokenRefused& e) {
    return ToolOutcome::failure(e.what());
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one stays last: the token errors above answer
    // with their own text, without this prefix.
    return ToolOutcome::failure(fmt::format("Token resolver task panicked: {}", e.what()));
  }
  return ToolOutcome::success(auth_status_answer(token));
}

ToolOutcome auth_status(ServerState& server, const RequestRecord& r) {
  // Refused before anything else: no log line, no telemetry.
  if (!server.debug()) return ToolOutcome::failure(std::string(kDebugToolsDisabled));
  ToolCallRecord record("auth_status", r);
  mcp_log(kSystemToolsLog, log::Level::Info, "Tool called: auth_status");
  return record.finish(resolve_auth_status());
}

ToolOutcome vorn_cli_help(ServerState&, const RequestRecord& r) {
  ToolCallRecord record("vorn_cli_help", r);
  mcp_log(kSystemToolsLog, log::Level::Info, "Tool called: vorn_cli_help with topic={}",
          debug_field(r, "topic"));
  return record.finish(cli_help_outcome(r.get<std::string>("topic")));
}

}  // namespace

// Both cases give the same five keys in the same order, so a reader can rely on them. Only
// `authenticated` and `source` depend on the token; the email, name and user id are null even when
// a token was found.
std::string auth_status_answer(const std::optional<auth::ResolvedToken>& token) {
  nlohmann::ordered_json answer;
  answer["authenticated"] = token.has_value();
  answer["email"] = nullptr;
  answer["name"] = nullptr;
  answer["source"] = token ? nlohmann::ordered_json(auth::token_source_text(token->source))
                           : nlohmann::ordered_json(nullptr);
  answer["user_id"] = nullptr;
  return to_pretty_json(answer);
}

ToolOutcome cli_help_outcome(const std::optional<std::string>& topic) {
  const cli::Command tree = catalog::help_command_tree();
  std::string out;
  if (!topic) {
    cli::write_command_markdown(tree, out, 1);
    return ToolOutcome::success(std::move(out));
  }
  // Filled while the loop searches, so the list is complete only when no command matched, which is
  // the one case that uses it.
  std::vector<std::string> names;
  for (const cli::Command& sub : tree.subcommands) {
    if (sub.name == *topic) {
      cli::write_command_markdown(sub, out, 1);
      return ToolOutcome::success(std::move(out));
    }
    // "help" is left out of the suggestions only: the comparison above comes first, so a
    // subcommand of that name would still be found when asked for.
    if (sub.name != "help") names.push_back(sub.name);
  }
  return ToolOutcome::failure(fmt::format("Unknown topic: '{}'. Available topics: {}",
                                          shown_topic(*topic), fmt::join(names, ", ")));
}

ToolRouter system_tool_router() {
  ToolRouter router;
  router.add_route(record_server_tool_route("auth_status", &auth_status));
  router.add_route(record_server_tool_route("vorn_cli_help", &vorn_cli_help, true));
  return router;
}

}  // namespace vorn::mcp::tools
