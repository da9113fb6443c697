// The pre-test health checks: six independent requests to one headset, each
// turned into a status with a detail, summed up in a report. A check never
// fails as an operation: transport errors and odd replies become statuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adb/client.hpp"
#include "util/error.hpp"
#include "util/outside_text.hpp"

namespace vorn::device {

enum class HealthStatus { Pass, Warn, Fail, Skip };

// "pass", "warn", "fail", "skip".
std::string_view health_status_name(HealthStatus status);
// "[PASS]", "[WARN]", "[FAIL]", "[SKIP]".
std::string_view health_status_mark(HealthStatus status);

struct HealthCheck {
  std::string name;
  HealthStatus status = HealthStatus::Skip;
  util::OutsideText detail;  // may quote the headset's reply

  bool operator==(const HealthCheck&) const = default;
};

struct HealthReport {
  bool healthy = true;
  std::uint64_t pass_count = 0;
  std::uint64_t warn_count = 0;
  std::uint64_t fail_count = 0;
  std::vector<HealthCheck> checks;
  std::string message;
};

void to_json(nlohmann::ordered_json& json, const HealthCheck& check);
void to_json(nlohmann::ordered_json& json, const HealthReport& report);

// The command's failure to obtain a client; no check raises it.
class HealthError : public Error {
 public:
  enum class Kind { Adb, Settings, CheckFailed };

  // `text` is the display text of the transport or settings error.
  static HealthError adb(const std::string& text);
  static HealthError settings(const std::string& text);
  static HealthError check_failed(const std::string& text);

  Kind kind() const { return kind_; }

 private:
  HealthError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
};

// What one request to the headset gave: its output, or the failure's text.
struct CheckReply {
  std::optional<std::string> output;
  std::string error;

  static CheckReply ok(std::string output) { return {std::move(output), {}}; }
  static CheckReply failed(std::string error) { return {std::nullopt, std::move(error)}; }
};

// The six checks' readings of their replies, in report order.
HealthCheck connectivity_check(const CheckReply& reply);   // "echo ok"
HealthCheck device_info_check(const CheckReply& reply);    // ro.product.model
HealthCheck display_check(const CheckReply& reply);        // dumpsys power | grep
HealthCheck battery_check(const CheckReply& reply);        // dumpsys battery | grep level
HealthCheck storage_check(const CheckReply& reply);        // df /data | tail -1
HealthCheck ui_responsive_check(const CheckReply& reply);  // uiautomator dump

// Counts, verdict and summary of the checks, kept in the order given.
HealthReport summarize_health(std::vector<HealthCheck> checks);

// How long the six checks may take together. A healthy headset answers all
// of them in a few seconds (the UI dump is the slowest); this leaves room for
// a busy headset on a slow link while a hung request still ends the command.
inline constexpr std::chrono::seconds kHealthCheckTimeLimit{30};

// Runs the six checks at once on the client and waits for all of them, at
// most `limit`: a request still running then is stopped (its adb child
// killed, its connection closed) and its check fails. A check that throws,
// whatever it throws, fails too, so the report always has six entries.
HealthReport run_health_checks(const adb::AdbClient& client,
                               std::chrono::seconds limit = kHealthCheckTimeLimit);

}  // namespace vorn::device
