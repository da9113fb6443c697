// Turning transport failures into the operation layer's error, with the fixed
// texts users see. Shared by the device and app operations.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "adb/error.hpp"
#include "device/operations/tool_error.hpp"

namespace vorn::device::operations {

// Attached to exactly one failure: a command the built-in ADB client cannot
// run. Seventeen lines, no line feed after the last.
extern const std::string_view ADB_TROUBLESHOOTING_HELP;

McpToolError tool_error_from_adb_error(const adb::AdbError& error);

// Classified by the kind of system error; the text is the I/O error's own.
McpToolError tool_error_from_io_error(std::error_code code, std::string text);

}  // namespace vorn::device::operations
