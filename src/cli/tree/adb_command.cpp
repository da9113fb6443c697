/*
 * Builds the subcommands of `adb` and turns the parsed matches into one typed AdbCommand value.
 * Both builders go through the same routine and differ in whether every subcommand or just a named
 * one gets its arguments. After parsing, from_matches picks a branch by the subcommand's name and
 * reads the arguments by their string ids, so names and ids must agree between the building half
 * and the reading half; the compiler checks neither. The tree must therefore have been built with
 * the arguments of the subcommand that is read.
 */
#include "cli/tree/adb_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

// Positionals are filled in the order they are added, so the order of these calls within a
// subcommand is part of its command line syntax.
Arg pos(const char* id, const char* value_name, const char* help, bool required) {
  return Arg::positional(id, value_name, help).with_required(required);
}

// Flags carry their upper-cased id as value name; it never shows, since a
// flag takes no value.
Arg flag_arg(const char* id, std::optional<char> short_name, const char* long_name,
             const char* value_name, const char* help) {
  return Arg::flag(id, short_name, long_name, help).with_value_name(value_name);
}

// Adds the subcommand `name` to `family`, with its arguments only when the
// tree is made whole for it: `only` names it, or nothing is named.
void add(Command& family, std::optional<std::string_view> only, const char* name, const char* about,
         Command (*arguments)(Command) = nullptr) {
  Command c = Command(name).with_about(about);
  // With `only` set to "logcat", logcat's function runs while "shell" keeps just its name and
  // summary; with nullopt every function runs. The comparison is by text, because the left side is
  // a string_view. A null `arguments` marks a subcommand that takes none, such as root or usb.
  if (arguments && (!only || *only == name)) c = arguments(std::move(c));
  // This changes the caller's `family` in place, which is why adb_subcommands can drop the result
  // and return the same object at the end.
  family.with_subcommand(std::move(c));
}

// The lambdas capture nothing, which lets them convert to the plain function pointer that add
// expects; one with a capture would not compile. A new subcommand needs an add call here, a struct
// in the AdbCommand variant and a branch in from_matches.
Command adb_subcommands(Command adb, std::optional<std::string_view> only) {
  add(adb, only, "devices", "List connected devices", [](Command c) {
    return std::move(c).with_arg(flag_arg("long", 'l', "long", "LONG",
                                          "Show extended device info (model, device, "
                                          "transport_id)"));
  });
  // The address is taken as plain text; its ip:port form is named in the help but not checked by a
  // parser set here.
  add(adb, only, "connect", "Connect to a device over WiFi", [](Command c) {
    return std::move(c).with_arg(pos("address", "ADDRESS", "Device address (ip:port)", true));
  });
  // Not required, unlike the address of `connect`: from_matches reads it with optional_text, so a
  // missing address is passed on as absent.
  add(adb, only, "disconnect", "Disconnect from a device", [](Command c) {
    return std::move(c).with_arg(pos(
        "address", "ADDRESS", "Device address to disconnect (disconnects all if omitted)", false));
  });
  // The same function serves the `shell` shortcut, which keeps both command lines alike. It is
  // defined further down; the header's declaration makes it known here.
  add(adb, only, "shell", "Run a shell command on the device", &with_shell_arguments);
  add(adb, only, "pull", "Pull a file from the device", [](Command c) {
    return std::move(c)
        .with_arg(pos("source", "SOURCE", "Path on the device", true))
        .with_arg(pos("destination", "DESTINATION",
                      "Local destination path (defaults to current directory)", false)
                      .with_file_completion());
  });
  add(adb, only, "push", "Push a file to the device", [](Command c) {
    return std::move(c)
        .with_arg(pos("local", "LOCAL", "Local file path", true).with_file_completion())
        .with_arg(pos("remote", "REMOTE", "Path on the device", true));
  });
  // Ids use underscores where the typed names use hyphens: `--grant-permissions` is read back as
  // "grant_permissions".
  add(adb, only, "install", "Install an APK on the device", [](Command c) {
    return std::move(c)
        .with_arg(
            pos("path", "PATH", "Path to the APK file", true).with_parser(ValueParser::path()))
        .with_arg(flag_arg("replace", 'r', "replace", "REPLACE",
                           "Replace existing application (keep data)"))
        .with_arg(flag_arg("grant_permissions", 'g', "grant-permissions", "GRANT_PERMISSIONS",
                           "Grant all runtime permissions on install"))
        .with_arg(flag_arg("downgrade", std::nullopt, "downgrade", "DOWNGRADE",
                           "Allow version downgrade (no short form — `-d` is reserved for the "
                           "top-level `--device` selector)"));
  });
  add(adb, only, "uninstall", "Uninstall a package from the device", [](Command c) {
    return std::move(c).with_arg(pos("package", "PACKAGE", "Package name to uninstall", true));
  });
  // No set of allowed modes is given to the parser. The names stand in the help alone, so another
  // word also reaches the Reboot value.
  add(adb, only, "reboot", "Reboot the device", [](Command c) {
    return std::move(c).with_arg(
        pos("mode", "MODE",
            "Reboot mode: system (default), bootloader, recovery, sideload, fastboot", false));
  });
  // Some short names differ by case alone: -f follows and -F filters, -t is the tag and -T asks
  // for recent lines. `lines` has a default, so it has a value even when not typed, while `pid`
  // and `recent` have none and can be absent. `filter` gathers values over repeated uses and
  // splits them at spaces: -F "Unity:W *:S" gives the two entries Unity:W and *:S.
  add(adb, only, "logcat", "View device logs (logcat)", [](Command c) {
    return std::move(c)
        .with_arg(Arg::option("lines", 'n', "lines", "LINES",
                              "Number of recent lines to show (use 0 for all available)")
                      .with_parser(ValueParser::u32())
                      .with_default("100"))
        .with_arg(Arg::option("tag", 't', "tag", "TAG",
                              "Filter by tag (simple filter, use 'filter' for complex "
                              "expressions)"))
        .with_arg(Arg::option("level", 'l', "level", "LEVEL",
                              "Minimum log level: V (Verbose), D (Debug), I (Info), W "
                              "(Warning), E (Error), F (Fatal)"))
        .with_arg(Arg::option("filter", 'F', "filter", "FILTER",
                              "Filter expressions in tag:priority format (e.g., \"Unity:W "
                              "ActivityManager:I *:S\")")
                      .with_action(ArgAction::Append)
                      .with_num_args(0, std::nullopt)
                      .with_delimiter(' '))
        .with_arg(Arg::option("out_format", std::nullopt, "out-format", "OUT_FORMAT",
                              "Output format: brief, long, process, raw, tag, thread, "
                              "threadtime (default), time")
                      .with_alias("log-format"))
        .with_arg(Arg::option("buffer", 'b', "buffer", "BUFFER",
                              "Log buffer: main, system, crash, radio, events, all, default"))
        .with_arg(Arg::option("pid", std::nullopt, "pid", "PID", "Filter by process ID")
                      .with_parser(ValueParser::u32()))
        .with_arg(
            Arg::option("regex", 'e', "regex", "REGEX", "Regex pattern to filter log messages"))
        .with_arg(flag_arg("clear", 'C', "clear", "CLEAR", "Clear the log buffer before reading"))
        .with_arg(flag_arg("follow", 'f', "follow", "FOLLOW",
                           "Follow log output continuously (stream mode)"))
        .with_arg(Arg::option("recent", 'T', "recent", "LINES",
                              "Show the last LINES lines, then follow new ones (logcat's -T; "
                              "-n with -f does the same)")
                      .with_parser(ValueParser::u32()));
  });
  // The local end comes first here and the remote end first in `reverse`, which is the order adb
  // itself uses for the two commands.
  add(adb, only, "forward", "Forward port connections (host -> device)", [](Command c) {
    return std::move(c)
        .with_arg(pos("local", "LOCAL", "Local port spec (e.g., tcp:8080)", true))
        .with_arg(pos("remote", "REMOTE", "Remote port spec (e.g., tcp:8080)", true));
  });
  add(adb, only, "reverse", "Reverse port connections (device -> host)", [](Command c) {
    return std::move(c)
        .with_arg(pos("remote", "REMOTE", "Remote port spec (e.g., tcp:8080)", true))
        .with_arg(pos("local", "LOCAL", "Local port spec (e.g., tcp:8080)", true));
  });
  add(adb, only, "root", "Restart adbd with root permissions");
  add(adb, only, "getprop", "Get a device property", [](Command c) {
    return std::move(c).with_arg(
        pos("property", "PROPERTY", "Property name (e.g., ro.product.model)", true));
  });
  add(adb, only, "setprop", "Set a device property", [](Command c) {
    return std::move(c)
        .with_arg(pos("property", "PROPERTY", "Property name", true))
        .with_arg(pos("value", "VALUE", "Property value", true));
  });
  // The u16 parser bounds the port to 65535, so the narrowing cast in from_matches loses nothing.
  // With no port typed the default gives 5555, equal to the initial value in Tcpip.
  add(adb, only, "tcpip", "Switch device to TCP/IP mode on the given port", [](Command c) {
    return std::move(c).with_arg(pos("port", "PORT", "Port number (default: 5555)", false)
                                     .with_parser(ValueParser::u16())
                                     .with_default("5555"));
  });
  add(adb, only, "usb", "Switch device back to USB mode");
  add(adb, only, "version", "Print version information");
  return adb;
}

}  // namespace

// An empty `only` makes add run every argument function, so from_matches can read the result
// whichever subcommand the user chose.
Command AdbCommand::add_arguments(Command adb) {
  return adb_subcommands(std::move(adb), std::nullopt);
}

// Builds three options field by field, each starting from an Arg with just an id, and then adds
// the command's words. The options get a short name and no long one, so they can be typed only as
// -n, -t and -T.
Command with_shell_arguments(Command shell) {
  Arg no_stdin("no_stdin");
  no_stdin.short_name = 'n';
  no_stdin.action = ArgAction::SetTrue;
  no_stdin.help =
      "Read standard input from /dev/null, as adb's -n does: no key is read, the terminal is "
      "never made raw, and the headset gives the shell a terminal only with -tt. Without -n, vorn's standard input is passed to the command, as adb does: what "
      "is piped or redirected in, or what is typed at a terminal (each line, until Ctrl-D), so "
      "a loop that reads its own input needs it: ... | while read s; do vorn -d \"$s\" shell -n "
      "...; done";
  Arg pty("pty");
  pty.short_name = 't';
  // Counting instead of setting a flag keeps -t apart from -tt: the first gives 1, the second 2,
  // and Shell::pty carries the number on.
  pty.action = ArgAction::Count;
  pty.help =
      "Give the command a terminal on the headset, as adb's -t does (an interactive shell gets "
      "one when standard input is a terminal); -tt even when standard input is no terminal";
  Arg no_pty("no_pty");
  no_pty.short_name = 'T';
  no_pty.action = ArgAction::SetTrue;
  no_pty.help = "Give the shell no terminal on the headset, as adb's -T does";
  // The parser refuses -t together with -T, so the reader of a parsed Shell value need not decide
  // which of the two wins.
  no_pty.conflicts_with.push_back("pty");
  // `commands` takes the rest of the line: in `shell ls -l` the -l belongs to ls, and the list is
  // "ls", "-l". Options meant for `shell` itself must stand before the first word. The argument
  // needs at least one value when present but is optional as a whole, so a plain `shell` parses
  // too.
  return std::move(shell)
      .with_arg(std::move(no_stdin))
      .with_arg(std::move(pty))
      .with_arg(std::move(no_pty))
      .with_arg(pos("commands", "COMMANDS",
                    "Command and arguments to run (interactive shell if omitted)", false)
                    .with_num_args(1, std::nullopt)
                    .with_trailing_var_arg());
}

// The result suits from_matches for that one subcommand: a tree made for "shell" has no `lines`
// argument for the logcat branch to read. If `only` matches no name, all subcommands stay without
// arguments.
Command AdbCommand::add_arguments_of(Command adb, std::string_view only) {
  return adb_subcommands(std::move(adb), only);
}

// required_subcommand yields the chosen name and the matches `m` that belong to it, and the
// branches read from `m`. Until a branch assigns it, out.value holds Devices{}, the variant's
// first alternative, so a name without a branch must end in unknown_subcommand and not fall
// through.
AdbCommand AdbCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  AdbCommand out;
  if (name == "devices") {
    out.value = Devices{flag(m, "long")};
  } else if (name == "connect") {
    out.value = Connect{required_text(m, "address")};
  } else if (name == "disconnect") {
    out.value = Disconnect{optional_text(m, "address")};
  } else if (name == "shell") {
    out.value =
        Shell{text_list(m, "commands"), flag(m, "no_stdin"), m.get_count("pty"), flag(m, "no_pty")};
  } else if (name == "pull") {
    // Source and destination are both text, so the field order in Pull, not the compiler, keeps
    // them apart.
    auto source = required_text(m, "source");
    out.value = Pull{std::move(source), optional_text(m, "destination")};
  } else if (name == "push") {
    auto local = required_text(m, "local");
    out.value = Push{std::move(local), required_text(m, "remote")};
  } else if (name == "install") {
    Install v;
    v.path = required_text(m, "path");
    v.replace = flag(m, "replace");
    v.grant_permissions = flag(m, "grant_permissions");
    v.downgrade = flag(m, "downgrade");
    out.value = std::move(v);
  } else if (name == "uninstall") {
    out.value = Uninstall{required_text(m, "package")};
  } else if (name == "reboot") {
    out.value = Reboot{optional_text(m, "mode")};
  } else if (name == "logcat") {
    Logcat v;
    // The default on `lines` supplies a value when -n is not typed, and its u32 parser makes the
    // cast lossless.
    v.lines = static_cast<std::uint32_t>(required_unsigned(m, "lines"));
    v.tag = optional_text(m, "tag");
    v.level = optional_text(m, "level");
    v.filter = text_list(m, "filter");
    v.out_format = optional_text(m, "out_format");
    v.buffer = optional_text(m, "buffer");
    // Left empty when not given, so that "no process filter" stays distinct from a typed 0.
    if (auto pid = optional_unsigned(m, "pid")) v.pid = static_cast<std::uint32_t>(*pid);
    v.regex = optional_text(m, "regex");
    v.clear = flag(m, "clear");
    v.follow = flag(m, "follow");
    if (auto recent = optional_unsigned(m, "recent"))
      v.recent = static_cast<std::uint32_t>(*recent);
    // v.lines alone cannot show where its value came from: a typed `-n 100` and the default both
    // give 100, but only the typed one sets lines_given.
    v.lines_given = m.value_source("lines") == ValueSource::CommandLine;
    out.value = std::move(v);
  } else if (name == "forward") {
    auto local = required_text(m, "local");
    out.value = Forward{std::move(local), required_text(m, "remote")};
  } else if (name == "reverse") {
    // Reverse declares `remote` before `local`, the opposite of Forward. All these fields are
    // strings, so values in the wrong order would compile and swap the two ends.
    auto remote = required_text(m, "remote");
    out.value = Reverse{std::move(remote), required_text(m, "local")};
  } else if (name == "root") {
    out.value = Root{};
  } else if (name == "getprop") {
    out.value = Getprop{required_text(m, "property")};
  } else if (name == "setprop") {
    auto property = required_text(m, "property");
    out.value = Setprop{std::move(property), required_text(m, "value")};
  } else if (name == "tcpip") {
    out.value = Tcpip{static_cast<std::uint16_t>(required_unsigned(m, "port"))};
  } else if (name == "usb") {
    out.value = Usb{};
  } else if (name == "version") {
    out.value = Version{};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
