/*
 * Describes the arguments of the tools as data, one function per request record, from which the
 * catalog derives the input schemas. Each function builds its record in a local static on the
 * first call and returns the same object afterwards, so callers may keep references to it. The
 * helpers in the unnamed namespaces fill in the repetitive parts: field and optional make single
 * fields, with_words attaches accepted words by field name, and with_flags appends the capture
 * switches. The descriptions and defaults are what the assistant reads, so defaults named only in
 * prose must agree with the code that runs the tool.
 */
#include "mcp/catalog/records.hpp"

#include <fmt/format.h>

#include "util/build_settings.hpp"

namespace vorn::mcp::catalog {

namespace {

// The host of Unity's package registry, from which the project bootstrap
// fetches the template manifest.
constexpr const char* kUnityRegistryHost = "packages.unity.com";

// Builds a field that needs neither the fifth nor the sixth member of FieldSpec. The default is a
// std::optional around a JSON value, which keeps two cases apart: std::nullopt means that no
// default is given, while Json(nullptr) means that the default is null. Leaving the argument out
// is therefore not the same as passing null.
FieldSpec field(const char* name, FieldType type, const char* description,
                std::optional<Json> default_value = std::nullopt) {
  // The order of these values must follow the members of FieldSpec. The words member is not set
  // here; with_words fills it later.
  return {name, type, description, std::move(default_value), "", nullptr};
}

// The record with the words its tool takes in some of its text fields
// (FieldSpec::words), by field name.
RecordSpec with_words(RecordSpec spec,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& words) {
  // Matches by name, so the order of the pairs need not follow the order of the fields. A name
  // that no field has changes nothing and reports nothing, which makes the spelling in these lists
  // part of the contract.
  for (const auto& [name, list] : words) {
    // The loop variable must be a non-const reference, since the change has to land in the record
    // and not in a copy. Its name hides the helper function field inside the loop.
    for (FieldSpec& field : spec.fields) {
      if (field.name == name) field.words = list;
    }
  }
  // The parameter is this function's own copy, so returning it moves the record out without
  // touching the caller's.
  return spec;
}

// Shared by the three records whose output is formatted by vorn: apps, files and devices. Unlike
// the constexpr texts nearby, this vector is constructed during start-up, so those records must
// not be requested from the static initialisers of another source file, where it might still be
// empty.
const std::vector<std::string> kFormatWords = {"json", "table", "plain"};

// An optional field that publishes null as its default.
FieldSpec optional(const char* name, FieldType type, const char* description) {
  // Null as a published default tells a caller that leaving the field out and sending null mean
  // the same. The type is still passed separately and should be one of the Optional kinds, because
  // a plain String or Boolean would not admit its own default.
  return field(name, type, description, Json(nullptr));
}

// Names the same three words as kFormatWords and the default that the records publish as
// Json("json"); the three have to change together.
constexpr const char* kFormatDescription = "Output format: 'json' (default), 'table', or 'plain'.";
// For the tools that hand the serial on to vorn. vorn_device words its target field slightly
// differently and so does not use this constant.
constexpr const char* kTargetDescription =
    "Device serial used to disambiguate when more than one device is connected. Optional; "
    "passed to vorn as the global `--device <serial>` flag.";
// The same choice for the tools that reach the headset themselves.
constexpr const char* kDeviceToolTarget =
    "Device serial used to disambiguate when more than one device is connected. Optional; "
    "without it, the headset this server was started with (`-d`), else the only one connected.";

}  // namespace

// Only action lacks a default. package and apk_path are optional in type even though some actions
// need them, because the need depends on the action: launch wants package, install wants apk_path
// and list wants neither. That rule exists here only as description text, so the record alone does
// not tell whether a call is complete.
const RecordSpec& vorn_app_request() {
  // The fields come first, then the word lists keyed by field name. app_type has a word list and a
  // null default at once, so null has to be accepted beside the three words and stands for 'all'.
  static const RecordSpec spec = with_words(RecordSpec{
      "VornAppRequest",
      "Request parameters for `vorn_app`.",
      {
          field("action", FieldType::String,
                "Action to run. One of:\n"
                "- list: list installed apps (target=<serial> optional; app_type=<all|user|system> "
                "optional, default 'all')\n"
                "- info: Android manifest, version, and signing info for an installed app "
                "(package=<package>)\n"
                "- install: install an APK (apk_path=<path>; replace, grant_permissions, "
                "downgrade are optional bools)\n"
                "- uninstall: uninstall an app (package=<package>; keep_data optional bool) "
                "\u2014 destructive\n"
                "- launch: launch an app (package=<package>; activity optional)\n"
                "- stop: force stop an app (package=<package>)\n"
                "- clear: clear app data (package=<package>) \u2014 destructive"),
          optional("package", FieldType::OptionalString,
                   "Android package name (e.g. com.brevak.myapp). Required for info / uninstall / "
                   "launch / stop / clear."),
          optional("apk_path", FieldType::OptionalString,
                   "Filesystem path to an APK on the developer's machine. Required for "
                   "action='install'."),
          optional("activity", FieldType::OptionalString,
                   "Activity to launch (e.g. .MainActivity). Optional; defaults to the package's "
                   "launcher activity. Only used with action='launch'."),
          optional("target", FieldType::OptionalString, kTargetDescription),
          optional("app_type", FieldType::OptionalString,
                   "Filter for action='list': 'all', 'user' (third-party), or 'system'. Defaults "
                   "to 'all'."),
          optional("replace", FieldType::OptionalBoolean,
                   "Replace the existing installation (keep data). Only used with "
                   "action='install'."),
          optional("grant_permissions", FieldType::OptionalBoolean,
                   "Grant all runtime permissions on install. Only used with action='install'."),
          optional("downgrade", FieldType::OptionalBoolean,
                   "Allow version downgrade. Only used with action='install'."),
          optional("keep_data", FieldType::OptionalBoolean,
                   "Keep app data and cache when uninstalling. Only used with "
                   "action='uninstall'."),
          field("format", FieldType::String, kFormatDescription, Json("json")),
      }},
      {{"action", {"list", "info", "install", "uninstall", "launch", "stop", "clear"}},
       {"app_type", {"all", "user", "system"}},
       {"format", kFormatWords}});
  return spec;
}

// path, src and dest are all optional in type because each action uses a different subset: ls, rm
// and mkdir read path, while push and pull read src and dest. For push both are needed; for pull
// dest may be left out.
const RecordSpec& vorn_files_request() {
  // The published default of parents is null and not true, and that of path is null and not
  // '/sdcard/'. The real defaults are named in the text and depend on the action, so they have to
  // be applied where the action is carried out.
  static const RecordSpec spec = with_words(RecordSpec{
      "VornFilesRequest",
      "Request parameters for `vorn_files`.",
      {
          field("action", FieldType::String,
                "Action to run. One of:\n"
                "- ls: list files on the device (path=<remote path> optional, default "
                "'/sdcard/'; all=true|false to include hidden)\n"
                "- push: upload a local file (src=<local path>, dest=<remote path>)\n"
                "- pull: download a file from the device (src=<remote path>; dest=<local path> "
                "optional, defaults to current directory)\n"
                "- rm: delete a file or directory (path=<remote path>; recursive optional bool) "
                "\u2014 destructive\n"
                "- mkdir: create a directory (path=<remote path>; parents optional bool, default "
                "true)"),
          optional("path", FieldType::OptionalString,
                   "Remote path on the device. Used by ls / rm / mkdir; defaults to '/sdcard/' "
                   "for ls."),
          optional("src", FieldType::OptionalString,
                   "Source path. Required for push (local) and pull (remote)."),
          optional("dest", FieldType::OptionalString,
                   "Destination path. Required for push (remote); optional for pull (defaults to "
                   "current directory)."),
          optional("recursive", FieldType::OptionalBoolean,
                   "Recursively delete a directory. Only used with action='rm'."),
          optional("parents", FieldType::OptionalBoolean,
                   "Create parent directories as needed. Only used with action='mkdir' (default: "
                   "true)."),
          optional("all", FieldType::OptionalBoolean,
                   "Show hidden files. Only used with action='ls'."),
          optional("target", FieldType::OptionalString, kTargetDescription),
          field("format", FieldType::String, kFormatDescription, Json("json")),
      }},
      // "pull" comes last: followed by two words, the build's check of file
      // calls would read the list as the words of an adb pull.
      {{"action", {"ls", "push", "rm", "mkdir", "pull"}}, {"format", kFormatWords}});
  return spec;
}

// address, state and enable each serve particular actions and are null otherwise. For enable the
// null matters: proximity_set requires a value, and a default of false would make a forgotten
// argument look like a request to switch the sensor off.
const RecordSpec& vorn_device_request() {
  // The words of action are the names the assistant sends, not vorn's own subcommand names; the
  // record's description points to action_to_argv for the mapping between the two. A word added
  // here needs an entry there as well.
  static const RecordSpec spec = with_words(RecordSpec{
      "VornDeviceRequest",
      "Request parameters for `vorn_device`.\n\n"
      "Each `action` value maps to a fixed vorn subcommand invocation under\n"
      "`vorn device <subcommand>`. See [`action_to_argv`] for the full mapping.",
      {
          field("action", FieldType::String,
                "Action to run. One of:\n"
                "- list: list connected devices (no args)\n"
                "- info: full info for a single device (target=<serial>, optional)\n"
                "- connect: connect over WiFi (address=<ip:port>)\n"
                "- disconnect: disconnect from WiFi (address=<ip>, optional \u2014 disconnects "
                "all when unset)\n"
                "- wake: wake device from sleep (target=<serial>, optional)\n"
                "- reboot: reboot device (target=<serial>, optional; reversible mutation)\n"
                "- wait: wait for ADB state (state=<device|recovery|sideload|bootloader>)\n"
                "- battery: battery info (target=<serial>, optional)\n"
                "- controllers: paired-controller info (target=<serial>, optional)\n"
                "- proximity_get: current proximity sensor state (target=<serial>, optional)\n"
                "- proximity_set: set proximity sensor (enable=true|false; target=<serial>, "
                "optional)"),
          optional("target", FieldType::OptionalString,
                   "Device serial used to disambiguate when more than one device is connected. "
                   "Optional for read actions; passed to vorn as the global `--device <serial>` "
                   "flag."),
          optional("address", FieldType::OptionalString,
                   "WiFi address (ip or ip:port). Required for action='connect'; optional for "
                   "action='disconnect'."),
          optional("state", FieldType::OptionalString,
                   "ADB state to wait for. Required for action='wait'. One of: device, recovery, "
                   "sideload, bootloader."),
          optional("enable", FieldType::OptionalBoolean,
                   "Whether the proximity sensor should be enabled. Required for "
                   "action='proximity_set'."),
          field("format", FieldType::String, kFormatDescription, Json("json")),
      }},
      {{"action",
        {"list", "info", "connect", "disconnect", "wake", "reboot", "wait", "battery",
         "controllers", "proximity_get", "proximity_set"}},
       {"state", {"device", "recovery", "sideload", "bootloader"}},
       {"format", kFormatWords}});
  return spec;
}

// Most text filters use field without a default, while target uses optional and so publishes null.
// Both may be absent from a call; the difference is whether the schema shows a default. The prose
// default of format, threadtime, is therefore not a published one.
const RecordSpec& get_logcat_request() {
  // The format words here are logcat's own output formats and have nothing to do with
  // kFormatWords. level takes the one-letter priorities, and since it is a minimum, 'W' also lets
  // E and F through. filters defaults to an empty list rather than null, so it can be walked
  // without a null check.
  static const RecordSpec spec = with_words(RecordSpec{
      "GetLogcatRequest",
      "Request parameters for get_device_logcat.",
      {
          field("lines", FieldType::U32,
                "Number of log lines to retrieve from the device (default: 1000)", Json(1000)),
          field("tag", FieldType::OptionalString,
                "Filter logs by specific tag (e.g., 'Unity', 'System'). Use None for all tags"),
          field("level", FieldType::OptionalString,
                "Minimum log level to filter by (V=Verbose, D=Debug, I=Info, W=Warning, E=Error, "
                "F=Fatal)"),
          field("package", FieldType::OptionalString,
                "Filter logs by specific package name (e.g., 'com.brevak.vrshell')"),
          field("pid", FieldType::OptionalU32, "Filter logs by specific process ID"),
          field("filters", FieldType::StringList,
                "Filter expressions in tag:priority format (e.g., ['Unity:W', "
                "'ActivityManager:I', '*:S'])",
                Json::array()),
          field("format", FieldType::OptionalString,
                "Output format: brief, long, process, raw, tag, thread, threadtime (default), "
                "time"),
          field("buffer", FieldType::OptionalString,
                "Log buffer to read from: main, system, crash, radio, events, all, default"),
          field("regex", FieldType::OptionalString, "Regex pattern to filter log messages"),
          field("clear", FieldType::Boolean,
                "Whether to clear existing logs before retrieving new ones", Json(false)),
          optional("target", FieldType::OptionalString, kDeviceToolTarget),
      }},
      {{"level", {"V", "D", "I", "W", "E", "F"}},
       {"format", {"brief", "long", "process", "raw", "tag", "thread", "threadtime", "time"}},
       {"buffer", {"main", "system", "crash", "radio", "events", "all", "default"}}});
  return spec;
}

// With no arguments a call asks for a 1024 by 1024 image through 'vexacam'. Setting one dimension
// leaves the other at its default, so a width of 512 alone describes a 512 by 1024 image.
const RecordSpec& take_screenshot_request() {
  static const RecordSpec spec = with_words(RecordSpec{
      "TakeScreenshotRequest",
      "Request parameters for take_screenshot.",
      {
          field("width", FieldType::U32, "Screenshot width in pixels (default: 1024)", Json(1024)),
          field("height", FieldType::U32, "Screenshot height in pixels (default: 1024)",
                Json(1024)),
          field("method", FieldType::String,
                "Screenshot capture method - 'vexacam' uses Vexa's camera service, 'screencap' "
                "uses Android's screencap as fallback",
                Json("vexacam")),
          optional("target", FieldType::OptionalString, kDeviceToolTarget),
      }},
      {{"method", {"vexacam", "screencap"}}});
  return spec;
}

// query is the only field without a default, so a bare question is a complete request: scope auto,
// mode verify, concise snippets. max_results is published as 5 whatever the mode, although it has
// an effect only with 'search'.
const RecordSpec& vexa_docs_search_request() {
  // The ten scope words repeat the list in the description of scope, and the defaults 'auto',
  // 'verify' and 'concise' must each be among the words of their field, or a call that relies on a
  // default would carry a word outside the list.
  static const RecordSpec spec = with_words(RecordSpec{
      "VexaDocsSearchRequest",
      "Request parameters for `vexa_docs_search`.",
      {
          field("query", FieldType::String,
                "Natural-language question or claim to verify against Vexa developer docs."),
          field("scope", FieldType::String,
                "Optional scope: auto (default), unity, unreal, lumic_sdk, android, native, web, "
                "policy, distribution, design.",
                Json("auto")),
          field("mode", FieldType::String,
                "'verify' (default) returns top citations to ground an answer; 'search' returns a "
                "longer ranked list.",
                Json("verify")),
          field("response_format", FieldType::String,
                "'concise' (default) truncates snippets; 'detailed' returns longer snippets.",
                Json("concise")),
          field("max_results", FieldType::U32,
                "Max results. Only used when mode='search'. Default: 5.", Json(5)),
      }},
      {{"scope",
        {"auto", "unity", "unreal", "lumic_sdk", "android", "native", "web", "policy",
         "distribution", "design"}},
       {"mode", {"verify", "search"}},
       {"response_format", {"concise", "detailed"}}});
  return spec;
}

// The single field has no default, so a page must always be named.
const RecordSpec& vexa_docs_get_page_request() {
  // Written out in full because field takes a plain C string, while this description is joined at
  // run time with the site origin from the build settings. The adjacent literals are merged by the
  // compiler before the + is applied, so the origin lands between "or full " and "/pelinor/...".
  // The text is composed once, on the first call.
  static const RecordSpec spec{
      "VexaDocsGetPageRequest",
      "Request parameters for `vexa_docs_get_page`.",
      {
          {"url", FieldType::String,
           "doc_path or canonical_url from vexa_docs_search. Accepts short paths "
           "('documentation/unity/ts-adb.md') or full " +
               std::string(util::docs_site_default_origin()) + "/pelinor/... URLs.",
           std::nullopt, "", nullptr},
      }};
  return spec;
}

// Has no fields but is still a record, so the catalog sends it through request_schema with its own
// name and description. get_api_stats also takes no arguments, yet has no record at all.
const RecordSpec& auth_status_request() {
  static const RecordSpec spec{"AuthStatusRequest", "Request parameters for auth_status.", {}};
  return spec;
}

// Leaving topic out, or sending null, asks for help on all top-level commands.
const RecordSpec& vorn_cli_help_request() {
  // Written out in full because field always leaves the fifth member empty, whereas topic carries
  // "command" there.
  static const RecordSpec spec{
      "VornCliHelpRequest",
      "Request parameters for `vorn_cli_help`.",
      {
          {"topic", FieldType::OptionalString,
           "Specific subcommand to get help docs for (e.g., 'adb', 'device'). If not specified, "
           "returns help docs for all top-level vorn commands.",
           Json(nullptr), "command", nullptr},
      }};
  return spec;
}

// The default of 20 results is stated in the text while the published default is null, so the
// number has to be supplied where the search runs. Json(nullptr) passed to field gives the same
// result as the optional helper.
const RecordSpec& search_api_ref_request() {
  static const RecordSpec spec{
      "SearchApiRefRequest",
      "Request parameters for search_api_reference.",
      {
          field("query", FieldType::String,
                "Search terms (e.g., 'HandGrabInteractable OnSelect', 'XQRInput.Get button')"),
          field("engine", FieldType::String,
                "Which API index to search. Options: unity, unreal_ue4, unreal_ue5", Json("unity")),
          field("max_results", FieldType::OptionalU32,
                "Maximum number of results to return (default: 20)", Json(nullptr)),
      }};
  return spec;
}

// Unlike the search, this takes one exact name and has no result limit. engine has the same
// default, 'unity', in both records, so a name found by a search without an engine can be looked
// up without one as well.
const RecordSpec& get_api_details_request() {
  static const RecordSpec spec{
      "GetApiDetailsRequest",
      "Request parameters for get_api_details.",
      {
          field("name", FieldType::String,
                "The section name to look up (e.g., 'HandGrabInteractable', 'AZELKRoom')"),
          field("engine", FieldType::String,
                "Which API index to search. Options: unity, unreal_ue4, unreal_ue5", Json("unity")),
      }};
  return spec;
}

// prompt is required and one model is returned unless more are asked for. The limit of 10 is part
// of the description; the field type itself says only that the number is an unsigned 32-bit
// integer.
const RecordSpec& vexa_assets_search_request() {
  static const RecordSpec spec{
      "VexaAssetsSearchRequest",
      "Request parameters for vexa_assets_search.",
      {
          field("prompt", FieldType::String,
                "Text description of the 3D model to search for (e.g., 'red car', 'fantasy "
                "sword', 'office chair')"),
          field("number_of_models", FieldType::U32,
                "Number of models to return from search results (default: 1, max: 10)", Json(1)),
      }};
  return spec;
}

namespace {

// For the tools that find a trace by session alone: analyze_trace, trace_thread_state and
// get_counter_for_gpu_frames.
constexpr const char* kNewestTrace =
    "The file name of the trace (session ID). If omitted, uses the most recently captured trace.";
// For the two tools that also accept trace_path, loading and SQL queries. The added sentence
// settles which field wins when both are sent.
constexpr const char* kNewestTraceUnlessPath =
    "The file name of the trace (session ID). If omitted, uses the most recently captured trace. "
    "Ignored if trace_path is provided.";

// The six capture flags, shared by timed and background capture.
std::vector<FieldSpec> capture_flags() {
  // A new vector is built on each call, so the caller may move the fields out of it. The defaults
  // switch on GPU metrics and CPU scheduling and leave the other four off; 'custom' with no flags
  // set therefore asks for exactly those two. In the other modes the preset decides and the flags
  // are ignored, as each description says.
  return {
      field("gpu_render_stage", FieldType::Boolean,
            "Enable GPU render stage tracing. Only with mode 'custom'.", Json(false)),
      field("gpu_metrics", FieldType::Boolean, "Enable GPU metrics tracing. Only with mode 'custom'.",
            Json(true)),
      field("cpu_scheduling", FieldType::Boolean,
            "Enable CPU scheduling tracing. Only with mode 'custom'.", Json(true)),
      field("xr_runtime", FieldType::Boolean, "Enable XR runtime metrics. Only with mode 'custom'.",
            Json(false)),
      field("vulkan_layer", FieldType::Boolean,
            "Enable Vulkan OS layer tracing. Only with mode 'custom'.", Json(false)),
      field("extended_scheduling", FieldType::Boolean,
            "Enable extended scheduling events. Only with mode 'custom'.", Json(false)),
  };
}

// Appends the flags after the record's own fields, which keeps the main arguments first. The timed
// capture has five fields of its own and ends up with eleven; the background start has four and
// ends up with ten.
RecordSpec with_flags(RecordSpec spec) {
  // The range-based for keeps the temporary vector alive for the whole loop, and the non-const
  // reference lets each field be moved instead of copied.
  for (auto& f : capture_flags()) spec.fields.push_back(std::move(f));
  return spec;
}

}  // namespace

// limit has the type Size, so a negative count does not fit the field. Without it a call asks for
// at most 10 traces.
const RecordSpec& get_traces_request() {
  static const RecordSpec spec{
      "GetTracesRequest",
      "Request parameters for get_traces tool.",
      {field("limit", FieldType::Size, "Maximum number of traces to return (default: 10)",
             Json(10))}};
  return spec;
}

// Both fields are optional and neither has a published default, so an empty request is valid and
// means the newest trace. trace_path is a complete path, while session_id is only a file name
// within the traces directory.
const RecordSpec& load_trace_request() {
  static const RecordSpec spec{
      "LoadTraceRequest",
      "Request parameters for load_trace_for_analysis tool.",
      {field("session_id", FieldType::OptionalString, kNewestTraceUnlessPath),
       field("trace_path", FieldType::OptionalString,
             "Full path to a .pftrace or .ptrace file. If provided, loads from this exact path "
             "instead of looking in the traces directory.")}};
  return spec;
}

// The trace is chosen exactly as in load_trace_request. Only query is required, and it stands last
// in the record because the fields that choose the trace come first.
const RecordSpec& run_sql_query_request() {
  static const RecordSpec spec{
      "RunSqlQueryRequest",
      "Request parameters for run_sql_query tool.",
      {field("session_id", FieldType::OptionalString, kNewestTraceUnlessPath),
       field("trace_path", FieldType::OptionalString,
             "Full path to a .pftrace or .ptrace file. If provided, uses this exact path instead "
             "of looking in the traces directory."),
       field("query", FieldType::String, "SQL query to execute against the trace")}};
  return spec;
}

// focus is free text without a word list. Its five values, and 'overview' as the meaning of an
// absent value, are found only in the description here and in that of the tool.
const RecordSpec& analyze_trace_request() {
  static const RecordSpec spec{
      "AnalyzeTraceRequest",
      "Request parameters for analyze_trace tool.",
      {field("session_id", FieldType::OptionalString, kNewestTrace),
       field("focus", FieldType::OptionalString,
             "Analysis focus area: 'overview' (default \u2014 full analysis), 'gpu' (GPU metrics "
             "only), 'cpu' (CPU + thread analysis), 'frames' (frame timing only), 'threads' "
             "(thread state only).")}};
  return spec;
}

// Both ids are required and there is no fallback to the newest trace, since a comparison needs two
// traces that were chosen on purpose. The order matters: baseline_id is the state before the
// change, so swapping the two would make an improvement read as a regression.
const RecordSpec& compare_traces_request() {
  static const RecordSpec spec{
      "CompareTracesRequest",
      "Request parameters for compare_traces tool.",
      {field("baseline_id", FieldType::String,
             "Session ID of the baseline trace (before optimization). Use get_traces to find "
             "available session IDs."),
       field("comparison_id", FieldType::String,
             "Session ID of the comparison trace (after optimization). Use get_traces to find "
             "available session IDs.")}};
  return spec;
}

// Times are signed 64-bit nanoseconds. The default end of 1000000000000000000 equals 1000000000
// seconds, about 31.7 years, so with the default start of 0 the range covers any ordinary trace.
// It is still well below the largest 64-bit value of about 9.2 times 10 to the 18th, which leaves
// room for arithmetic on it.
const RecordSpec& trace_thread_state_request() {
  static const RecordSpec spec{
      "TraceThreadStateRequest",
      "Request parameters for trace_thread_state tool.",
      {field("session_id", FieldType::OptionalString, kNewestTrace),
       field("utid", FieldType::I64, "Unique thread identifier (utid) from Perfetto trace"),
       field("start_ts", FieldType::I64, "Start time of the query in nanoseconds (default: 0)",
             Json(0)),
       field("end_ts", FieldType::I64,
             "End time of the query in nanoseconds (default: very large)",
             Json(1000000000000000000LL))}};
  return spec;
}

// start_ts and end_ts are parallel lists: the values at the same position bound one frame, so both
// need the same length and order. With starts [1000, 3000] and ends [1400, 3500] the two frames
// last 400 and 500 nanoseconds. The record describes each list by itself and does not state that
// they must match.
const RecordSpec& get_gpu_counters_request() {
  static const RecordSpec spec{
      "GetGpuCountersRequest",
      "Request parameters for get_counter_for_gpu_frames tool.",
      {field("session_id", FieldType::OptionalString, kNewestTrace),
       field("start_ts", FieldType::I64List, "Array of start times of GPU frames in nanoseconds"),
       field("end_ts", FieldType::I64List, "Array of end times of GPU frames in nanoseconds")}};
  return spec;
}

// Has its own text for session_id because leaving it out means something else here: the generic
// guidance is returned, and the newest trace is not looked up.
const RecordSpec& get_perfetto_context_request() {
  static const RecordSpec spec{
      "GetPerfettoContextRequest",
      "Request parameters for get_perfetto_context tool.",
      {field("session_id", FieldType::OptionalString,
             "Optional session ID to load context for. If not provided, returns generic "
             "context.")}};
  return spec;
}

// The timestamp travels as a string because JSON numbers have no hexadecimal form. The digits "3C"
// stand for 60, which as a Unix timestamp is one minute after the epoch.
const RecordSpec& hex_to_datetime_request() {
  static const RecordSpec spec{
      "HexToDatetimeRequest",
      "Request parameters for hex_to_datetime tool.",
      {field("hex_str", FieldType::String, "Hexadecimal string representing a Unix timestamp")}};
  return spec;
}

// duration_ms and mode have no published default; their values of 5000 and 'standard' are named in
// the text and have to be filled in by the capture code. The duration is in milliseconds, so a
// capture of 12 seconds is 12000.
const RecordSpec& capture_perfetto_trace_request() {
  static const RecordSpec spec = with_flags(
      {"CapturePerfettoTraceRequest",
       "Request parameters for capture_perfetto_trace tool.",
       {field("mode", FieldType::OptionalString,
              "Capture mode preset: 'standard' (default, CPU scheduling + GPU counters + XR "
              "runtime), 'gpu' (render stages + Vulkan), 'cpu' (extended scheduling, no GPU), "
              "'lightweight' (markers only), 'full' (everything), 'custom' (use individual "
              "flags)."),
        field("duration_ms", FieldType::OptionalU32,
              "Duration of capture in milliseconds. Default is 5000 (5 seconds)."),
        field("app", FieldType::OptionalString,
              "App package name to trace (e.g., 'com.example.myapp'). If not specified, "
              "auto-detects."),
        field("output_name", FieldType::OptionalString,
              "Output filename (without extension). If not specified, generates a "
              "timestamp-based name."),
        optional("target", FieldType::OptionalString, kDeviceToolTarget)}});
  return spec;
}

// Takes the same arguments as the timed capture except duration_ms, which would have no meaning
// for a capture that runs until it is stopped. The shared flags come from with_flags, so a new
// flag reaches both records at once.
const RecordSpec& start_perfetto_capture_request() {
  static const RecordSpec spec = with_flags(
      {"StartPerfettoCaptureRequest",
       "Request parameters for start_perfetto_capture tool.",
       {field("mode", FieldType::OptionalString,
              "Capture mode preset: 'standard' (default), 'gpu', 'cpu', 'lightweight', 'full', "
              "'custom'."),
        field("app", FieldType::OptionalString,
              "App package name to trace. If not specified, auto-detects."),
        field("output_name", FieldType::OptionalString,
              "Output filename (without extension). If not specified, auto-generated."),
        optional("target", FieldType::OptionalString, kDeviceToolTarget)}});
  return spec;
}

// pid and output_name are required and must be the values that start_perfetto_capture returned, as
// a pair. target has its own wording because a process id means something only on the headset
// where the process runs: a capture started on one device cannot be stopped by sending its pid to
// another.
const RecordSpec& stop_perfetto_capture_request() {
  static const RecordSpec spec{
      "StopPerfettoCaptureRequest",
      "Request parameters for stop_perfetto_capture tool.",
      {field("pid", FieldType::U32,
             "The PID of the background perfetto process (from start_perfetto_capture output)."),
       field("output_name", FieldType::String,
             "The output_name from start_perfetto_capture output."),
       optional("target", FieldType::OptionalString,
                "Device serial of the headset the capture runs on, when more than one device is "
                "connected: the one start_perfetto_capture ran on. Optional; without it, the "
                "headset this server was started with (`-d`), else the only one connected.")}};
  return spec;
}

// Each entry pairs the word used in JSON with its explanation. The word "inject" is also the
// default of the action field in vorn_unity_setup_request, so renaming it here means changing it
// there.
const EnumSpec& unity_setup_action() {
  // Must be static, because the action field keeps the address of this object. It is completed
  // while the setup record is still being built, so it is also destroyed after that record and the
  // pointer stays valid throughout.
  static const EnumSpec spec{
      "Action",
      "Action selector for `vorn_unity_setup`. Encoded in JSON as snake_case so the\n"
      "MCP wire format stays `\"inject\"` / `\"check\"`.",
      {
          {"inject", "Write the setup script into the project's `Assets/Editor/` folder."},
          {"check", "Inspect the project's `Packages/manifest.json` for required packages."},
      }};
  return spec;
}

// Only project_path is required. With nothing else set the request means inject, keep an existing
// setup script, and start the setup when Unity next opens the project.
const RecordSpec& vorn_unity_setup_request() {
  // The index in {0} lets one argument fill both places where the host is named. A literal brace
  // added to this text would have to be doubled, since fmt reads single braces as placeholders.
  // The string must be declared before the record that uses it.
  static const std::string project_path_description = fmt::format(
      "Absolute path to the Unity project root. If the path does not exist or lacks Assets/, "
      "the tool bootstraps a new project skeleton there: detects the latest installed Unity, "
      "fetches the URP-blank template manifest from {0} (version-matched to that Unity), and "
      "writes Assets/, Packages/manifest.json (deps come from Unity's package registry \u2014 "
      "nothing pinned in this tool), and ProjectSettings/ProjectVersion.txt. An empty "
      "pre-existing directory is fine \u2014 the tool will bootstrap inside it. If Assets/ "
      "already exists, the tool treats it as an existing project and skips bootstrap "
      "(preserving any user packages); it just injects the script. Requires network access to "
      "{0} for first-time bootstrap; results are cached for 24h. The 'check' action requires an "
      "existing project with Packages/manifest.json.",
      kUnityRegistryHost);
  // action and project_path are written out in full: the first needs the pointer to its EnumSpec,
  // which field cannot pass, and the second has a description that is a std::string and not a C
  // string. The other two use the helper.
  static const RecordSpec spec{
      "VornUnitySetupRequest",
      "Request parameters for `vorn_unity_setup`.",
      {
          {"action", FieldType::Enumeration,
           "Action: 'inject' (write setup script into project, default) or 'check' (inspect "
           "project configuration)",
           Json("inject"), "", &unity_setup_action()},
          {"project_path", FieldType::String, project_path_description, std::nullopt, "", nullptr},
          field("force", FieldType::Boolean,
                "Overwrite VexaVyrelVRSetup.cs if it already exists. Default: false", Json(false)),
          field("auto_run", FieldType::Boolean,
                "Auto-start setup on next Unity open by writing a marker file the script "
                "consumes. Default: true.",
                Json(true)),
      }};
  return spec;
}

// With no arguments the request is a dry run that returns the command text. execute has to be set
// to true explicitly before anything is registered, and name stays null when unset, with
// 'orvane-xr' applied by the tool as its text says.
const RecordSpec& vorn_orvane_xr_install_request() {
  static const RecordSpec spec{
      "VornOrvaneXrInstallRequest",
      "Request parameters for `vorn_orvane_xr_install`.",
      {
          field("execute", FieldType::Boolean,
                "If true, execute the install command (`claude mcp add ...`). If false (default), "
                "return the install command text without running it (dry-run).",
                Json(false)),
          field("name", FieldType::OptionalString,
                "Name to register the Orvane XR proxy under in Claude Code. Defaults to "
                "'orvane-xr'.",
                Json(nullptr)),
      }};
  return spec;
}

}  // namespace vorn::mcp::catalog
