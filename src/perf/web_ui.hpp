// Handing one trace to the Perfetto web UI: the browser is pointed at a
// one-shot server on the loopback address, which answers the UI's request for
// the trace once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/loopback.hpp"

namespace vorn::perf {

inline constexpr std::string_view kPerfettoUiOrigin = "https://ui.perfetto.dev";
inline constexpr std::uint16_t kTraceServerPort = 9001;
// How long one connection may stay silent or stop reading.
inline constexpr std::chrono::seconds kTraceServerIoLimit{10};

// The web UI with the server at 127.0.0.1:`port` as its `url` parameter.
std::string web_ui_address(std::uint16_t port);

// Hands the URL to the desktop's opener and waits briefly for its answer:
// true when it opened the URL, false when it had not answered yet (it goes on
// alone). Throws vorn::Error "Failed to open browser" with the reason as its
// cause when the opener cannot start or ends with a failure.
bool open_in_browser(const std::string& url);

// Whether the first bytes a client sent ask for the trace: "GET / ".
bool is_trace_request(std::string_view received);
// The complete answer to what a client sent.
std::string trace_server_response(std::string_view received, std::string_view trace);

// Answers connections one at a time until one asks for the trace and has been
// answered. Throws std::system_error when accepting fails.
void serve_trace_once(platform::LoopbackListener& listener, std::string_view trace,
                      std::chrono::milliseconds io_limit = kTraceServerIoLimit);

}  // namespace vorn::perf
