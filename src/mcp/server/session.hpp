// The protocol session over the standard streams: line-delimited JSON-RPC in,
// one compact message per line out. The handshake runs on the caller's
// thread; afterwards one loop thread reads input and answers what is quick
// itself, tool calls run on a bounded pool of workers (the rest wait in a
// queue), and one writer thread writes answers in the order they finish.
// Everything fed from the client is bounded: a line's length, the calls
// waiting for a worker, and the answers waiting to be written (while those
// exceed their bound, input is not read).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "mcp/server/server.hpp"
#include "util/error.hpp"

namespace vorn::mcp::server {

class McpHandshakeError : public Error {
 public:
  enum class Kind { InputClosed, NotInitializeRequest, WriteFailed };
  McpHandshakeError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct SessionOptions {
  int input_fd = 0;
  int output_fd = 1;
  // How long the end of input waits for running calls to answer
  // (VORN_MCP_DRAIN_MS sets another time).
  std::chrono::milliseconds drain_limit{5000};
};

// The longest input line read as a message; a longer one is answered -32700
// and skipped up to its line feed.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

struct SessionState;

class McpSession {
 public:
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // Returns once the loop has ended and drained; rethrows what ended the
  // loop's thread abnormally.
  void wait();
  // After wait(): calls that were still running when the session closed its
  // output. Their answers are dropped.
  std::size_t abandoned_calls() const;

 private:
  friend std::unique_ptr<McpSession> serve_stdio(std::shared_ptr<McpServer>, SessionOptions);
  McpSession() = default;

  std::shared_ptr<SessionState> state_;
  std::thread loop_;
  std::exception_ptr failure_;
};

// Runs the handshake and starts the session loop. Throws McpHandshakeError.
std::unique_ptr<McpSession> serve_stdio(std::shared_ptr<McpServer> server,
                                        SessionOptions options = {});

}  // namespace vorn::mcp::server
