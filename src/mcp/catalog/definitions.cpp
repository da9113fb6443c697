/*
 * Holds the tool catalog as one static table and turns its rows into published definitions. A row
 * joins a tool's name, title and hints to one of the description constants and to a pointer to the
 * function that yields its request record. tool_definition follows that pointer only when a
 * definition is asked for and builds the input schema from the record; rows with a null pointer
 * take a separate path. tool_spec searches the same table by name. The table is built on first use
 * and is constant afterwards, so references into it last until the program's statics are
 * destroyed.
 */
#include "mcp/catalog/definitions.hpp"

#include <stdexcept>

#include "mcp/catalog/run_schema.hpp"

namespace vorn::mcp::catalog {

namespace {

// The values are positional and follow the member order of ToolHints: read_only, destructive,
// idempotent, open_world. All four are bool, so reordering those members would still compile while
// changing the meaning of these constants and of the hints written inline in the table. In MCP the
// destructive and idempotent hints carry meaning only when the read-only hint is false, so for a
// read-only tool the first and last values are the ones that tell a client something.
constexpr ToolHints kReadOnlyLocal{true, false, true, false};
// Differs from kReadOnlyLocal in open_world alone. The two documentation tools and the asset
// search carry it.
constexpr ToolHints kReadOnlyRemote{true, false, true, true};
// Shared by the timed capture and by background start and stop. It is not idempotent: two captures
// with the same arguments are two separate recordings, so a client should not repeat a call as if
// nothing would change.
constexpr ToolHints kDeviceCapture{false, false, false, true};
// One set of hints covers a whole tool, whatever action is passed, so a single deleting action
// decides for all of them. For example, the list action of vorn_app only reads, but uninstall and
// clear make the tool as a whole destructive; rm does the same for vorn_files.
constexpr ToolHints kDestructiveLocal{false, true, false, false};

// The adjacent literals are joined by the compiler without a separator, so a line that continues a
// sentence must end in a space, and "\n\n" is what separates paragraphs. The seven actions named
// here are the same set that vorn_app_request in records.cpp lists as the words of its action
// field; a new action has to be added in both places, or the prose and the record will disagree.
constexpr std::string_view kVornAppDescription =
    "Query and manage apps on a connected Vexa Vyrel VR headset through vorn, the Vyrel developer "
    "command line. DO NOT GUESS what's installed.\n\n"
    "Read actions: list (target, app_type all|user|system, all optional), info (package).\n\n"
    "Mutating actions: install (apk_path; optional replace, grant_permissions, downgrade), "
    "uninstall (package; keep_data optional) — destructive, launch (package; activity optional), "
    "stop (package), clear (package) — destructive.\n\n"
    "When more than one headset may be connected, call vorn_device with action 'list' first and "
    "pass its serial as `target`.";

// The five actions match the words of action in vorn_files_request, though in another order. The
// direction of src and dest flips between push and pull: src is on the developer's machine for
// push and on the headset for pull, which is why each action spells out both sides.
constexpr std::string_view kVornFilesDescription =
    "File operations on a connected Vexa Vyrel headset through vorn: ls (path; all = hidden files, "
    "optional; default /sdcard/), push (src = local, dest = remote), pull (src = remote, dest = "
    "local, optional), rm (path; recursive optional) — destructive, mkdir (path; parents = true by "
    "default). Pass the `target` serial when more than one headset is connected.";

// The four values after wait repeat the words of the state field in vorn_device_request, and the
// eleven actions repeat those of its action field. The advice to call list first matters because
// target takes a serial, and list is the action that reveals the serials.
constexpr std::string_view kVornDeviceDescription =
    "Query and manage connected Vexa Vyrel headsets. DO NOT GUESS device state: your training data "
    "cannot see the user's hardware.\n\n"
    "Read actions: list (start here, to discover serials), info (target), battery, controllers, "
    "proximity_get, wait (state device|recovery|sideload|bootloader).\n\n"
    "Mutating actions: connect (address ip:port), disconnect (address optional; all devices when "
    "unset), wake, reboot (reversible), proximity_set (enable true|false).\n\n"
    "When more than one headset may be connected, call action 'list' first and pass the `target` "
    "serial to the other actions.";

// Names the dedicated tools literally, so renaming a tool in the table below means changing this
// text too, or the assistant is sent to a tool that does not exist. The two arguments it explains,
// subcommand and args, come from vorn_run_input_schema and not from a request record.
constexpr std::string_view kVornRunDescription =
    "Invoke any vorn subcommand that is not exposed as a dedicated tool. vorn is the Vyrel "
    "developer command line, the standard command line for developing on Vexa VR/MR headsets.\n\n"
    "Prefer a dedicated tool when one fits: vorn_app, vorn_device, vorn_files, vexa_docs_search / "
    "vexa_docs_get_page, get_device_logcat and take_screenshot.\n\n"
    "Use this tool for everything else (perf capture and analysis, xqrmetrics, UI automation, audio "
    "control, casting, window management, Unity editors, sideload, asset search, config). The "
    "`subcommand` enumeration lists every reachable subcommand path; pass it as an array of "
    "segments together with an `args` object keyed by long-flag name. Call vorn_cli_help with a "
    "topic for per-subcommand argument help.";

// The mime type depends on the method field of take_screenshot_request: 'vexacam', the default
// there, gives JPEG and 'screencap' gives PNG. The 1024x1024 quoted here is likewise the pair of
// defaults published by that record.
constexpr std::string_view kTakeScreenshotDescription =
    "Capture a screenshot from a connected Vexa Vyrel headset over ADB. The screenshot is returned "
    "as an MCP image content block, with mime type 'image/jpeg' for the default Vexa Cam path and "
    "'image/png' for the screencap fallback. Default dimensions are 1024x1024; override with "
    "width/height. Use this tool to see the current state of the device screen.";

constexpr std::string_view kGetLogcatDescription =
    "Retrieve Android logcat logs from a connected Vexa Vyrel headset over ADB. This is the primary "
    "tool for debugging device issues, app crashes, and system problems. Use it for debugging app "
    "crashes, investigating performance issues, monitoring system events, tracking application "
    "behavior and analyzing connectivity issues.";

// The modes and the default named here must stay in step with the mode field of
// vexa_docs_search_request, which publishes 'verify' as its default. The last sentence sets the
// order of use: search first, then fetch a page with a path taken from the results.
constexpr std::string_view kDocsSearchDescription =
    "Authoritative search of the Vexa developer documentation for Vyrel headset development: the "
    "Vexa XR Core SDK, Interaction and Audio SDKs, Unity and Unreal integration, native and Android "
    "development, WebXR, hand tracking, passthrough, spatial anchors, performance, design "
    "guidelines and store publishing policy.\n\n"
    "Call it before answering questions about Vyrel headsets or their SDKs, and before writing code "
    "for a headset: your training data is months out of date on SDK names, namespaces, manifest "
    "entries, Unity menu paths and store policy (verify, don't guess). mode='verify' (default) "
    "returns top citations to ground your answer; mode='search' returns a longer ranked list. "
    "Follow up with vexa_docs_get_page for exact wording (API signatures, manifest entries, policy "
    "text).";

// The path or address from the search results goes into the single field of
// vexa_docs_get_page_request, which is called url although it takes short paths as well.
constexpr std::string_view kDocsGetPageDescription =
    "Fetch the full text of a page of the Vexa developer documentation. Call it after "
    "vexa_docs_search when you need exact wording: SDK API signatures, Android manifest entries, "
    "store policy and store requirement texts, full code samples. Pass the doc_path or "
    "canonical_url from the search results; do not invent URLs, the site's path namespaces are "
    "easy to confuse (/documentation/... vs /pelinor/documentation/... vs /pelinor/llmstxt/...). "
    "Accepts short paths (e.g. 'documentation/unity/ts-adb.md') or full https URLs.";

constexpr std::string_view kApiStatsDescription =
    "Get statistics about the API reference indexes \u2014 shows how many entries are indexed per "
    "engine and by type.";

// The three engine names are plain text here, in kApiSearchDescription and in the engine fields of
// the two records; none of them is held in a word list. Adding an engine therefore means editing
// each of these texts.
constexpr std::string_view kApiDetailsDescription =
    "Get the full API details of one class or member by its exact name.\n\n"
    "Available engines: unity, unreal_ue4, unreal_ue5\n\n"
    "Returns the complete documentation of the matching section: method signatures, parameters and "
    "return types. Use it after search_api_reference to drill into a class or member you have "
    "already identified; for conceptual questions use vexa_docs_search instead.\n\n"
    "Examples: get_api_details(name='XQRCameraRig', engine='unity'), "
    "get_api_details(name='UVexaXRFunctionLibrary', engine='unreal_ue5')";

// Draws the line between two tools that are easily mixed up: this one needs a known class or
// method name, while conceptual questions belong to vexa_docs_search. kApiDetailsDescription draws
// the same line from its side, so the two texts should change together.
constexpr std::string_view kApiSearchDescription =
    "Search the API references for exact method signatures, property types and event "
    "definitions, ranked with BM25.\n\n"
    "Available engines: unity, unreal_ue4, unreal_ue5\n\n"
    "Only for a known class or method name whose exact signature, parameters or return type you "
    "need; not for conceptual questions, tutorials or \"how do I\" queries, for which "
    "vexa_docs_search is the tool.\n\n"
    "Returns the raw API surface: method signatures, property types, event handler signatures and "
    "class inheritance.\n\n"
    "Examples: search_api_reference(query='XQRCameraRig', engine='unity'), "
    "search_api_reference(query='GetHandPose', engine='unreal_ue5')";

constexpr std::string_view kAssetsSearchDescription =
    "Search for existing 3D models in Vexa's asset library using text descriptions. Returns "
    "download URLs for FBX and GLB files along with preview images. This tool searches Vexa's "
    "curated collection of 3D models.";

constexpr std::string_view kAuthStatusDescription =
    "[Debug] Check authentication status. Returns whether a token is available and its source.";

constexpr std::string_view kCliHelpDescription =
    "Help for the vorn command line, the Vexa headset development tool. Call it before invoking a "
    "vorn subcommand from the shell: new subcommands (such as perf, xqrmetrics or orvane-xr) arrive "
    "with every release and your training data does not know them. Pass `topic` for the help of "
    "one subcommand; omit it for the full command tree. The answer is Markdown.";

constexpr std::string_view kHexToDatetimeDescription =
    "Convert a hexadecimal timestamp string to a datetime object. Returns the datetime in UTC "
    "timezone, or an error message if conversion fails.";

// Three cases follow from the two optional fields of load_trace_request: trace_path names an exact
// file, session_id names a trace in the traces directory, and with neither the newest trace is
// loaded. If both are given, trace_path wins, as the record's own text says.
constexpr std::string_view kLoadTraceDescription =
    "Load a Perfetto trace file into the trace processor for SQL queries and analysis. After "
    "loading, use run_sql_query to query the trace data. Use trace_path to load from a specific "
    "file path, or session_id to load from the traces directory. If both are omitted, loads the "
    "most recently captured trace.";

constexpr std::string_view kRunSqlDescription =
    "Run a SQL query on a Perfetto trace and return the result rows as JSON. The trace is loaded "
    "automatically when needed: use trace_path for a specific file or session_id for a trace in "
    "the traces directory; with both omitted, the most recently captured trace is used.";

// The utid that this query returns is Perfetto's own thread key and the value that
// trace_thread_state_request takes; the tid of the operating system is a different number.
constexpr std::string_view kThreadStateDescription =
    "Report the scheduling states of a thread (Running, Sleeping and the like) in a trace during "
    "a time range. Find thread ids first with run_sql_query and \"SELECT utid, name FROM "
    "thread\". Without session_id the most recently captured trace is used.";

// The suggested query returns a start and a duration, whereas the tool takes start and end times,
// so the end has to be computed as ts + dur. A slice with ts 1000 and dur 400 is passed as start
// 1000 and end 1400.
constexpr std::string_view kGpuCountersDescription =
    "Return all GPU metric counters for the given GPU frame time ranges, passed as arrays of start "
    "and end times (at least 20 pairs recommended). Get frame timestamps first with run_sql_query "
    "and \"SELECT ts, dur FROM slice WHERE name LIKE 'GPU%' LIMIT 20\". Without session_id the most "
    "recently captured trace is used.";

constexpr std::string_view kPerfettoContextDescription =
    "Return performance-analysis guidance chosen by whether GPU metrics are present in the trace. "
    "Without session_id the full CPU and GPU guidance is returned.";

constexpr std::string_view kGetTracesDescription =
    "List available Perfetto trace files sorted by newest first. Use this to discover traces "
    "before loading them with load_trace_for_analysis.";

constexpr std::string_view kAnalyzeTraceDescription =
    "Run a complete performance analysis of a trace: load it, run diagnostic SQL queries, analyse "
    "GPU counters and thread states, and return a structured report of the bottlenecks found. "
    "Without session_id the most recently captured trace is used. Focus areas: 'overview' "
    "(default, full analysis), 'gpu', 'cpu', 'frames', 'threads'.";

constexpr std::string_view kCompareTracesDescription =
    "Compare two traces side by side and produce a performance delta report from their frame "
    "timing, top expensive slices and thread utilisation. Use get_traces for the session ids. "
    "Meant for before-and-after comparisons of an optimisation.";

// The six modes are repeated in the mode field of capture_perfetto_trace_request. The individual
// flags belong to 'custom'; the other five modes are presets.
constexpr std::string_view kCaptureTraceDescription =
    "Capture a timed Perfetto trace from a connected Vexa Vyrel headset; the capture stops by "
    "itself after the requested duration. Modes: 'standard' (default, CPU scheduling + GPU "
    "counters + XR runtime), 'gpu' (render stages + Vulkan), 'cpu' (extended scheduling, no GPU "
    "overhead), 'lightweight' (markers only, minimal impact), 'full' (everything), 'custom' "
    "(individual flags). For manual start and stop use start_perfetto_capture and "
    "stop_perfetto_capture.";

constexpr std::string_view kStartCaptureDescription =
    "Start a background Perfetto capture on a connected Vexa Vyrel device. The capture runs "
    "indefinitely until stopped with stop_perfetto_capture. Use for manual start/stop workflows "
    "where you want to capture a specific interaction. Returns a PID and output_name that must be "
    "passed to stop_perfetto_capture.";

// The second half of a sequence: start_perfetto_capture returns the PID and output_name that this
// tool needs, and this tool returns the session_id that load_trace_for_analysis takes. The flush
// comes before the pull, since a trace copied earlier could lack the data still in the buffers.
constexpr std::string_view kStopCaptureDescription =
    "Stop a background Perfetto capture started with start_perfetto_capture. Sends SIGINT to flush "
    "buffers, pulls the trace from device. Returns trace path and session_id for use with "
    "load_trace_for_analysis.";

// The dry run described here rests on the false default of execute in
// vorn_orvane_xr_install_request. Changing that default would turn a bare call from a preview into
// an installation.
constexpr std::string_view kOrvaneXrDescription =
    "Install the Orvane XR MCP proxy into the user's LLM agent (currently only Claude Code is "
    "supported) so the LLM gains in-app XR runtime tools (head pose, controllers, image capture, "
    "ruvidud entities) on the next session restart. The Orvane XR proxy itself must be installed "
    "first. Defaults to dry-run (returns the install command text); pass `execute: true` to "
    "actually run `claude mcp add ...`.";

// The default action, the effect of auto_run and the 24-hour cache are stated again in
// vorn_unity_setup_request, so a change in behaviour has to reach both texts. The asterisks,
// backticks and dashes are Markdown meant for the reader of the description; the catalog does not
// interpret them.
constexpr std::string_view kUnitySetupDescription =
    "The primary tool for creating or configuring a **Vexa Vyrel VR** Unity project. Always use it "
    "for such projects instead of running `Unity -createProject` directly or walking the user "
    "through the manual Package Manager and XR Plug-in Management steps. Do not use it for non-VR "
    "Unity projects (2D games, mobile, desktop): Unity Hub or `Unity -createProject` serve those "
    "as normal. It installs the Vexa XR SDKs, configures OpenXR for Vyrel and adds an "
    "XQRCameraRig.\n\n"
    "Actions:\n"
    "- `inject` (default): writes the Simplified VR Setup script (VexaVyrelVRSetup.cs) into "
    "Assets/Editor/. When the path does not exist or lacks Assets/, bootstraps a fresh skeleton: "
    "detects the latest installed Unity, fetches the URP-blank template manifest from the Unity "
    "package registry (no package versions hard-coded) and writes Assets/, Packages/manifest.json "
    "and ProjectSettings/ProjectVersion.txt. The first bootstrap needs network access and is "
    "cached for 24 hours. Do not create the directory or a manifest yourself beforehand. Writes a "
    "marker in Library/ so that setup starts on the next Unity open; auto_run=false skips the "
    "marker, and the user must click Vexa > Simplified VR Setup > Run Setup. The setup handles the "
    "build target switch, XR package installation (OpenXR, Vexa XR Core SDK, uGUI), OpenXR "
    "configuration with the Vexa Vyrel features and Hand Tracking, VR scene set-up with "
    "XQRCameraRig, and the Project Setup Tool's Fix All.\n"
    "- `check`: inspects whether the project is already configured for Vyrel by checking "
    "manifest.json for the required packages.";

// The schema of a tool that reads no request record.
OrderedJson empty_object_schema() {
  // The outer braces hold two key-value pairs. properties is given an explicit empty object
  // because a default-constructed JSON value would be null, which is not a valid value for that
  // keyword in JSON Schema.
  return {{"properties", OrderedJson::object()}, {"type", "object"}};
}

}  // namespace

// Returns the same vector on every call. The rows keep string views into literals and constants
// with static storage, so a copied ToolSpec stays usable too.
const std::vector<ToolSpec>& tool_specs() {
  // Initialised once, on the first call, and C++ makes concurrent first callers wait for it. The
  // record functions are stored as pointers and not called here, so building the table builds no
  // record. Three tools have hints of their own: the Orvane XR installer, vorn_unity_setup, and
  // vorn_device, whose empty braces leave all four hints false. Only get_api_stats and vorn_run
  // have a null record.
  static const std::vector<ToolSpec> specs = {
      {"get_device_logcat", "Get Device Logcat", kReadOnlyLocal, kGetLogcatDescription,
       &get_logcat_request},
      {"take_screenshot", "Take Screenshot", kReadOnlyLocal, kTakeScreenshotDescription,
       &take_screenshot_request},
      {"vorn_orvane_xr_install", "Install Orvane XR MCP Proxy", {false, false, true, true},
       kOrvaneXrDescription, &vorn_orvane_xr_install_request},
      {"vorn_app", "vorn App", kDestructiveLocal, kVornAppDescription, &vorn_app_request},
      {"vorn_device", "vorn Device", {}, kVornDeviceDescription, &vorn_device_request},
      {"vexa_docs_search", "Search Latest Vexa Vyrel/Pelinor Developer Docs", kReadOnlyRemote,
       kDocsSearchDescription, &vexa_docs_search_request},
      {"vexa_docs_get_page", "Get Vexa Developer Docs Page", kReadOnlyRemote,
       kDocsGetPageDescription, &vexa_docs_get_page_request},
      {"search_api_reference", "Search API Reference", kReadOnlyLocal, kApiSearchDescription,
       &search_api_ref_request},
      {"get_api_details", "Get API Details", kReadOnlyLocal, kApiDetailsDescription,
       &get_api_details_request},
      {"get_api_stats", "Get API Stats", kReadOnlyLocal, kApiStatsDescription, nullptr},
      {"vorn_files", "vorn Files", kDestructiveLocal, kVornFilesDescription, &vorn_files_request},
      {"vexa_assets_search", "Vexa Assets Search", kReadOnlyRemote, kAssetsSearchDescription,
       &vexa_assets_search_request},
      {"hex_to_datetime", "Hex to Datetime", kReadOnlyLocal, kHexToDatetimeDescription,
       &hex_to_datetime_request},
      {"load_trace_for_analysis", "Load Trace for Analysis", kReadOnlyLocal, kLoadTraceDescription,
       &load_trace_request},
      {"run_sql_query", "Run SQL Query", kReadOnlyLocal, kRunSqlDescription,
       &run_sql_query_request},
      {"trace_thread_state", "Trace Thread State", kReadOnlyLocal, kThreadStateDescription,
       &trace_thread_state_request},
      {"get_counter_for_gpu_frames", "Get GPU Counter for Frames", kReadOnlyLocal,
       kGpuCountersDescription, &get_gpu_counters_request},
      {"get_perfetto_context", "Get Perfetto Context", kReadOnlyLocal, kPerfettoContextDescription,
       &get_perfetto_context_request},
      {"get_traces", "Get Available Traces", kReadOnlyLocal, kGetTracesDescription,
       &get_traces_request},
      {"analyze_trace", "Analyze Trace", kReadOnlyLocal, kAnalyzeTraceDescription,
       &analyze_trace_request},
      {"compare_traces", "Compare Traces", kReadOnlyLocal, kCompareTracesDescription,
       &compare_traces_request},
      {"capture_perfetto_trace", "Capture Perfetto Trace", kDeviceCapture,
       kCaptureTraceDescription, &capture_perfetto_trace_request},
      {"start_perfetto_capture", "Start Perfetto Capture", kDeviceCapture,
       kStartCaptureDescription, &start_perfetto_capture_request},
      {"stop_perfetto_capture", "Stop Perfetto Capture", kDeviceCapture, kStopCaptureDescription,
       &stop_perfetto_capture_request},
      {"auth_status", "Auth Status (Debug)", kReadOnlyLocal, kAuthStatusDescription,
       &auth_status_request},
      {"vorn_cli_help", "vorn CLI Help", kReadOnlyLocal, kCliHelpDescription,
       &vorn_cli_help_request},
      {"vorn_unity_setup", "Unity Vyrel Setup", {false, false, true, false},
       kUnitySetupDescription, &vorn_unity_setup_request},
      {"vorn_run", "", kDestructiveLocal, kVornRunDescription, nullptr},
  };
  return specs;
}

// Builds a fresh object on each call; nothing is cached except the records behind the pointers.
// The keys are assigned in the order in which the header lists them.
OrderedJson tool_definition(const ToolSpec& spec) {
  OrderedJson definition;
  definition["name"] = spec.name;
  definition["description"] = spec.description;
  // Calling through the pointer builds the record on its first use and returns the same static
  // object later. A record with no fields, such as that of auth_status, still goes this way; only
  // a null pointer leads to the other branch.
  if (spec.record) {
    definition["inputSchema"] = OrderedJson(request_schema(spec.record()));
  } else {
    // With a null record the name decides. vorn_run takes the schema derived from its subcommands,
    // and a different tool without a record, today get_api_stats, takes the empty object. A new
    // tool added with nullptr gets the empty schema too, unless it is given a case here.
    definition["inputSchema"] =
        spec.name == "vorn_run" ? OrderedJson(vorn_run_input_schema()) : empty_object_schema();
  }
  OrderedJson annotations;
  // Leaves the key out instead of publishing an empty string. Of the current rows this applies to
  // vorn_run, the one with an empty title.
  if (!spec.title.empty()) annotations["title"] = spec.title;
  // All four hints are written even when false, because MCP gives an omitted hint its own default,
  // and for destructiveHint and openWorldHint that default is true. Leaving out false values would
  // make vorn_device, whose hints are all false, look destructive and open-world to a client.
  annotations["readOnlyHint"] = spec.hints.read_only;
  annotations["destructiveHint"] = spec.hints.destructive;
  annotations["idempotentHint"] = spec.hints.idempotent;
  annotations["openWorldHint"] = spec.hints.open_world;
  definition["annotations"] = std::move(annotations);
  return definition;
}

const ToolSpec& tool_spec(std::string_view name) {
  // A linear search that compares the whole name with case significant. The first match wins, so
  // names in the table must be unique or a later row could not be reached by name.
  for (const ToolSpec& spec : tool_specs()) {
    if (spec.name == name) return spec;
  }
  // The view is turned into a string first, since a literal and a string_view cannot be joined
  // with + in C++20. The message carries the name that was asked for.
  throw std::out_of_range("no tool named " + std::string(name));
}

}  // namespace vorn::mcp::catalog
