/*
 * Keeps the manual page's two fixed tables, one of environment variables and one of files, and
 * hands them out as read-only views. Nothing here reads the environment or touches the disk: the
 * entries are text that describes behaviour implemented elsewhere. Defaults, ranges and precedence
 * are therefore copies, and a change to the real behaviour needs the matching sentence changed by
 * hand. The tables are private to this source file, and the two functions at the end are the way
 * to reach them.
 */
#include "cli/tree/manual.hpp"

#include <array>

namespace vorn::cli::tree {

namespace {

// Each entry is a name and its description; to_array works out the length, so entries can be added
// without updating a count. Neighbouring string pieces are joined with nothing between them, so a
// piece that continues a sentence needs its own space at the end. The group comments are not part
// of the data, only the order of entries is. Keep the wording on how a variable counts as set:
// VORN_DISABLE_TELEMETRY works with 0 or an empty value, NO_COLOR must not be empty, and
// VORN_USE_ADB accepts just the listed words. A proxy entry holds two names in one string, so it
// is no key for an exact lookup.
constexpr std::array kEnvironment = std::to_array<ManEntry>({
    // Headsets and the adb executable.
    {"ANDROID_SERIAL",
     "The headset to act on when neither -d/--device nor VORN_DEVICE names one, as adb reads "
     "it; before the default_device setting."},
    {"VORN_USE_ADB",
     "1, y, on, yes or true (in any case): headsets are reached through the adb executable "
     "rather than vorn's built-in ADB client. Any other value keeps the built-in client."},
    {"VORN_ADB_PATH",
     "The adb executable to run, before the adb_path setting. Set, it has headsets reached "
     "through adb rather than vorn's built-in ADB client. Otherwise adb is looked for in "
     "$ANDROID_HOME/platform-tools, the usual places and PATH."},
    {"ANDROID_HOME", "The Android SDK: adb is looked for in its platform-tools folder."},
    {"VORN_ADB_RECORD",
     "A file that every run of the adb executable is added to, one JSON line each with its "
     "arguments and output (made with mode 0600)."},
    {"ADB_SERVER_SOCKET",
     "tcp:HOST:PORT: the host's ADB server, as adb reads it; it decides before "
     "ANDROID_ADB_SERVER_ADDRESS and ANDROID_ADB_SERVER_PORT."},
    {"ANDROID_ADB_SERVER_ADDRESS", "The address of the host's ADB server (default localhost)."},
    {"ANDROID_ADB_SERVER_PORT",
     "The port of the host's ADB server, 1 to 65535 (default 5037); another value is refused."},
    // Settings, output and logs.
    {"VORN_CONFIG_DIR",
     "The folder of config.json, auth.json and installed tools, used as it is given, in place "
     "of $XDG_CONFIG_HOME/vorn."},
    {"XDG_CONFIG_HOME",
     "The folder that holds vorn's own folder and the telemetry and hub folders, when it is an "
     "absolute path (default ~/.config)."},
    {"HOME", "The user's home: ~ in the paths of this page."},
    {"VORN_DOWNLOAD_CONNECTIONS",
     "How many connections a download uses (1 to 16), before the download_connections "
     "setting."},
    {"NO_COLOR", "Not empty: no colour in help, log lines and progress bars."},
    {"TERM", "dumb: no progress bars. An interactive shell on the headset gets the same TERM."},
    {"SPDLOG_LEVEL",
     "Log filter directives, target=level and comma-separated (such as adb=debug); -v and -q "
     "set the level of the rest."},
    {"VORN_LOG_LEVEL", "The log level of mcp server when --log-level is not given."},
    {"VORN_LOG_PATH",
     "The log file of mcp server when --log-file is not given and --log-output is file or not "
     "given."},
    {"VORN_BINARY",
     "The vorn program that the assistant server's tools run for vorn's own commands."},
    // Accounts and the maker's services.
    {"VORN_TOKEN", "The account token to use, before the stored sign-in."},
    {"VORN_NO_KEYRING", "Set: the system keychain is not used; the sign-in is kept in auth.json."},
    {"VORN_ENDPOINT_VEXA_AUTH_URL",
     "The sign-in host of auth login, in place of the built-in one."},
    {"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE",
     "The account Graph API (auth login, the account's tokens, sign-out), in place of the "
     "built-in one."},
    {"VORN_ENDPOINT_VEXA_API_BASE_URL",
     "The platform Graph API of asset search, in place of the built-in one."},
    {"VORN_ENDPOINT_PALTO_API_BASE_URL",
     "The documentation search of docs search and docs api-search, in place of the built-in "
     "one."},
    {"VORN_OD",
     "The label of an on-demand development deployment: the services without a "
     "VORN_ENDPOINT_ variable of their own are reached there."},
    {"VORN_DOCS_SITE_URL", "The documentation site that docs fetch reads."},
    {"HTTPS_PROXY, https_proxy",
     "The proxy for https requests to the maker's services and downloads (the upper-case "
     "name first; empty counts as unset). Loopback hosts are reached directly."},
    {"HTTP_PROXY, http_proxy", "The proxy for http requests, as HTTPS_PROXY for https."},
    {"ALL_PROXY, all_proxy",
     "The proxy for requests that neither HTTPS_PROXY nor HTTP_PROXY names."},
    {"VORN_APPCAST_URL",
     "Where the release feeds of the maker's tools are read, in place of the built-in place."},
    {"VORN_TOOLS_DOWNLOAD_URL",
     "The server that tools with fixed download addresses are fetched from: it takes the place "
     "of their host."},
    {"VORN_UNITY_REGISTRY_URL",
     "The Unity package registry that the assistant's Unity project set-up reads (default "
     "https://packages.unity.com)."},
    // Traces.
    {"VORN_TRACE_PROCESSOR_PATH",
     "The trace processor to run, before the one vorn installs into its tools folder."},
    {"KTLW_TRACE_PROCESSOR_PATH",
     "A trace processor to run when vorn has installed none in its tools folder."},
    {"KTLW_PERFETTO_TRACES_PATH", "The folder of saved traces, in place of ~/.config/kzp/traces."},
    // Telemetry.
    {"VORN_DISABLE_TELEMETRY",
     "Set, to any value (0 and the empty value too): nothing is recorded or sent, by any "
     "command or mcp server."},
    {"VORN_TELEMETRY_URL",
     "The telemetry logging endpoint, in place of the build's. Where there is none (an empty "
     "value, or a build without one) nothing is recorded."},
    {"VORN_CONSENT_URL", "The consent service, in place of the build's."},
    {"DEVTELEMETRY_DATA_DIR", "The telemetry folder, in place of ~/.config/VexaXR."},
    {"DEVTELEMETRY_NO_UPLOAD", "Set: events are stored, never uploaded."},
    {"DEVTELEMETRY_VERBOSE", "Set: the telemetry uploader logs what it does."},
    {"DEVTELEMETRY_LINGER_MS",
     "How long an uploader that emptied the store waits for the next runs' events (default "
     "20000)."},
    // Time limits, in milliseconds (the test suite sets them short).
    {"VORN_BLE_SCAN_MS",
     "How long a Bluetooth scan looks for headsets: a connect's to a headset not seen yet "
     "(default 2000) and the interactive set-up's (default 15000)."},
    {"VORN_BLE_SERVICES_WAIT_MS",
     "How long each attempt to set up a Bluetooth link waits for the headset's services "
     "(default 5000)."},
    {"VORN_MCP_STALLED_CLIENT_MS",
     "How long the assistant server waits for a client that has closed its input and takes "
     "none of its answers before it ends the session (default 10000)."},
    {"VORN_MCP_DRAIN_MS",
     "How long the assistant server, once its input ends, waits for the calls under way to "
     "answer (default 5000)."},
});

// Paths are written in their default form, and the description says which variable moves them. The
// two folder variables differ: VORN_CONFIG_DIR=/tmp/a gives /tmp/a/config.json, while
// XDG_CONFIG_HOME=/tmp/b gives /tmp/b/vorn/config.json, with vorn's own folder added. Tilde,
// PREFIX and the dollar names are literal text for the reader; nothing in this table expands them.
// An entry whose path ends in a slash stands for a folder.
constexpr std::array kFiles = std::to_array<ManEntry>({
    {"~/.config/vorn/config.json",
     "The settings that vorn config shows and changes. The folder is $VORN_CONFIG_DIR when that "
     "is set, else vorn in $XDG_CONFIG_HOME."},
    {"~/.config/vorn/auth.json",
     "The sign-in's tokens where the system keychain does not keep them (mode 0600)."},
    {"~/.config/vorn/tools/", "The tools vorn installs, such as the trace processor."},
    {"~/.android/adbkey",
     "The key that the built-in ADB client identifies itself to headsets with, as adb's own "
     "(made when there is none)."},
    {"~/.config/VexaXR/",
     "Telemetry: the event store, the machine's id and the consent choice "
     "($DEVTELEMETRY_DATA_DIR in its place)."},
    {"~/.config/kzp/",
     "The developer hub's folder: mcp server logs to mcp.log there when the folder exists "
     "(--log-file or VORN_LOG_PATH name another file), and perf keeps traces in traces/."},
    {"PREFIX/lib/vorn/libvorn-bluez.so",
     "The BlueZ module that device setup loads, beside the bin folder of the program."},
});

}  // namespace

// The span points into a constexpr array with static storage, so it stays valid for the whole run
// and callers may keep it without copying. It carries the length with it, which lets the table
// grow without a change here or in the header. Entries come in the order written above; nothing is
// sorted or filtered, so a caller that wants another order has to make its own copy.
std::span<const ManEntry> environment_variables() {
  return kEnvironment;
}

// Gives the same kind of lasting, read-only view as environment_variables, over the file table.
std::span<const ManEntry> kept_files() {
  return kFiles;
}

}  // namespace vorn::cli::tree
