/*
 * Holds the tables that describe the arguments of tools: field names, types, descriptions and
 * defaults, by which read_request reads a call. Each public function builds its table on the first
 * call and returns a reference to that one static object. Routes and other tables can therefore
 * keep references or pointers to it, and no table depends on the order in which source files are
 * initialised.
 */
#include "mcp/tools/records.hpp"

#include <fmt/format.h>

namespace vorn::mcp::tools {

namespace {

// The host of Unity's package registry, from which the project bootstrap
// fetches the template manifest.
constexpr const char* kUnityRegistryHost = "packages.unity.com";

// Leaves the last two members of FieldSpec empty; a field that needs one of them, as topic and
// action do, is written out in braces instead. A default_value of nullopt means that the table
// names no default, which is not the same as Json(nullptr), a default that is JSON null.
FieldSpec field(const char* name, FieldType type, const char* description,
                std::optional<Json> default_value = std::nullopt) {
  return {name, type, description, std::move(default_value), "", nullptr};
}

}  // namespace

// A default stands twice, as a value and in the words of the description, and nothing ties the two
// together: changing Json(1000) for lines means changing "default: 1000" as well. The same holds
// for the other tables.
const RecordSpec& get_logcat_request() {
  static const RecordSpec spec{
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
      }};
  return spec;
}

// Width and height have separate defaults, so a call that gives only a width of 512 is described
// by this table as 512 by 1024. The method is a plain string here, so the table itself does not
// limit it to the two words its description names.
const RecordSpec& take_screenshot_request() {
  static const RecordSpec spec{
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
      }};
  return spec;
}

// With these defaults a call needs to give only its query: it then stands for scope auto, mode
// verify, concise snippets and 5 results. The allowed words for scope, mode and response_format
// are told only in the descriptions, as the fields are plain strings without an EnumSpec.
const RecordSpec& vexa_docs_search_request() {
  static const RecordSpec spec{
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
      }};
  return spec;
}

// One string field takes both the short path and the full address, so telling them apart is left
// to the code that uses the value.
const RecordSpec& vexa_docs_get_page_request() {
  static const RecordSpec spec{
      "VexaDocsGetPageRequest",
      "Request parameters for `vexa_docs_get_page`.",
      {
          field("url", FieldType::String,
                "doc_path or canonical_url from vexa_docs_search. Accepts short paths "
                "('documentation/unity/ts-adb.md') or full "
                "https://developer.vexa.com/pelinor/documentation/unity/ts-adb/ URLs."),
      }};
  return spec;
}

// The tool takes no arguments, but it still has a record with an empty field list, so that it can
// be described in the same way as the others.
const RecordSpec& auth_status_request() {
  static const RecordSpec spec{"AuthStatusRequest", "Request parameters for auth_status.", {}};
  return spec;
}

// The field is written in braces because its fifth member is "command", which field() would leave
// empty. Its default is an explicit JSON null.
const RecordSpec& vorn_cli_help_request() {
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

// The default of max_results is null and not 20, so the 20 in the description is not supplied by
// this table. It has to agree with what the tool does when no number is given.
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

// The engine field repeats the one in search_api_ref_request, default included, so that a name
// found by a search without an engine is looked up in the same index. Change the two together.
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

// The limit of 10 stands only in the description; the field's type admits larger numbers.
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

// These words are what a call sends, and the action field of vorn_unity_setup_request points to
// this table. That field's default, "inject", has to remain one of them.
const EnumSpec& unity_setup_action() {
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

const RecordSpec& vorn_unity_setup_request() {
  // Built before spec, whose initialiser reads it, and kept as a static so that the formatting is
  // done once. The {0} appears twice and both are filled from the one host constant. As this is a
  // format string, a literal brace added to the text would have to be doubled.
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
  // The action field stores a pointer to the static table of unity_setup_action, which that call
  // builds first if need be. Of the four fields only project_path has no default. Its description
  // is a std::string, which field() would not take, hence the braces.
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

// With execute left out the call stays a dry run, so registering the proxy has to be asked for.
// The default of name is null: the 'orvane-xr' in its description is not filled in by this table.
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

}  // namespace vorn::mcp::tools
