// A tool call's arguments as the server takes them: the first byte picks the
// tool, the rest is the arguments object, read as the session reads a line
// and checked as the server checks every call's arguments (no text holding
// a NUL, or longer than 1 MiB, goes further). The object goes through the tool's record reader (or
// vorn_run's request reader) and then through what the tool does with the
// record before any child, headset or service is involved: the child
// argument lists, the logcat words, the documentation scope and page
// address, the engine and screenshot method words, the capture checks and
// configuration. A child argument list that still holds a NUL would reach
// the child cut, past the checks that read it whole: it aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "knowledge/api_refs.hpp"
#include "device/capture.hpp"
#include "knowledge/docs.hpp"
#include "perf/capture.hpp"
#include "perf/config.hpp"
#include "perf/traces.hpp"
#include "mcp/catalog/definitions.hpp"
#include "mcp/catalog/run_schema.hpp"
#include "mcp/protocol.hpp"
#include "mcp/request.hpp"
#include "mcp/router.hpp"
#include "mcp/tools/adb.hpp"
#include "mcp/tools/app.hpp"
#include "mcp/tools/device.hpp"
#include "mcp/tools/docs.hpp"
#include "mcp/tools/files.hpp"
#include "mcp/tools/system.hpp"
#include "mcp/tools/vorn_run.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

using namespace vorn;
using namespace vorn::mcp;

namespace {

// Each step on its own: a refusal of one word must not hide the next reader.
template <typename F>
void step(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

// The words a child would get; none may hold a NUL.
void child_words(const tools::ChildArgs& args) {
  const auto* line = std::get_if<tools::ChildCommandLine>(&args);
  if (!line) return;
  for (const std::string& word : line->argv()) {
    if (word.find('\0') != std::string::npos) std::abort();
  }
}

void text_fields(const RequestRecord& r) {
  using Text = std::string;
  auto text = [&](std::string_view field) -> std::optional<Text> {
    for (const auto& f : r.spec().fields) {
      if (f.name == field) return r.get<Text>(field);
    }
    return std::nullopt;
  };
  if (auto scope = text("scope")) tools::docs_scope_to_category(*scope);
  if (auto mode = text("mode")) {
    tools::docs_result_limit(*mode, 3);
    perf::parse_perfetto_mode(*mode);
  }
  if (auto url = text("url")) {
    static const knowledge::docs::DocsSite site = knowledge::docs::DocsSite::built_in();
    tools::docs_tool_page_url(site, *url);
  }
  if (auto engine = text("engine")) {
    step([&] { knowledge::api_refs::parse_api_ref_engine(*engine); });
  }
  if (auto method = text("method")) step([&] { device::parse_screenshot_method(*method); });
  if (auto hex = text("hex_str")) perf::parse_hex_timestamp(*hex);
  if (auto id = text("session_id")) perf::file_name_problem(*id);
  perf::CaptureOptions capture;
  capture.app = text("app");
  capture.output_name = text("output_name");
  if (capture.app) step([&] { perf::check_app_text(*capture.app); });
  if (capture.output_name) {
    step([&] { perf::check_output_name(*capture.output_name); });
    perf::capture_output_name(capture);
  }
  step([&] { perf::build_capture_config(capture, capture.app.value_or("*")); });
}

void record_tool(const catalog::ToolSpec& tool, const Json& arguments) {
  const RequestRecord r = read_request(tool.record(), arguments);
  r.text_form();
  for (const auto& f : r.spec().fields) tools::debug_field(r, f.name);
  const std::string_view name = tool.name;
  if (name == "vorn_app") child_words(tools::build_app_args(r));
  if (name == "vorn_files") child_words(tools::build_files_args(r));
  if (name == "vorn_device") child_words(tools::action_to_argv(r));
  if (name == "vorn_orvane_xr_install") child_words(tools::build_orvane_xr_install_args(r));
  if (name == "get_device_logcat") {
    tools::logcat_options_from_request(r);
    tools::logcat_options_from_request(r, 4242);
  }
  text_fields(r);
}

void run_tool(const Json& arguments) {
  auto request = tools::parse_run_request(arguments);
  auto* run = std::get_if<tools::RunRequest>(&request);
  if (!run) return;
  auto argv = tools::build_run_argv(catalog::run_command_tree(), *run);
  child_words(argv);
  if (auto* line = std::get_if<tools::ChildCommandLine>(&argv)) {
    tools::refuse_run(*run, line->argv());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& tools_list = catalog::tool_specs();
  const catalog::ToolSpec& tool = tools_list[data[0] % tools_list.size()];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  OrderedJson document;
  try {
    document = util::parse_json_strict(text);
  } catch (const Error&) {
    return 0;
  }
  // The session refuses arguments that are not an object before any tool,
  // and the server those holding a NUL or an overlong text.
  if (!document.is_object()) return 0;
  if (argument_problem(document)) return 0;
  const Json arguments = into_map_json(std::move(document));
  try {
    if (tool.record) {
      record_tool(tool, arguments);
    } else if (tool.name == "vorn_run") {
      run_tool(arguments);
    }
  } catch (const Error&) {
  }
  return 0;
}
