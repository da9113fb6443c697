// The setup session with one headset: the link, the HELLO handshake, the
// session key and the request counter, and one operation per request kind.
// Every failure is a BleProtocolError; the error it wraps (transport,
// fragmentation, crypto, decode) is nested in it as its cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble/messages.hpp"
#include "ble/secure_channel.hpp"
#include "ble/transport.hpp"
#include "util/error.hpp"

namespace vorn::ble {

class BleProtocolError : public Error {
 public:
  enum class Kind {
    Transport,
    Fragmentation,
    Crypto,
    Decode,
    RpcFailed,
    HandshakeFailed,
    NotConnected,
    NotAuthenticated,
    UnexpectedResponse,
  };

  static BleProtocolError transport(const std::exception& cause);
  static BleProtocolError fragmentation(const std::exception& cause);
  static BleProtocolError crypto(const std::exception& cause);
  static BleProtocolError decode(const std::exception& cause);
  static BleProtocolError rpc_failed(std::uint32_t code);
  static BleProtocolError handshake_failed(const std::string& text);
  static BleProtocolError not_connected();
  static BleProtocolError not_authenticated();
  static BleProtocolError unexpected_response(const std::string& text);

  Kind kind() const { return kind_; }
  // The headset's failure code of RpcFailed.
  std::uint32_t code() const { return code_; }

 private:
  BleProtocolError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind_;
  std::uint32_t code_ = 0;
};

enum class SessionState : std::uint8_t { Disconnected = 0, Connected = 1, Secure = 2 };

// The reply body of a Response envelope: code 0 required.
std::string parse_response(std::string_view bytes);

class BleConnection {
 public:
  // `client_version` is the program's version text, sent in the HELLO.
  BleConnection(std::unique_ptr<BleTransport> transport, std::string client_version);

  HandshakeResult connect(const std::string& device_id,
                          const std::optional<std::string>& cached_certificate = std::nullopt);
  std::string call(const BleRequest& request);
  std::string call_without_body(RequestType type);
  std::string call_with_value(RequestType type, std::optional<std::uint32_t> value);
  HmdStatusResponse hmd_status();
  WifiStatusResponse wifi_status();
  WifiScanResponse wifi_scan();
  // True when the headset confirms the mode asked for.
  bool set_developer_mode(bool enable);
  bool enable_developer_mode();
  void disconnect();

  std::uint32_t next_seq();
  std::string receive_message();

  SessionState state() const { return state_; }
  BleTransport& transport() { return *transport_; }

  // A headset that keeps answering reads with filler or reset chunks would
  // hold a reply open for ever: a whole reply must arrive within this time.
  static constexpr std::chrono::seconds kReplyTimeLimit{60};
  void set_reply_time_limit(std::chrono::milliseconds limit) { reply_time_limit_ = limit; }
  // For tests of the counter's wrap.
  void set_next_seq(std::uint32_t seq) { seq_ = seq; }

 private:
  void send_message(std::string_view message);
  void fail_handshake();

  std::unique_ptr<BleTransport> transport_;
  std::uint32_t seq_ = 0;
  SessionState state_ = SessionState::Disconnected;
  SecretKey session_key_;
  std::string client_version_;
  std::chrono::milliseconds reply_time_limit_ = kReplyTimeLimit;
};

}  // namespace vorn::ble
