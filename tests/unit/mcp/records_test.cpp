/*
 * Checks the catalog's request records from both sides: the schema that clients are shown and the
 * reading of the arguments they send. The first test writes each listed record's schema as text
 * and compares it with a golden file named after the record. The second passes JSON arguments
 * through read_request and compares either the finished record's text form or the error message.
 * Together they fix field names, defaults, null handling and error wording, so a change to a
 * record usually shows up in both.
 */
#include "mcp/catalog/records.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vorn::mcp::catalog {
namespace {

// Set VORN_UPDATE_GOLDEN=1 to rewrite the files from the current schemas.
TEST(RecordSchemas, MatchTheirGoldenFiles) {
  // The list is kept by hand and the golden folder is not scanned, so a new record has no schema
  // check until it is added here.
  const RecordSpec* specs[] = {&vorn_app_request(),           &vorn_files_request(),
                               &vorn_device_request(),        &get_logcat_request(),
                               &take_screenshot_request(),
                               &vexa_docs_search_request(),   &vexa_docs_get_page_request(),
                               &auth_status_request(),        &vorn_cli_help_request(),
                               &search_api_ref_request(),     &get_api_details_request(),
                               &vexa_assets_search_request(), &get_traces_request(),
                               &load_trace_request(),         &run_sql_query_request(),
                               &analyze_trace_request(),      &compare_traces_request(),
                               &trace_thread_state_request(), &get_gpu_counters_request(),
                               &get_perfetto_context_request(), &hex_to_datetime_request(),
                               &capture_perfetto_trace_request(),
                               &start_perfetto_capture_request(),
                               &stop_perfetto_capture_request(), &vorn_unity_setup_request(),
                               &vorn_orvane_xr_install_request()};
  // The path leads into the source tree, so an update run rewrites the golden files there and not
  // copies in a build folder.
  const std::filesystem::path dir = std::filesystem::path(VORN_SOURCE_DIR) / "tests/unit/mcp/golden";
  for (const RecordSpec* spec : specs) {
    SCOPED_TRACE(spec->name);
    const auto path = dir / (spec->name + ".json");
    // The comparison is on exact text, so the two-space indent and the final newline are part of
    // what a golden file must hold.
    const std::string text = request_schema(*spec).dump(2) + "\n";
    // The file is written before it is read back, so an update run compares the schema with itself
    // and accepts whatever it now is. The changed files have to be read to see whether the new
    // schema is the intended one.
    if (std::getenv("VORN_UPDATE_GOLDEN")) test::write_file(path, text);
    EXPECT_EQ(text, test::read_file(path));
  }
}

// Each row goes through the same path: the text is parsed, read against the record, and turned
// back into text with the defaults filled in. Fields come out in the record's order and not in the
// caller's, so `project_path` given before `action` is still written after it.
TEST(RecordReading, EmptyCallsAndEdgeCases) {
  struct Case {
    const RecordSpec* spec;
    const char* args;
    // One string serves both outcomes. A row that expects an error but is accepted therefore fails
    // by showing the record's JSON, and the reverse shows the error text.
    const char* result;  // the text form, or the reader's error
  };
  // Leaving a field out and sending null are different things. An omitted `clear` becomes false,
  // but a null one is refused, because null fits just the optional types: `pid` takes it and stays
  // null. Fields of the same name can differ between records, as `max_results` may be null in the
  // API reference search but not in the documentation search. Plain string fields are not checked
  // against known values at this stage, so "LIST", "yaml" and "Unreal_UE5" pass through unchanged.
  const Case cases[] = {
      {&get_logcat_request(), "{}",
       R"({"lines":1000,"tag":null,"level":null,"package":null,"pid":null,"filters":[],"format":null,"buffer":null,"regex":null,"clear":false,"target":null})"},
      {&get_logcat_request(), R"({"lines":0,"pid":null,"target":"S2"})",
       R"({"lines":0,"tag":null,"level":null,"package":null,"pid":null,"filters":[],"format":null,"buffer":null,"regex":null,"clear":false,"target":"S2"})"},
      // A name the record does not have is refused, never dropped: vorn_run's
      // `device` would leave the server's headset answering.
      {&get_logcat_request(), R"({"lines":0,"device":"S2"})",
       "unknown field `device`, expected one of `lines`, `tag`, `level`, `package`, `pid`, "
       "`filters`, `format`, `buffer`, `regex`, `clear`, `target`"},
      {&take_screenshot_request(), R"({"device":"S2"})",
       "unknown field `device`, expected one of `width`, `height`, `method`, `target`"},
      {&take_screenshot_request(), R"({"target":7})", "invalid type: integer `7`, expected a string"},
      {&get_logcat_request(), R"({"lines":5000000000})",
       "invalid value: integer `5000000000`, expected u32"},
      {&get_logcat_request(), R"({"pid":"1234"})", R"(invalid type: string "1234", expected u32)"},
      {&get_logcat_request(), R"({"filters":"Unity:W"})",
       R"(invalid type: string "Unity:W", expected a sequence)"},
      {&get_logcat_request(), R"({"clear":null})", "invalid type: null, expected a boolean"},
      {&take_screenshot_request(), "{}",
       R"({"width":1024,"height":1024,"method":"vexacam","target":null})"},
      {&take_screenshot_request(), R"({"method":null})", "invalid type: null, expected a string"},
      {&take_screenshot_request(), R"({"width":1920.0})",
       "invalid type: floating point `1920.0`, expected u32"},
      {&vorn_unity_setup_request(), "{}", "missing field `project_path`"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj"})",
       R"({"action":"inject","project_path":"C:/Proj","force":false,"auto_run":true})"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj","action":"Check"})",
       "unknown variant `Check`, expected `inject` or `check`"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj","action":null})",
       "invalid type: null, expected string or map"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj","action":{"check":null}})",
       R"({"action":"check","project_path":"C:/Proj","force":false,"auto_run":true})"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj","action":{}})",
       "invalid value: map, expected map with a single key"},
      {&vorn_unity_setup_request(),
       R"({"project_path":"C:/Proj","action":{"check":null,"inject":null}})",
       "invalid value: map, expected map with a single key"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj","action":{"Check":null}})",
       "unknown variant `Check`, expected `inject` or `check`"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj","action":{"check":5}})",
       "invalid type: integer `5`, expected unit"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj","action":5})",
       "invalid type: integer `5`, expected string or map"},
      {&vorn_unity_setup_request(), R"({"project_path":"C:/Proj","action":"check"})",
       R"({"action":"check","project_path":"C:/Proj","force":false,"auto_run":true})"},
      {&vorn_unity_setup_request(), R"({"project_path":null,"action":1})",
       "invalid type: integer `1`, expected string or map"},
      {&vorn_orvane_xr_install_request(), R"({"name":null})", R"({"execute":false,"name":null})"},
      {&vexa_docs_search_request(), R"({"query":"hand tracking"})",
       R"({"query":"hand tracking","scope":"auto","mode":"verify","response_format":"concise","max_results":5})"},
      {&vexa_docs_search_request(), R"({"query":"x","max_results":null})",
       "invalid type: null, expected u32"},
      {&vexa_docs_search_request(), R"({"query":"x","scope":null})",
       "invalid type: null, expected a string"},
      {&vexa_docs_search_request(), R"({"Query":"x"})",
       "unknown field `Query`, expected one of `query`, `scope`, `mode`, `response_format`, "
       "`max_results`"},
      {&vorn_cli_help_request(), R"({"command":"adb"})", R"({"topic":"adb"})"},
      {&vorn_cli_help_request(), R"({"topic":"adb","command":"device"})", "duplicate field `topic`"},
      {&vorn_cli_help_request(), R"({"command":null,"topic":"adb"})", "duplicate field `topic`"},
      {&vorn_cli_help_request(), R"({"command":null})", R"({"topic":null})"},
      {&auth_status_request(), R"({"verbose":true})", "unknown field `verbose`, there are no fields"},
      {&search_api_ref_request(), R"({"query":"OnSelect","max_results":null})",
       R"({"query":"OnSelect","engine":"unity","max_results":null})"},
      {&search_api_ref_request(), R"({"query":"OnSelect","max_results":-1})",
       "invalid value: integer `-1`, expected u32"},
      {&get_api_details_request(), R"({"name":"AZELKRoom","engine":"Unreal_UE5"})",
       R"({"name":"AZELKRoom","engine":"Unreal_UE5"})"},
      {&vexa_assets_search_request(), R"({"prompt":"office chair","number_of_models":50})",
       R"({"prompt":"office chair","number_of_models":50})"},
      {&vexa_assets_search_request(), R"({"prompt":"c","number_of_models":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {&vexa_docs_get_page_request(), "{}", "missing field `url`"},
      {&get_traces_request(), "{}", R"({"limit":10})"},
      {&get_traces_request(), R"({"limit":null})", "invalid type: null, expected usize"},
      {&get_traces_request(), R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {&capture_perfetto_trace_request(), "{}",
       R"({"mode":null,"duration_ms":null,"app":null,"output_name":null,"target":null,"gpu_render_stage":false,"gpu_metrics":true,"cpu_scheduling":true,"xr_runtime":false,"vulkan_layer":false,"extended_scheduling":false})"},
      {&capture_perfetto_trace_request(), R"({"duration_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {&start_perfetto_capture_request(), R"({"gpu_metrics":null})",
       "invalid type: null, expected a boolean"},
      {&trace_thread_state_request(), R"({"utid":12})",
       R"({"session_id":null,"utid":12,"start_ts":0,"end_ts":1000000000000000000})"},
      {&trace_thread_state_request(), "{}", "missing field `utid`"},
      {&get_gpu_counters_request(), R"({"start_ts":[1,2],"end_ts":[]})",
       R"({"session_id":null,"start_ts":[1,2],"end_ts":[]})"},
      {&get_gpu_counters_request(), R"({"start_ts":[1,2]})", "missing field `end_ts`"},
      {&get_gpu_counters_request(), R"({"start_ts":["1"],"end_ts":[]})",
       R"(invalid type: string "1", expected i64)"},
      {&stop_perfetto_capture_request(), R"({"pid":4321})", "missing field `output_name`"},
      {&stop_perfetto_capture_request(), R"({"pid":4321,"output_name":"x","target":"S2"})",
       R"({"pid":4321,"output_name":"x","target":"S2"})"},
      {&hex_to_datetime_request(), R"({"hex_str":1700000000})",
       "invalid type: integer `1700000000`, expected a string"},
      {&hex_to_datetime_request(), R"({"hex_str":"65A1B2C3","tz":"UTC"})",
       "unknown field `tz`, expected `hex_str`"},
      {&vorn_app_request(), R"({"action":"LIST"})",
       R"({"action":"LIST","package":null,"apk_path":null,"activity":null,"target":null,"app_type":null,"replace":null,"grant_permissions":null,"downgrade":null,"keep_data":null,"format":"json"})"},
      {&vorn_app_request(), R"({"action":"list","format":null})",
       "invalid type: null, expected a string"},
      {&vorn_app_request(), R"({"action":"install","replace":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {&vorn_files_request(), "{}", "missing field `action`"},
      {&vorn_device_request(), R"({"action":"wait","state":"asleep","format":"yaml"})",
       R"({"action":"wait","target":null,"address":null,"state":"asleep","enable":null,"format":"yaml"})"},
      {&vorn_orvane_xr_install_request(), R"({"execute":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
  };
  // More rules the rows hold: an integer must fit its type, so 4294967296, one above the largest
  // u32, is an invalid value, while 1920.0 is an invalid type even though it is whole. An
  // enumeration is given as a name or as a map with that name as its one key and null as its
  // value, so {"check":null} reads as "check". `command` is a second name for `topic`, and sending
  // both is a duplicate even when one of them is null.
  for (const auto& c : cases) {
    // The record's name is needed beside the arguments, since several rows send the same "{}" to
    // different records.
    SCOPED_TRACE(c.spec->name + " " + c.args);
    std::string result;
    // Just ArgumentError is turned into a result. An exception of another type, such as one from a
    // malformed row, fails the test instead of being compared as an expected message.
    try {
      result = read_request(*c.spec, Json::parse(c.args)).text_form();
    } catch (const ArgumentError& e) {
      // When several members are wrong, one message is reported. For
      // {"project_path":null,"action":1} it is the one about `action`, which comes first by name.
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
}  // namespace vorn::mcp::catalog
