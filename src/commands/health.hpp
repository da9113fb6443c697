// `vorn device health-check`: the six health checks on one headset, printed
// as a report; the command ends with status 1 when a check failed.
#pragma once

#include <optional>
#include <string>

#include "device/health.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

void run_health_check_command(Streams& io, const std::optional<std::string>& device,
                              OutputFormat format);

std::string format_health_report(const device::HealthReport& report);
void print_health_report(Streams& io, const device::HealthReport& report);

}  // namespace vorn::commands
