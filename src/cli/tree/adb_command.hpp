// The `adb` family: its ADB-compatible subcommands and the typed value the
// handler consumes. The `log` and `shell` shortcuts run as Logcat and Shell
// values of this type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

// The variants of AdbCommand, one per subcommand.
namespace adb_args {

struct Devices {
  bool long_ = false;
};
struct Connect {
  std::string address;
};
struct Disconnect {
  std::optional<std::string> address;
};
struct Shell {
  std::vector<std::string> commands;
  // -n: the command's standard input stays closed, as adb's -n keeps it.
  bool no_stdin = false;
  // -t given this many times (a terminal on the headset), -T (none).
  std::uint8_t pty = 0;
  bool no_pty = false;
};
struct Pull {
  std::string source;
  std::optional<std::string> destination;
};
struct Push {
  std::string local;
  std::string remote;
};
struct Install {
  std::string path;
  bool replace = false;
  bool grant_permissions = false;
  bool downgrade = false;
};
struct Uninstall {
  std::string package;
};
struct Reboot {
  std::optional<std::string> mode;
};
struct Logcat {
  std::uint32_t lines = 100;
  std::optional<std::string> tag;
  std::optional<std::string> level;
  std::vector<std::string> filter;
  std::optional<std::string> out_format;
  std::optional<std::string> buffer;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> regex;
  bool clear = false;
  bool follow = false;
  // -T N: the last N lines, then new ones.
  std::optional<std::uint32_t> recent;
  // -n was given, not its default: with -f, the lines shown before new ones.
  bool lines_given = false;
};
struct Forward {
  std::string local;
  std::string remote;
};
struct Reverse {
  std::string remote;
  std::string local;
};
struct Root {};
struct Getprop {
  std::string property;
};
struct Setprop {
  std::string property;
  std::string value;
};
struct Tcpip {
  std::uint16_t port = 5555;
};
struct Usb {};
struct Version {};

}  // namespace adb_args

struct AdbCommand {
  using Devices = adb_args::Devices;
  using Connect = adb_args::Connect;
  using Disconnect = adb_args::Disconnect;
  using Shell = adb_args::Shell;
  using Pull = adb_args::Pull;
  using Push = adb_args::Push;
  using Install = adb_args::Install;
  using Uninstall = adb_args::Uninstall;
  using Reboot = adb_args::Reboot;
  using Logcat = adb_args::Logcat;
  using Forward = adb_args::Forward;
  using Reverse = adb_args::Reverse;
  using Root = adb_args::Root;
  using Getprop = adb_args::Getprop;
  using Setprop = adb_args::Setprop;
  using Tcpip = adb_args::Tcpip;
  using Usb = adb_args::Usb;
  using Version = adb_args::Version;

  using Value =
      std::variant<Devices, Connect, Disconnect, Shell, Pull, Push, Install, Uninstall, Reboot,
                   Logcat, Forward, Reverse, Root, Getprop, Setprop, Tcpip, Usb, Version>;
  Value value;

  // Adds the 18 subcommands to the `adb` command.
  static Command add_arguments(Command adb);
  // The same, with the arguments of the subcommand `only` alone: the others
  // have their name and summary.
  static Command add_arguments_of(Command adb, std::string_view only);
  // Reads the `adb` command's matches; throws the parser's usage errors.
  static AdbCommand from_matches(ArgMatches& matches);
};

// The arguments of `adb shell` and of the `shell` shortcut: the command's
// words and -n.
Command with_shell_arguments(Command shell);

}  // namespace vorn::cli::tree
