#include "device/app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/debug_text.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::device {

namespace {

constexpr std::string_view kPackagePrefix = "package:";

// Every device command here is asked through the runner (AdbClient::ask):
// its answer is read whole or not at all, since every answer here is parsed
// or tells a success and a cut one could end in the middle of a name. The
// package manager, monkey and grep exit non-zero on exactly the outcomes
// some of these operations recognise (an unknown package, no launchable
// activity, no line found): those take the status as part of the answer and
// say what else is a failure.

// What the command said, both outputs.
std::string said(const adb::ShellAnswer& answer) {
  return answer.out + answer.err;
}

// The failure of an answer whose status is not one the caller takes.
[[noreturn]] void fail(const adb::ShellAnswer& answer) {
  throw adb::AdbError::device_command_failed(
      adb::failure_words(answer.out, answer.err, answer.status), answer.status);
}

// grep's answer: its lines, or none found (adb::found_lines).
std::string grep_answer(const adb::AdbClient& client, const std::string& line) {
  return adb::found_lines(client.ask(line, adb::OtherStatus::Answers));
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The found-app result for a package and an activity.
LaunchResult found_app(std::string_view package, std::string activity) {
  LaunchResult r;
  r.message = fmt::format("Foreground: {}/{}", package, activity);
  r.package = package;
  r.activity = std::move(activity);
  return r;
}

// The two parts of `text` split at every "/", when there are exactly two.
std::optional<std::pair<std::string_view, std::string_view>> two_parts(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

// The trimmed lines of a trimmed text; none for an empty one.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  text = trim_unicode(text);
  if (text.empty()) return lines;
  for (auto line : split_lines(text)) lines.push_back(trim_unicode(line));
  return lines;
}

}  // namespace

// ---- AppError

AppError AppError::apk_not_found(const std::string& path) {
  return AppError(Kind::ApkNotFound, fmt::format("APK file not found: {}", path), path);
}
AppError AppError::package_not_found(const std::string& package) {
  return AppError(Kind::PackageNotFound, fmt::format("Package not found: {}", package), package);
}
AppError AppError::install_failed(const std::string& reason) {
  return AppError(Kind::InstallFailed, fmt::format("Installation failed: {}", reason), reason);
}
AppError AppError::uninstall_failed(const std::string& reason) {
  return AppError(Kind::UninstallFailed, fmt::format("Uninstall failed: {}", reason), reason);
}
AppError AppError::launch_failed(const std::string& reason) {
  return AppError(Kind::LaunchFailed, fmt::format("Launch failed: {}", reason), reason);
}
AppError AppError::clear_failed(const std::string& reason) {
  return AppError(Kind::ClearFailed, fmt::format("Clear data failed: {}", reason), reason);
}
AppError AppError::adb(adb::AdbError error) {
  AppError e(Kind::Adb, fmt::format("ADB error: {}", error.what()), error.what());
  e.adb_.emplace(std::move(error));
  return e;
}
AppError AppError::settings(config::SettingsFileError error) {
  return AppError(Kind::Settings, fmt::format("Settings error: {}", error.what()), error.what());
}

AppError AppError::invalid_package(const std::string& package, const std::string& reason) {
  return AppError(Kind::InvalidPackage, reason, package);
}

std::string AppError::debug_text() const {
  static constexpr const char* kNames[] = {
      "ApkNotFound",  "PackageNotFound", "InstallFailed", "UninstallFailed",
      "LaunchFailed", "ClearFailed",     "Adb",           "Settings",
      "InvalidPackage"};
  return fmt::format("{}({})", kNames[static_cast<int>(kind_)], util::debug_quote(payload_));
}

// ---- JSON forms

namespace {

// The members both app records open with, in their order.
template <typename Record>
nlohmann::ordered_json app_json(const Record& v) {
  auto json = nlohmann::ordered_json::object();
  json["package"] = v.package;
  if (v.version_name) json["version_name"] = *v.version_name;
  if (v.version_code) json["version_code"] = *v.version_code;
  if (v.install_path) json["install_path"] = *v.install_path;
  json["is_system"] = v.is_system;
  return json;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const AppInfo& v) {
  json = app_json(v);
}

void to_json(nlohmann::ordered_json& json, const AppPackageInfo& v) {
  json = app_json(v);
  if (v.first_install_time) json["first_install_time"] = *v.first_install_time;
  if (v.last_update_time) json["last_update_time"] = *v.last_update_time;
  if (v.data_dir) json["data_dir"] = *v.data_dir;
  if (v.uid) json["uid"] = *v.uid;
}

void to_json(nlohmann::ordered_json& json, const LaunchResult& v) {
  json = nlohmann::ordered_json::object();
  json["package"] = v.package ? nlohmann::ordered_json(*v.package) : nullptr;
  json["activity"] = v.activity ? nlohmann::ordered_json(*v.activity) : nullptr;
  json["message"] = v.message;
}

// ---- Install

std::string install_failure_message(std::string_view error_text) {
  for (auto line : split_lines(error_text)) {
    if (contains(line, "INSTALL_FAILED")) return std::string(line);
  }
  return std::string(trim(error_text));
}

InstallResult install_apk(const adb::ClientAndDefault& client, const std::string& apk_path,
                          const std::optional<std::string>& device,
                          const adb::InstallOptions& options) {
  struct stat status {};
  if (::stat(apk_path.c_str(), &status) != 0) throw AppError::apk_not_found(apk_path);
  adb::AdbClient target = adb::AdbClient::for_device(client, device);
  InstallResult result{apk_path, "Success", true};
  try {
    target.install(apk_path, options);
  } catch (const adb::AdbError& e) {
    result.success = false;
    result.message = install_failure_message(e.what());
  }
  return result;
}

// ---- Readers

std::string_view package_list_command(AppListKind kind) {
  switch (kind) {
    case AppListKind::ThirdParty:
      return "pm list packages -3";
    case AppListKind::System:
      return "pm list packages -s";
    case AppListKind::All:
      break;
  }
  return "pm list packages";
}

std::vector<AppInfo> parse_package_list(std::string_view output, bool is_system,
                                        const std::optional<std::string>& filter) {
  std::vector<AppInfo> apps;
  for (auto line : split_lines(output)) {
    if (!line.starts_with(kPackagePrefix)) continue;
    std::string_view name = line.substr(kPackagePrefix.size());
    if (filter && !contains(name, *filter)) continue;
    AppInfo app;
    app.package = name;
    app.is_system = is_system;
    apps.push_back(std::move(app));
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const AppInfo& a, const AppInfo& b) { return a.package < b.package; });
  return apps;
}

std::string app_list_message(std::size_t count) {
  if (count == 0) return "No apps found matching the criteria.";
  return fmt::format("Found {} app(s)", count);
}

AppPackageInfo parse_package_info(const std::string& package, std::string_view dump) {
  AppPackageInfo info;
  info.package = package;
  struct Rule {
    std::string_view prefix;
    std::optional<util::OutsideText> AppPackageInfo::*field;
  };
  static const Rule kRules[] = {
      {"versionName=", &AppPackageInfo::version_name},
      {"versionCode=", &AppPackageInfo::version_code},
      {"codePath=", &AppPackageInfo::install_path},
      {"dataDir=", &AppPackageInfo::data_dir},
      {"firstInstallTime=", &AppPackageInfo::first_install_time},
      {"lastUpdateTime=", &AppPackageInfo::last_update_time},
      {"userId=", &AppPackageInfo::uid},
  };
  // The dump writes the app's own texts (its version name) as they are, so a
  // line break in one starts lines that read like the package's fields. The
  // package's lines are those of its block, from "Package [name]" to the next
  // package's (the installed one comes first; a hidden system copy is
  // another package's block); within it, a field given twice with two
  // values cannot be told from a forged one and is left unknown.
  const std::string header = "Package [" + package + "]";
  bool inside = false;
  std::optional<std::string_view> flags_line;
  bool flags_differ = false;
  std::vector<const Rule*> differ;
  for (auto raw : split_lines(dump)) {
    std::string_view line = trim_unicode(raw);
    if (line.starts_with("Package [")) {
      if (inside) break;
      inside = line.starts_with(header);
      continue;
    }
    if (!inside) continue;
    const Rule* matched = nullptr;
    for (const auto& rule : kRules) {
      if (line.starts_with(rule.prefix)) {
        matched = &rule;
        break;
      }
    }
    if (matched == nullptr) {
      if (contains(line, "pkgFlags")) {
        flags_differ = flags_differ || (flags_line && *flags_line != line);
        flags_line = line;
      }
      continue;
    }
    std::string_view rest = line.substr(matched->prefix.size());
    if (matched->field == &AppPackageInfo::version_code) {
      // "versionCode=142 minSdk=29 targetSdk=32": the code is the first word.
      auto words = split_unicode_white_space(rest);
      if (!words.empty()) rest = words.front();
    }
    auto& field = info.*matched->field;
    if (field && field->raw() != rest) differ.push_back(matched);
    field = rest;
  }
  for (const Rule* rule : differ) (info.*rule->field).reset();
  info.is_system = flags_line && !flags_differ && contains(*flags_line, "SYSTEM");
  return info;
}

std::vector<util::OutsideText> parse_apk_paths(std::string_view output) {
  std::vector<util::OutsideText> paths;
  for (auto line : split_lines(output)) {
    if (line.starts_with(kPackagePrefix)) {
      paths.emplace_back(line.substr(kPackagePrefix.size()));
    }
  }
  return paths;
}

std::optional<LaunchResult> parse_activity_component(std::string_view output) {
  for (auto line : trimmed_lines(output)) {
    for (auto token : split_unicode_white_space(line)) {
      if (!contains(token, "/") || !contains(token, ".") || token.starts_with("{")) continue;
      auto parts = two_parts(token);
      if (!parts) continue;
      auto [package, activity] = *parts;
      std::string full = activity.starts_with(".") ? fmt::format("{}{}", package, activity)
                                                   : std::string(activity);
      return found_app(package, std::move(full));
    }
  }
  return std::nullopt;
}

std::optional<LaunchResult> parse_current_focus(std::string_view output) {
  for (auto line : trimmed_lines(output)) {
    auto space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    std::string_view last = line.substr(space + 1);
    while (last.ends_with("}")) last.remove_suffix(1);
    auto parts = two_parts(last);
    if (!parts) continue;
    return found_app(parts->first, std::string(parts->second));
  }
  return std::nullopt;
}

namespace {

// The process named by the runtime's "Process: NAME, PID: N" line, which
// follows its "FATAL EXCEPTION" line; nothing for any other line.
std::optional<std::string_view> crashed_process(std::string_view line) {
  constexpr std::string_view kProcess = "Process: ";
  constexpr std::string_view kPid = ", PID: ";
  auto at = line.find(kProcess);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kProcess.size());
  auto pid = rest.find(kPid);
  if (pid == std::string_view::npos || pid == 0) return std::nullopt;
  std::string_view digits = rest.substr(pid + kPid.size());
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  return rest.substr(0, pid);
}

// Whether the activity manager's answer to `am start` has a line of its own
// that reports a failed start ("Error type 3", "Error: Activity class {…}
// does not exist."): the component it names may hold the word anywhere.
bool reports_failed_start(std::string_view answer) {
  for (auto line : split_lines(answer)) {
    if (line.starts_with("Error:") || line.starts_with("Error type")) return true;
  }
  return false;
}

// Whether a word of the dump is a component of the package ("PKG/.Main"):
// another app's name may begin with the package's.
bool names_component_of(std::string_view dump, std::string_view package) {
  for (auto word : split_unicode_white_space(dump)) {
    if (word.starts_with(package) && word.substr(package.size()).starts_with('/')) return true;
  }
  return false;
}

// The package's own process, or one of its named processes ("PKG:remote").
bool is_package_process(std::string_view process, std::string_view package) {
  return process == package ||
         (process.starts_with(package) && process.substr(package.size()).starts_with(':'));
}

// The word after `marker` in the line, up to a blank or the end.
std::optional<std::string_view> word_after(std::string_view line, std::string_view marker) {
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  return rest.substr(0, rest.find(' '));
}

// The process an activity manager's "ANR in NAME" line names (an activity
// in brackets may follow it: "ANR in PKG (PKG/.Main)").
std::optional<std::string_view> anr_process(std::string_view line) {
  return word_after(line, "ANR in ");
}

// The process a native crash report names: the crash dumper's "pid: N, tid:
// N, name: THREAD  >>> NAME <<<" line, or the C library's "Fatal signal …
// pid N (NAME)" line. The latter holds the kernel's short name, which for a
// long package name is its last 15 characters: that form matches only a
// name it holds whole.
std::optional<std::string_view> native_crash_process(std::string_view line) {
  if (auto at = line.find(">>> "); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + 4);
    auto end = rest.find(" <<<");
    if (end == std::string_view::npos) return std::nullopt;
    return rest.substr(0, end);
  }
  if (line.find("Fatal signal ") == std::string_view::npos) return std::nullopt;
  auto pid = line.rfind(" pid ");
  if (pid == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(pid + 5);
  auto open = rest.find(" (");
  if (open == std::string_view::npos || !rest.ends_with(')')) return std::nullopt;
  return rest.substr(open + 2, rest.size() - open - 3);
}

}  // namespace

std::optional<std::string> scan_logcat_for_crash(std::string_view logcat,
                                                 std::string_view package) {
  // A fatal exception names its process on a later line; reports of
  // processes that crashed at the same moment may interleave, each
  // "Process:" line answering the oldest report still open. Every signal
  // counts only for the package's own processes: another app whose name
  // begins with the package's is another app.
  std::deque<std::string_view> open_reports;
  for (auto raw : split_lines(logcat)) {
    std::string_view line = trim_unicode(raw);
    if (contains(line, "FATAL EXCEPTION")) {
      open_reports.push_back(line);
    } else if (auto process = crashed_process(line); process && !open_reports.empty()) {
      std::string_view report = open_reports.front();
      open_reports.pop_front();
      if (is_package_process(*process, package)) {
        return fmt::format("FATAL EXCEPTION: {}", report);
      }
    }
    if (auto process = anr_process(line); process && is_package_process(*process, package)) {
      return fmt::format("ANR: {}", line);
    }
    if (auto process = native_crash_process(line);
        process && is_package_process(*process, package)) {
      return fmt::format("native crash: {}", line);
    }
  }
  return std::nullopt;
}

std::string focus_timeout_message(std::string_view package, std::uint32_t timeout_secs,
                                  std::string_view last_dump) {
  return fmt::format(
      "{} did not become the focused activity within {}s \u2014 most recent ResumedActivity "
      "dump:\n{}",
      package, timeout_secs, last_dump);
}

// ---- Device calls

void check_package_name(const std::string& package) {
  constexpr std::size_t kMaxPackageName = 255;
  if (package.size() > kMaxPackageName) {
    throw AppError::invalid_package(
        package, fmt::format("Package name too long ({} bytes): an Android package name has at "
                             "most {} characters",
                             package.size(), kMaxPackageName));
  }
  if (package.empty()) {
    throw AppError::invalid_package(package, "Invalid package name: it is empty");
  }
  const bool plain = std::all_of(package.begin(), package.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.';
  });
  if (!plain) {
    throw AppError::invalid_package(
        package, fmt::format("Invalid package name '{}': an Android package name holds only "
                             "letters, digits, '_' and '.'",
                             package));
  }
}

AppListResult list_packages(const adb::AdbClient& client, AppListKind kind,
                            const std::optional<std::string>& filter) {
  std::string output = client.shell_answer(std::string(package_list_command(kind)));
  AppListResult result;
  result.apps = parse_package_list(output, kind == AppListKind::System, filter);
  if (kind == AppListKind::All && !result.apps.empty()) {
    // The full list does not say which packages are the system's; the
    // package manager's own system list does. Without it the flags would be
    // guesses: its failure is the listing's.
    std::string system_output =
        client.shell_answer(std::string(package_list_command(AppListKind::System)));
    std::set<std::string> system;
    for (const auto& app : parse_package_list(system_output, true, std::nullopt)) {
      system.insert(app.package.raw());
    }
    for (auto& app : result.apps) app.is_system = system.contains(app.package.raw());
  }
  result.count = result.apps.size();
  result.message = app_list_message(result.count);
  return result;
}

namespace {

// Fails with PackageNotFound when the package manager does not know the
// package: the activity manager stops such a package without a word, and
// monkey says of it what it says of an app that has no launcher.
void check_installed(const adb::AdbClient& client, const std::string& package) {
  get_app_path(client, package);
}

}  // namespace

LaunchResult launch_package(const adb::AdbClient& client, const std::string& package,
                            const std::optional<std::string>& activity) {
  check_package_name(package);
  LaunchResult result;
  result.package = package;
  result.activity = activity;
  if (activity) {
    // The activity manager reports a failed start on its error output while
    // exiting 0: the device merges the two so that the failure is seen.
    const std::string component = package + "/" + *activity;
    const adb::ShellAnswer answer = client.ask(
        fmt::format("am start -n {} 2>&1", util::shell_word(component)), adb::OtherStatus::Answers);
    if (answer.status != 0) {
      throw AppError::launch_failed(fmt::format(
          "{}: {}", component, adb::failure_words(answer.out, answer.err, answer.status)));
    }
    if (reports_failed_start(answer.out)) {
      throw AppError::launch_failed(fmt::format("{}: {}", component, answer.out));
    }
    result.message = fmt::format("Launched {}/{}", package, *activity);
  } else {
    // monkey exits 252 when it finds no activity to start.
    const adb::ShellAnswer answer =
        client.ask(fmt::format("monkey -p {} -c android.intent.category.LAUNCHER 1",
                               util::shell_word(package)),
                   adb::OtherStatus::Answers);
    if (contains(said(answer), "No activities found")) {
      check_installed(client, package);
      throw AppError::launch_failed(fmt::format("No launchable activity found for {}", package));
    }
    if (answer.status != 0) {
      throw AppError::launch_failed(fmt::format(
          "{}: {}", package, adb::failure_words(answer.out, answer.err, answer.status)));
    }
    result.message = fmt::format("Launched {}", package);
  }
  return result;
}

AppActionResult force_stop_package(const adb::AdbClient& client, const std::string& package) {
  check_package_name(package);
  check_installed(client, package);
  client.shell_answer("am force-stop " + util::shell_word(package));
  return {package, fmt::format("Stopped {}", package)};
}

AppChangeResult uninstall_package(const adb::AdbClient& client, const std::string& package,
                                  bool keep_data) {
  check_package_name(package);
  // The package manager, as adb's own uninstall asks it ("uninstall -k",
  // which adb refuses itself, too); its answer says how it went, whatever
  // its status.
  const adb::ShellAnswer answer =
      client.ask(fmt::format("pm uninstall {}{}", keep_data ? "-k " : "", util::shell_word(package)),
                 adb::OtherStatus::Answers);
  if (contains(said(answer), "Unknown package")) throw AppError::package_not_found(package);
  if (answer.status == 0 && adb::says_success(answer.out)) {
    return {package, "Successfully uninstalled", true};
  }
  return {package, adb::failure_words(answer.out, answer.err, answer.status), false};
}

AppActionResult clear_package_data(const adb::AdbClient& client, const std::string& package) {
  check_package_name(package);
  // The package manager says "Failed" (exit 1) for a package it does not know.
  const adb::ShellAnswer answer =
      client.ask("pm clear " + util::shell_word(package), adb::OtherStatus::Answers);
  if (answer.status != 0 || !adb::says_success(answer.out)) {
    throw AppError::clear_failed(adb::failure_words(answer.out, answer.err, answer.status));
  }
  return {package, fmt::format("Cleared data for {}", package)};
}

AppPackageInfo read_package_info(const adb::AdbClient& client, const std::string& package) {
  check_package_name(package);
  const adb::ShellAnswer answer =
      client.ask("dumpsys package " + util::shell_word(package), adb::OtherStatus::Answers);
  if (contains(said(answer), "Unable to find package")) throw AppError::package_not_found(package);
  // A dump that failed has no fields to read: none are left out unsaid.
  if (answer.status != 0) fail(answer);
  return parse_package_info(package, answer.out);
}

std::vector<util::OutsideText> get_app_path(const adb::AdbClient& client,
                                           const std::string& package) {
  check_package_name(package);
  // The package manager exits 1 without a word for a package it does not know.
  const adb::ShellAnswer answer =
      client.ask("pm path " + util::shell_word(package), adb::OtherStatus::Answers);
  const bool silent = trim(said(answer)).empty();
  if ((silent && answer.status <= 1) || contains(said(answer), "not found")) {
    throw AppError::package_not_found(package);
  }
  if (answer.status != 0) fail(answer);
  return parse_apk_paths(answer.out);
}

LaunchResult get_foreground_app(const adb::AdbClient& client) {
  struct Query {
    const char* line;
    std::optional<LaunchResult> (*read)(std::string_view);
  };
  static const Query kQueries[] = {
      {"dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity:'",
       &parse_activity_component},
      {"dumpsys activity activities | grep -E 'mFocusedActivity|mFocusedApp='",
       &parse_activity_component},
      {"dumpsys window | grep mCurrentFocus", &parse_current_focus},
  };
  for (const auto& query : kQueries) {
    // grep finding nothing is no answer; a headset that cannot be reached,
    // or an answer cut short (which could end in the middle of a name), is an
    // error, not "no app in front".
    if (auto found = query.read(grep_answer(client, query.line))) return *found;
  }
  LaunchResult none;
  none.message = "Could not determine foreground app";
  return none;
}

void wait_for_focus(const adb::AdbClient& client, const std::string& package,
                    std::uint32_t timeout_secs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  while (true) {
    // Only a dump that ended whole is read: a cut one could hold the package
    // in a line the headset never finished. One that could not be read is
    // asked again until the deadline, which then says why it has no dump.
    std::string dump;
    std::optional<std::string> unread;
    try {
      dump = grep_answer(
          client, "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity'");
    } catch (const adb::AdbError& e) {
      if (e.kind() == adb::AdbError::Kind::ReplyTooLarge) throw;
      unread = e.what();
    }
    if (!unread && names_component_of(dump, package)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (unread) {
        throw Error(fmt::format(
            "{} did not become the focused activity within {}s \u2014 the last ResumedActivity "
            "dump was not read: {}",
            package, timeout_secs, *unread));
      }
      throw Error(focus_timeout_message(package, timeout_secs, dump));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::optional<std::string> check_launch_crash(const adb::AdbClient& client,
                                              const std::string& package) {
  // A log cut short, or one that could not be read, says nothing of a crash:
  // the scan fails rather than report that none was seen. A logcat that
  // exits non-zero ("Permission denied") printed no log, whatever it printed.
  std::string log;
  try {
    log = client.shell_answer("logcat -d -t 200");
  } catch (const adb::AdbError& e) {
    throw Error(fmt::format("could not tell whether {} crashed: the headset's log was not read: {}",
                            package, e.what()));
  }
  return scan_logcat_for_crash(log, package);
}

}  // namespace vorn::device
