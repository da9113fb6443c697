/*
 * Defines the `app` subcommands and reads the parser's matches back into one AppCommand variant.
 * add_arguments gives each argument a string id, and from_matches, run after parsing, asks for the
 * same ids in the branch of the chosen subcommand. The two functions share no constants for these
 * strings, so an id that is renamed must change in both. Defaults set on the arguments stand in
 * for values not typed, and from_matches copies them over the initial values of the structs.
 */
#include "cli/tree/app_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

// Shared so that every subcommand that works on one package uses the same id; from_matches reads
// "package" in six of its branches.
Arg package_arg() {
  return Arg::positional("package", "PACKAGE", "Package name (e.g., com.brevak.myapp)")
      .with_required();
}

// For subcommands whose sole argument is the package. `uninstall` and `launch` have options as
// well and add package_arg themselves.
Command package_command(const char* name, const char* about) {
  return Command(name).with_about(about).with_arg(package_arg());
}

// Meant for options that have a default, so that a number is there even when the user typed none.
// The u32 parser set on those options keeps the cast lossless.
std::uint32_t seconds(const ArgMatches& m, const char* id) {
  return static_cast<std::uint32_t>(required_unsigned(m, id));
}

}  // namespace

// Each with_subcommand call changes the local `app`, which is returned at the end, so the results
// of the calls can be dropped.
Command AppCommand::add_arguments(Command app) {
  app.with_subcommand(
      Command("install")
          .with_about("Install an APK to the device")
          .with_arg(Arg::positional("apk", "APK", "Path to the APK file")
                        .with_required()
                        .with_parser(ValueParser::path()))
          .with_arg(
              Arg::flag("allow_test", 't', "allow-test", "Allow installation of test-only APKs"))
          .with_arg(Arg::flag("grant_permissions", 'g', "grant-permissions",
                              "Grant all runtime permissions on install"))
          .with_arg(
              Arg::flag("replace", 'r', "replace", "Replace existing application (keep data)"))
          .with_arg(Arg::flag("downgrade", std::nullopt, "downgrade", "Allow version downgrade")));
  app.with_subcommand(
      Command("uninstall")
          .with_about("Uninstall an app from the device")
          .with_arg(package_arg())
          .with_arg(Arg::flag("keep_data", 'k', "keep-data", "Keep app data and cache")));
  // The default "true" makes third_party true whether or not its flag is typed. `list --system`
  // therefore yields third_party and system both true, and code that reads a List must look at
  // `system` and `all` before it relies on third_party.
  app.with_subcommand(
      Command("list")
          .with_about("List installed apps")
          .with_arg(
              Arg::flag("third_party", '3', "third-party", "Show only third-party apps (default)")
                  .with_default("true"))
          .with_arg(Arg::flag("system", 's', "system", "Show system apps"))
          .with_arg(Arg::flag("all", 'a', "all", "Show all apps (system and third-party)"))
          .with_arg(
              Arg::option("filter", 'f', "filter", "FILTER", "Filter by package name substring")));
  // Nothing here ties the two time options to the flags they serve. `launch PACKAGE --wait-timeout
  // 5` parses, and Launch then holds wait_timeout 5 with wait_for_idle false, so the flag has to
  // be tested before the number is used. The defaults 15 and 3 repeat the initial values in Launch
  // and should be changed together with them and with the help texts.
  app.with_subcommand(
      Command("launch")
          .with_about("Launch an app")
          .with_arg(package_arg())
          .with_arg(Arg::option("activity", 'a', "activity", "ACTIVITY",
                                "Activity to launch (optional, uses default launcher activity)"))
          .with_arg(Arg::flag("cold_start", std::nullopt, "cold-start",
                              "Force-stop the app before launching, so the launch is from a "
                              "fresh process (cold start) rather than a warm resume"))
          .with_arg(Arg::flag("wait_for_idle", std::nullopt, "wait-for-idle",
                              "After launching, poll until the app appears as the focused "
                              "window. Returns once the app is on screen and idle, or fails "
                              "after `--wait-timeout` seconds. Useful for scripting and tests "
                              "that need the app to be ready before continuing"))
          .with_arg(Arg::option("wait_timeout", std::nullopt, "wait-timeout", "WAIT_TIMEOUT",
                                "Maximum time to wait for the app to become focused, in "
                                "seconds. Only used with --wait-for-idle. Default: 15")
                        .with_parser(ValueParser::u32())
                        .with_default("15"))
          .with_arg(Arg::flag("measure_launch_time", std::nullopt, "measure-launch-time",
                              "Print the wall-clock launch time in milliseconds. Measured from "
                              "the moment the launch intent is sent to either (a) the "
                              "AppLaunchTool returning, if --wait-for-idle is off, or (b) the "
                              "app appearing as the focused window, if --wait-for-idle is on"))
          .with_arg(Arg::flag("verify", std::nullopt, "verify",
                              "After launching, scan recent logcat for FATAL EXCEPTION, ANR, or "
                              "native crash signatures attributable to this package. Exits "
                              "with status 1 if a crash signal is found. Implies a short "
                              "post-launch settle window of `--verify-window` seconds before "
                              "scanning"))
          .with_arg(Arg::option("verify_window", std::nullopt, "verify-window", "VERIFY_WINDOW",
                                "Settle window (seconds) to wait after launch before scanning "
                                "logcat for crash signals. Only used with --verify. Default: 3")
                        .with_parser(ValueParser::u32())
                        .with_default("3")));
  // These four have the same shape and differ in name and summary; from_matches gives each its own
  // type, so the variant still tells them apart.
  app.with_subcommand(package_command("stop", "Force stop an app"));
  app.with_subcommand(package_command("clear", "Clear app data"));
  app.with_subcommand(package_command("info", "Show app info"));
  app.with_subcommand(package_command("path", "Get the path to an installed APK"));
  app.with_subcommand(Command("foreground").with_about("Detect the current foreground app"));
  return app;
}

// out.value starts as Install{}, the first alternative of the variant, and is replaced in the
// branch for the chosen name. A name without a branch goes to unknown_subcommand, so a subcommand
// added to the tree needs a branch here too.
AppCommand AppCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  AppCommand out;
  if (name == "install") {
    Install v;
    v.apk = required_text(m, "apk");
    v.allow_test = required_flag(m, "allow_test");
    v.grant_permissions = required_flag(m, "grant_permissions");
    v.replace = required_flag(m, "replace");
    v.downgrade = required_flag(m, "downgrade");
    out.value = std::move(v);
  } else if (name == "uninstall") {
    out.value = Uninstall{required_text(m, "package"), required_flag(m, "keep_data")};
  } else if (name == "list") {
    List v;
    // Overwrites the struct's initial false with the parsed value, which is true by default.
    v.third_party = required_flag(m, "third_party");
    v.system = required_flag(m, "system");
    v.all = required_flag(m, "all");
    v.filter = optional_text(m, "filter");
    out.value = std::move(v);
  } else if (name == "launch") {
    Launch v;
    v.package = required_text(m, "package");
    v.activity = optional_text(m, "activity");
    v.cold_start = required_flag(m, "cold_start");
    v.wait_for_idle = required_flag(m, "wait_for_idle");
    // Read even when wait_for_idle is false; the default guarantees a value.
    v.wait_timeout = seconds(m, "wait_timeout");
    v.measure_launch_time = required_flag(m, "measure_launch_time");
    v.verify = required_flag(m, "verify");
    v.verify_window = seconds(m, "verify_window");
    out.value = std::move(v);
  } else if (name == "stop") {
    out.value = Stop{required_text(m, "package")};
  } else if (name == "clear") {
    out.value = Clear{required_text(m, "package")};
  } else if (name == "info") {
    out.value = Info{required_text(m, "package")};
  } else if (name == "path") {
    out.value = Path{required_text(m, "package")};
  } else if (name == "foreground") {
    out.value = Foreground{};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
