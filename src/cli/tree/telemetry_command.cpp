/*
 * Declares the subcommands of two commands to the argument parser and turns a finished parse into
 * typed values for their handlers. In each pair, add_arguments runs before parsing, and
 * from_matches then reads the result by subcommand name and argument id and fills one alternative
 * of a variant. The halves are joined only by strings, so a name or id changed in one must be
 * changed in the other. Required arguments and number widths are declared in the first half, and
 * the second relies on them.
 */
#include "cli/tree/telemetry_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

constexpr const char* kMachineIdLongAbout =
    "Print the persistent device UUID used in telemetry events (hidden).\n\n"
    "The id is read from the device_id.txt file that vorn shares with Vexa's other developer "
    "tools (the desktop developer hub, the Unity and Unreal integrations), and is created there "
    "when there is none. Use it to filter your own events in Vexa's event analysis.";

// Builds an option that takes a value and has no short letter. The id is the key from_matches
// looks up, while long_name is what the user types: duration_ms goes with --duration-ms, but
// error_type goes with --type.
Arg long_option(const char* id, const char* long_name, const char* value_name, const char* help) {
  return Arg::option(id, std::nullopt, long_name, value_name, help);
}

// The id is fixed as json, so from_matches reads the flag under that key for each subcommand that
// has it.
Arg json_flag(const char* help) {
  return Arg::flag("json", std::nullopt, "json", help);
}

}  // namespace

Command TelemetryArgs::add_arguments(Command c) {
  // from_matches asks for the chosen subcommand straight away and has no value that stands for
  // none.
  c.needs_subcommand();
  c.with_subcommand(Command("status").with_about("Show current telemetry consent status"));
  c.with_subcommand(Command("enable").with_about("Enable additional telemetry data sharing"));
  c.with_subcommand(Command("disable").with_about("Disable additional telemetry (essential only)"));
  c.with_subcommand(Command("consent").with_about("Prompt for consent interactively"));
  c.with_subcommand(Command("consent-needed")
                        .with_about("Check if consent is needed (hidden, for tools)")
                        .with_arg(json_flag("Output as JSON"))
                        .with_hidden());
  c.with_subcommand(Command("info")
                        .with_about("Get full consent info as JSON (hidden, for tools)")
                        .with_hidden());
  c.with_subcommand(Command("about").with_about("Learn more about data collection and privacy"));
  // The event is taken by position and the source by name, as in `log-event startup -s
  // unity_plugin`. Both are required, which is why from_matches reads them with required_text. No
  // parser is set for --data, so it is handled as plain text.
  c.with_subcommand(
      Command("log-event")
          .with_about("Log a telemetry event (hidden, for 1st party tools)")
          .with_arg(Arg::positional("event", "EVENT",
                                    "Event name (e.g., \"startup\", \"install\", \"error\")")
                        .with_required())
          .with_arg(Arg::option("source", 's', "source", "SOURCE",
                                "Source tool/SDK name (e.g., \"qeltz\", \"unity_plugin\")")
                        .with_required())
          .with_arg(long_option("data", "data", "DATA",
                                "Optional JSON data to include with the event"))
          .with_hidden());
  c.with_subcommand(
      Command("machine-id")
          .with_about("Print the persistent device UUID used in telemetry events (hidden)")
          .with_long_about(kMachineIdLongAbout)
          .with_arg(json_flag("Output as JSON (`{\"machine_id\": \"...\"}`)"))
          .with_hidden());
  return c;
}

// Arguments are read from the subcommand's own matches, m, not from the outer ones. A name
// declared in add_arguments without a branch here ends in unknown_subcommand.
TelemetryArgs TelemetryArgs::from_matches(ArgMatches& matches) {
  namespace t = telemetry_args;
  auto [name, m] = required_subcommand(matches);
  // The variant starts out holding Status, its first alternative, so a branch that forgot to
  // assign would pass for `status`.
  TelemetryArgs out;
  if (name == "status") {
    out.command = t::Status{};
  } else if (name == "enable") {
    out.command = t::Enable{};
  } else if (name == "disable") {
    out.command = t::Disable{};
  } else if (name == "consent") {
    out.command = t::Consent{};
  } else if (name == "consent-needed") {
    out.command = t::ConsentNeeded{flag(m, "json")};
  } else if (name == "info") {
    out.command = t::Info{};
  } else if (name == "about") {
    out.command = t::About{};
  } else if (name == "log-event") {
    // Filled by position, so the order must follow the fields of LogEvent. Event and source are
    // both strings, and swapping them would still compile.
    out.command = t::LogEvent{required_text(m, "event"), required_text(m, "source"),
                              optional_text(m, "data")};
  } else if (name == "machine-id") {
    out.command = t::MachineId{flag(m, "json")};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

Command QeltzCommand::add_arguments(Command c) {
  c.needs_subcommand();
  // Being global, the option is accepted before the subcommand's name as well as after it, and
  // from_matches has to look in both places.
  c.with_arg(long_option("client_version", "client-version", "CLIENT_VERSION",
                         "QELTZ client version for telemetry attribution")
                 .with_global());
  // --failure and --error are independent: an error text alone does not mark the call as failed.
  // The duration must be given and must fit 64 unsigned bits.
  c.with_subcommand(
      Command("tool-call")
          .with_about("Report an MCP tool invocation with structured metrics")
          .with_arg(long_option("tool_name", "tool-name", "TOOL_NAME",
                                "MCP tool name (e.g., \"xr_set_transform\", \"ecs_pause\")")
                        .with_required())
          .with_arg(long_option("duration_ms", "duration-ms", "DURATION_MS",
                                "Execution duration in milliseconds")
                        .with_parser(ValueParser::u64())
                        .with_required())
          .with_arg(Arg::flag("failure", std::nullopt, "failure",
                              "Mark the tool call as failed (default: success)"))
          .with_arg(long_option("error", "error", "ERROR",
                                "Error message (typically used with --failure)"))
          .with_arg(long_option("session_id", "session-id", "SESSION_ID",
                                "Session ID for correlation")));
  // The port is parsed as 16 bits, so 65536 is refused during parsing; from_matches depends on
  // that when it narrows the number.
  c.with_subcommand(
      Command("session-start")
          .with_about("Signal the start of an QELTZ dev server session")
          .with_arg(long_option("session_id", "session-id", "SESSION_ID",
                                "Unique session ID (UUID generated by QELTZ)")
                        .with_required())
          .with_arg(long_option("qeltz_version", "qeltz-version", "QELTZ_VERSION",
                                "QELTZ package version"))
          .with_arg(long_option("device", "device", "DEVICE", "Connected device identifier"))
          .with_arg(long_option("port", "port", "PORT", "Dev server port number")
                        .with_parser(ValueParser::u16())));
  // Unlike in tool-call, the duration may be left out. The session id is not compared here with
  // that of an earlier session-start.
  c.with_subcommand(
      Command("session-end")
          .with_about("Signal the end of an QELTZ dev server session")
          .with_arg(long_option("session_id", "session-id", "SESSION_ID",
                                "Session ID (should match a previous session-start)")
                        .with_required())
          .with_arg(long_option("duration_ms", "duration-ms", "DURATION_MS",
                                "Total session duration in milliseconds")
                        .with_parser(ValueParser::u64()))
          .with_arg(long_option("reason", "reason", "REASON",
                                "Reason for session end (e.g., \"user_closed\", \"server_crash\")")));
  c.with_subcommand(
      Command("error")
          .with_about("Report a non-tool-call error")
          .with_arg(long_option("error_type", "type", "ERROR_TYPE",
                                "Error category (e.g., \"connection\", \"timeout\", \"browser\", "
                                "\"startup\")")
                        .with_required())
          .with_arg(long_option("message", "message", "MESSAGE",
                                "Error description (should not contain PII)")
                        .with_required())
          .with_arg(long_option("context", "context", "CONTEXT",
                                "Where in the system the error occurred (e.g., \"mcp_server\", "
                                "\"browser_bridge\")"))
          .with_arg(long_option("session_id", "session-id", "SESSION_ID",
                                "Session ID for correlation")));
  return c;
}

// The client version is taken from the outer matches first, and that value wins over one found in
// the subcommand's matches. Each branch fills a local struct and moves it into the variant once it
// is complete.
QeltzCommand QeltzCommand::from_matches(ArgMatches& matches) {
  QeltzCommand out;
  out.client_version = optional_text(matches, "client_version");
  auto [name, m] = required_subcommand(matches);
  // The option is global: given after the subcommand's name it lands there.
  if (!out.client_version) out.client_version = optional_text(m, "client_version");
  if (name == "tool-call") {
    qeltz::ToolCallArgs a;
    a.tool_name = required_text(m, "tool_name");
    a.duration_ms = required_unsigned(m, "duration_ms");
    a.failure = flag(m, "failure");
    a.error = optional_text(m, "error");
    a.session_id = optional_text(m, "session_id");
    out.subcommand = std::move(a);
  } else if (name == "session-start") {
    qeltz::SessionStartArgs a;
    a.session_id = required_text(m, "session_id");
    a.qeltz_version = optional_text(m, "qeltz_version");
    a.device = optional_text(m, "device");
    // The field is narrower than the number read. The u16 parser has already limited it to 65535,
    // so the cast drops nothing; without --port the field stays empty instead of becoming 0.
    if (auto port = optional_unsigned(m, "port")) a.port = static_cast<std::uint16_t>(*port);
    out.subcommand = std::move(a);
  } else if (name == "session-end") {
    qeltz::SessionEndArgs a;
    a.session_id = required_text(m, "session_id");
    a.duration_ms = optional_unsigned(m, "duration_ms");
    a.reason = optional_text(m, "reason");
    out.subcommand = std::move(a);
  } else if (name == "error") {
    qeltz::ErrorArgs a;
    a.error_type = required_text(m, "error_type");
    a.message = required_text(m, "message");
    a.context = optional_text(m, "context");
    a.session_id = optional_text(m, "session_id");
    out.subcommand = std::move(a);
  } else {
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
