/*
 * Measures one tool call and reports it to telemetry when the record is destroyed. Construction
 * starts the clock and keeps the request's placeholder form and its texts, `fail` and `finish`
 * note a failure on the way, and the destructor moves that state into one event.
 */
#include "mcp/tools/tool_call.hpp"

#include <exception>
#include <limits>

#include "telemetry/command_record.hpp"
#include "telemetry/telemetry.hpp"

namespace vorn::mcp::tools {

ToolCallRecord::ToolCallRecord(std::string_view tool_name, const RequestRecord& request)
    : name_("mcp:" + std::string(tool_name)),
      parameters_(request.text_form(telemetry::text_placeholder)),
      typed_(request.texts()),
      start_(std::chrono::steady_clock::now()) {}

ToolCallRecord::ToolCallRecord(std::string_view tool_name, std::nullopt_t)
    : name_("mcp:" + std::string(tool_name)), start_(std::chrono::steady_clock::now()) {}

void ToolCallRecord::fail(std::string error_text) {
  success_ = false;
  error_ = std::move(error_text);
  // Drops the kind of an earlier failure, which the destructor would otherwise prefer to this new
  // text.
  error_kind_ = {};
}

void ToolCallRecord::fail(const std::exception& error) {
  fail(std::string(error.what()));
  // Has to follow the call above, which clears the kind.
  if (const auto* own = dynamic_cast<const Error*>(&error)) error_kind_ = own->kind_on_record();
}

ToolOutcome ToolCallRecord::finish(ToolOutcome outcome) {
  // A successful outcome changes nothing, so a failure noted earlier stays on the record.
  if (outcome.failed) {
    fail(outcome.text);
    error_kind_ = outcome.kind_on_record;
  }
  return outcome;
}

ToolCallRecord::~ToolCallRecord() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  telemetry::CommandEvent event;
  event.command = std::move(name_);
  event.success = success_;
  // A negative count would become a huge number in the unsigned field.
  event.duration_ms = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  if (!error_kind_.empty()) {
    event.error_message = std::string(error_kind_);
  } else if (error_) {
    event.error_message = telemetry::without_texts(std::move(*error_), std::move(typed_));
  }
  event.request_json = std::move(parameters_);
  // Tool calls are stored and go out with the next upload, never one by one.
  telemetry::record_tool_call(std::move(event));
}

ToolOutcome settle_tool_call(ToolCallRecord& record, const std::function<std::string()>& work) {
  try {
    return record.finish(ToolOutcome::success(work()));
  } catch (const std::exception& e) {
    return record.finish(ToolOutcome::failure(e));
  }
}

}  // namespace vorn::mcp::tools
