// The tool-call events a test's calls stored, read back from a real telemetry
// session on a private store (see unit/telemetry/front_support.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "unit/telemetry/front_support.hpp"

namespace vorn::test {

class TelemetryRecorder {
 public:
  struct Stored {
    std::string command;
    std::optional<std::string> request_json;
    bool success = true;
  };

  // The tool-call events stored so far, oldest first.
  std::vector<Stored> stored() const {
    std::vector<Stored> out;
    for (const auto& row : session_.rows()) {
      const auto& e = row.extras;
      if (e.value("event_name", "") != "tool_call") continue;
      Stored s;
      s.command = e.value("event_cmd", "");
      if (e.contains("event_request_json")) s.request_json = e["event_request_json"].get<std::string>();
      s.success = e.value("event_result", "") == "SUCCESS";
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  FrontSession session_;
};

}  // namespace vorn::test
