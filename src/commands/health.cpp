/*
 * Runs the health checks on one headset and prints them as JSON or as text. The report is complete
 * before the first output, and a failure to get a client surfaces as HealthError.
 */
#include "commands/health.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/device.hpp"

namespace vorn::commands {

void run_health_check_command(Streams& io, const std::optional<std::string>& device,
                              OutputFormat format) {
  auto client = command_client_or<device::HealthError>(device);
  device::HealthReport report = device::run_health_checks(client);
  if (format == OutputFormat::Json) {
    nlohmann::ordered_json json;
    to_json(json, report);
    print_json(io, json);
  } else {
    print_health_report(io, report);
  }
  // Comes after the printing in both formats, so the report is out before the command ends with
  // status 1.
  if (report.fail_count > 0) io.exit(1);
}

std::string format_health_report(const device::HealthReport& report) {
  std::string text;
  for (const auto& check : report.checks) {
    // Names are padded to 16 so that the details line up; a longer one is not cut.
    text += fmt::format("  {} {:<16} {}\n", device::health_status_mark(check.status), check.name,
                        check.detail);
  }
  text += "\n";
  text += report.message;
  text += "\n";
  return text;
}

void print_health_report(Streams& io, const device::HealthReport& report) {
  io.out(format_health_report(report));
}

}  // namespace vorn::commands
