// A telemetry back end that keeps the command events it is given, for tests
// that check what a call records.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "telemetry/telemetry.hpp"

namespace vorn::test {

struct TelemetryRecorder : telemetry::Backend {
  std::vector<telemetry::CommandEvent> stored;  // stored only
  std::size_t shipped = 0;                      // stored and shipped at once
  void init(bool) override {}
  bool record_cli_lifecycle(std::string_view) override { return true; }
  void drain_if_above_high_water() override {}
  void close() override {}
  void record_cli_command(const telemetry::CommandEvent&) override { ++shipped; }
  void log_cli_command(const telemetry::CommandEvent& e) override { stored.push_back(e); }
  void record_lifecycle(std::string_view) override {}
};

}  // namespace vorn::test
