// The telemetry record of one tool call: made when the tool's body starts,
// handed to telemetry exactly once when the body ends, on every path (also
// when an exception leaves the body). A failed call is recorded as a failure
// with its text (telemetry::without_texts) or its error's kind, never as a
// success.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/request.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::tools {

class ToolCallRecord {
 public:
  // The request is recorded as its compact JSON text, each value of a text
  // field as a placeholder (telemetry::text_placeholder): the record holds
  // nothing the caller typed, and neither does the failure's text.
  ToolCallRecord(std::string_view tool_name, const RequestRecord& request);
  // A tool without a request record.
  ToolCallRecord(std::string_view tool_name, std::nullopt_t);
  ToolCallRecord(const ToolCallRecord&) = delete;
  ToolCallRecord& operator=(const ToolCallRecord&) = delete;
  ~ToolCallRecord();

  void fail(std::string error_text);
  // A failure an error tells: recorded by its kind where it has one on
  // record (vorn::Error::kind_on_record), else by its text.
  void fail(const std::exception& error);
  // Notes the outcome's failure, if any, and hands the outcome back.
  ToolOutcome finish(ToolOutcome outcome);

 private:
  std::string name_;
  std::optional<std::string> parameters_;
  std::vector<std::string> typed_;
  std::chrono::steady_clock::time_point start_;
  bool success_ = true;
  std::optional<std::string> error_;
  std::string_view error_kind_;  // recorded in place of error_ when set
};

// Runs a body's work: its text is the success, and the text of any exception
// that leaves it the failure. Either way the record learns the outcome.
ToolOutcome settle_tool_call(ToolCallRecord& record, const std::function<std::string()>& work);

}  // namespace vorn::mcp::tools
