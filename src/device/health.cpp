/*
 * Probes a headset with six requests at once and turns the replies into a health report. Each
 * request runs on its own thread and passes its output, or the failure's text, to a reader
 * function that picks a status and a detail without touching the headset. The threads share one
 * stop source, which a timer thread triggers when the time limit passes. Results land in slots
 * fixed by the table's order, and once the threads are joined they are counted into a verdict and
 * a message.
 */
#include "device/health.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/error.hpp"
#include "util/text.hpp"

namespace vorn::device {

namespace {

// Sizes the table of checks and is also the total printed in the all-clear message, so the two
// stay in step when a check is added.
constexpr std::uint64_t kTotalChecks = 6;

// Decimal digits with one optional leading "+", at most `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  // A lone "+" is refused like empty text, because nothing is left after the sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 4294967295 and value 429496729, a next digit
    // 5 gives a bound of 429496729 and passes, while 6 gives 429496728 and is refused. max must be
    // at least 9, or max - digit would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

HealthCheck make(const char* name, HealthStatus status, std::string detail) {
  return HealthCheck{name, status, std::move(detail)};
}

// The value of the battery report's "level" line: the first line whose text
// before its first ':' is "level" (trimmed). Some headsets' reports mention
// the word on other lines too ("Capacity level: 3").
std::optional<std::string_view> battery_level_value(std::string_view output) {
  // "level: 85" gives "85", while "Capacity level: 3" is passed over because its whole label is
  // compared. The result is a view, valid as long as the text passed in.
  for (auto line : split_lines(output)) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos && trim_unicode(line.substr(0, colon)) == "level") {
      return trim_unicode(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view health_status_name(HealthStatus status) {
  switch (status) {
    case HealthStatus::Pass:
      return "pass";
    case HealthStatus::Warn:
      return "warn";
    case HealthStatus::Fail:
      return "fail";
    case HealthStatus::Skip:
      return "skip";
  }
  // Reached by a value outside the enum. The switch has no default, so a compiler can warn when a
  // new status is left out.
  return "skip";
}

std::string_view health_status_mark(HealthStatus status) {
  switch (status) {
    case HealthStatus::Pass:
      return "[PASS]";
    case HealthStatus::Warn:
      return "[WARN]";
    case HealthStatus::Fail:
      return "[FAIL]";
    case HealthStatus::Skip:
      return "[SKIP]";
  }
  return "[SKIP]";
}

void to_json(nlohmann::ordered_json& json, const HealthCheck& check) {
  json = nlohmann::ordered_json::object();
  json["name"] = check.name;
  json["status"] = health_status_name(check.status);
  json["detail"] = check.detail;
}

// Skipped checks have no count of their own: they appear in the checks array but in none of the
// three counters. Keys come out in the order they are assigned here.
void to_json(nlohmann::ordered_json& json, const HealthReport& report) {
  json = nlohmann::ordered_json::object();
  json["healthy"] = report.healthy;
  json["pass_count"] = report.pass_count;
  json["warn_count"] = report.warn_count;
  json["fail_count"] = report.fail_count;
  json["checks"] = nlohmann::ordered_json::array();
  for (const auto& check : report.checks) {
    nlohmann::ordered_json item;
    to_json(item, check);
    json["checks"].push_back(std::move(item));
  }
  json["message"] = report.message;
}

HealthError HealthError::adb(const std::string& text) {
  return HealthError(Kind::Adb, fmt::format("ADB error: {}", text));
}

HealthError HealthError::settings(const std::string& text) {
  return HealthError(Kind::Settings, fmt::format("Settings error: {}", text));
}

// run_check builds this for its text and does not throw it.
HealthError HealthError::check_failed(const std::string& text) {
  return HealthError(Kind::CheckFailed, fmt::format("Health check failed: {}", text));
}

HealthCheck connectivity_check(const CheckReply& reply) {
  constexpr const char* kName = "connectivity";
  if (!reply.output) {
    return make(kName, HealthStatus::Fail, fmt::format("Cannot reach device: {}", reply.error));
  }
  // Trimming lets "ok" with a line ending pass. Other output is a warning rather than a failure,
  // since the headset did answer.
  auto out = trim_unicode(*reply.output);
  if (out == "ok") return make(kName, HealthStatus::Pass, "ADB connection active");
  return make(kName, HealthStatus::Warn,
              fmt::format("ADB responded with unexpected output: {}", out));
}

HealthCheck device_info_check(const CheckReply& reply) {
  constexpr const char* kName = "device_info";
  if (!reply.output) {
    return make(kName, HealthStatus::Fail,
                fmt::format("Failed to query device info: {}", reply.error));
  }
  auto model = trim_unicode(*reply.output);
  // getprop prints an empty line for a property that is not set, so an empty reply is a successful
  // request without a model.
  if (model.empty()) return make(kName, HealthStatus::Warn, "Could not determine device model");
  return make(kName, HealthStatus::Pass, std::string(model));
}

HealthCheck display_check(const CheckReply& reply) {
  constexpr const char* kName = "display";
  if (!reply.output) return make(kName, HealthStatus::Skip, "Could not query display state");
  auto out = trim_unicode(*reply.output);
  if (out.find("state=ON") != std::string_view::npos) {
    return make(kName, HealthStatus::Pass, "Display is ON");
  }
  if (out.find("state=OFF") != std::string_view::npos) {
    return make(kName, HealthStatus::Warn, "Display is OFF (device may be sleeping)");
  }
  // A state that is neither ON nor OFF still passes, with the reply quoted in the detail.
  return make(kName, HealthStatus::Pass, fmt::format("Display state: {}", out));
}

HealthCheck battery_check(const CheckReply& reply) {
  constexpr const char* kName = "battery";
  if (!reply.output) return make(kName, HealthStatus::Skip, "Could not query battery");
  auto text = trim_unicode(*reply.output);
  std::optional<std::uint64_t> level;
  if (auto value = battery_level_value(text)) {
    // A labelled line settles the matter: if its value is not a number, the check is skipped and
    // no other reading is tried.
    level = read_unsigned(*value, 0xFFFFFFFFu);
  } else if (text.find(':') == std::string_view::npos) {
    level = read_unsigned(text, 0xFFFFFFFFu);  // a bare number
  }
  if (!level) {
    return make(kName, HealthStatus::Skip,
                fmt::format("Could not parse battery level: {}", *reply.output));
  }
  // 9 fails, 10 and 19 warn, 20 passes.
  HealthStatus status = *level < 10   ? HealthStatus::Fail
                        : *level < 20 ? HealthStatus::Warn
                                      : HealthStatus::Pass;
  return make(kName, status, fmt::format("{}%", *level));
}

HealthCheck storage_check(const CheckReply& reply) {
  constexpr const char* kName = "storage";
  if (!reply.output) return make(kName, HealthStatus::Skip, "Could not query storage");
  auto fields = split_white_space(*reply.output);
  std::optional<std::uint64_t> available;
  // df's row lists file system, size, used and available, so index 3 is the free space; a shorter
  // row is reported as unparsable.
  if (fields.size() >= 4) available = read_unsigned(fields[3], ~std::uint64_t{0});
  if (!available) {
    return make(kName, HealthStatus::Skip,
                fmt::format("Could not parse storage info: {}", *reply.output));
  }
  const std::uint64_t kib = *available;
  // The figures are taken as KiB: below 102400 (100 MiB) fails, below 512000 (500 MiB) warns.
  HealthStatus status = kib < 102400   ? HealthStatus::Fail
                        : kib < 512000 ? HealthStatus::Warn
                                       : HealthStatus::Pass;
  // Integer division rounds down: 1048575 KiB shows as "1023 MB" and 2097151 KiB as "1 GB".
  std::string detail = kib >= 1048576 ? fmt::format("{} GB available", kib / 1048576)
                                      : fmt::format("{} MB available", kib / 1024);
  return make(kName, status, std::move(detail));
}

HealthCheck ui_responsive_check(const CheckReply& reply) {
  constexpr const char* kName = "ui_responsive";
  // No reply fails this check, as it does connectivity and device_info; display, battery and
  // storage are skipped instead, which leaves the verdict alone.
  if (!reply.output) return make(kName, HealthStatus::Fail, "UI automation not responding");
  auto out = trim_unicode(*reply.output);
  if (out.find("dumped") != std::string_view::npos || out.find("xml") != std::string_view::npos) {
    return make(kName, HealthStatus::Pass, "UI automation available");
  }
  return make(kName, HealthStatus::Warn, fmt::format("UI dump returned: {}", out));
}

HealthReport summarize_health(std::vector<HealthCheck> checks) {
  HealthReport report;
  for (const auto& check : checks) {
    if (check.status == HealthStatus::Pass) ++report.pass_count;
    if (check.status == HealthStatus::Warn) ++report.warn_count;
    if (check.status == HealthStatus::Fail) ++report.fail_count;
  }
  report.checks = std::move(checks);
  // Warnings and skips do not make a headset unhealthy. Four passes, one warning and one skip give
  // "Device healthy (4 passed, 1 warning(s))".
  report.healthy = report.fail_count == 0;
  if (report.fail_count > 0) {
    report.message = fmt::format("Device NOT healthy ({} failure(s), {} warning(s), {} passed)",
                                 report.fail_count, report.warn_count, report.pass_count);
  } else if (report.warn_count > 0) {
    report.message = fmt::format("Device healthy ({} passed, {} warning(s))", report.pass_count,
                                 report.warn_count);
  } else {
    // Skips show up here as a gap: four passes and two skips read "4/6 checks passed".
    report.message =
        fmt::format("Device healthy ({}/{} checks passed)", report.pass_count, kTotalChecks);
  }
  return report;
}

namespace {

// One check: the request it sends (a shell command line, or a system property
// read with getprop) and the reading of its reply.
struct CheckDefinition {
  // Used when no reader result exists, after a timeout or an exception, so it must match the kName
  // inside the reader.
  const char* name;
  const char* command;
  // Exactly one of command and property is set per row; run_check looks at property first.
  const char* property;
  HealthCheck (*read)(const CheckReply&);
};

// Row order is report order. A missing row would still compile, leaving a null read pointer that
// run_check would call.
constexpr std::array<CheckDefinition, kTotalChecks> kChecks = {{
    {"connectivity", "echo ok", nullptr, &connectivity_check},
    {"device_info", nullptr, "ro.product.model", &device_info_check},
    {"display", "dumpsys power | grep 'Display Power'", nullptr, &display_check},
    {"battery", "dumpsys battery | grep level", nullptr, &battery_check},
    {"storage", "df /data | tail -1", nullptr, &storage_check},
    {"ui_responsive", "uiautomator dump --compressed /dev/null 2>&1", nullptr,
     &ui_responsive_check},
}};

// Never throws: a failed request is read by the check like any reply; a stop
// request (the time limit) or anything else thrown fails the check.
HealthCheck run_check(const CheckDefinition& definition, const adb::AdbClient& client,
                      std::stop_token stop, std::chrono::seconds limit) {
  std::string failure;
  try {
    CheckReply reply;
    try {
      reply = CheckReply::ok(definition.property ? client.getprop(definition.property, stop)
                                                 : client.shell_answer(definition.command, stop));
    } catch (const adb::AdbError& e) {
      // Once stopped, the error must skip the reader: a hung battery request would otherwise come
      // out as Skip, not as a timeout failure.
      if (stop.stop_requested()) throw;
      reply = CheckReply::failed(e.what());
    }
    return definition.read(reply);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // The stop decides the wording whatever was thrown. A reply that did arrive has already been
  // returned above, even if the limit passed meanwhile.
  if (stop.stop_requested()) {
    return make(definition.name, HealthStatus::Fail,
                fmt::format("Timed out after {}s waiting for the device to reply", limit.count()));
  }
  return make(definition.name, HealthStatus::Fail, HealthError::check_failed(failure).what());
}

}  // namespace

HealthReport run_health_checks(const adb::AdbClient& client, std::chrono::seconds limit) {
  // Sized up front so each thread writes its own element: no lock is needed, and the finishing
  // order does not affect the report.
  std::vector<HealthCheck> checks(kChecks.size());
  std::stop_source deadline;
  {
    // Stops every request still running when the limit has passed, unless
    // the checks are all done first (which stops the timer).
    std::jthread timer([&deadline, limit](std::stop_token finished) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      // The predicate is never true, so the wait ends when the limit passes or when the timer's
      // own token is stopped; the next line tells the two apart.
      never.wait_for(lock, finished, limit, [] { return false; });
      if (!finished.stop_requested()) deadline.request_stop();
    });
    std::vector<std::jthread> running;
    running.reserve(kChecks.size());
    for (std::size_t i = 0; i < kChecks.size(); ++i) {
      // i and the token are copied because the loop moves on while the thread runs. The rest is
      // captured by reference, which holds because the threads are joined before this function
      // returns.
      running.emplace_back([&, i, stop = deadline.get_token()] {
        checks[i] = run_check(kChecks[i], client, stop, limit);
      });
    }
    // The stop is a request: a check ends when its client call returns, and this waits for that.
    // After the joins the slots can be read without a lock.
    for (auto& check : running) check.join();
  }  // the timer is stopped and joined here
  return summarize_health(std::move(checks));
}

}  // namespace vorn::device
