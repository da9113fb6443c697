/*
 * Runs a request and reply session over a BleTransport. connect opens the link and exchanges the
 * HELLO in the clear, which yields the session key; from then on call seals each request, sends it
 * in chunks, joins the reply's chunks, opens it and hands back the body. The typed operations are
 * thin layers over call that decode that body. state_ guards the order: call refuses to run until
 * connect has reached Secure.
 */
#include "ble/connection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ble/fragmentation.hpp"

namespace vorn::ble {

BleProtocolError BleProtocolError::transport(const std::exception& cause) {
  return {Kind::Transport, fmt::format("transport error: {}", cause.what())};
}
BleProtocolError BleProtocolError::fragmentation(const std::exception& cause) {
  return {Kind::Fragmentation, fmt::format("fragmentation error: {}", cause.what())};
}
BleProtocolError BleProtocolError::crypto(const std::exception& cause) {
  return {Kind::Crypto, fmt::format("crypto error: {}", cause.what())};
}
BleProtocolError BleProtocolError::decode(const std::exception& cause) {
  return {Kind::Decode, fmt::format("protobuf decode error: {}", cause.what())};
}
// The constructor takes no code, so it is set afterwards; for the other kinds code() stays 0.
BleProtocolError BleProtocolError::rpc_failed(std::uint32_t code) {
  BleProtocolError e(Kind::RpcFailed, fmt::format("RPC failed with code {}", code));
  e.code_ = code;
  return e;
}
BleProtocolError BleProtocolError::handshake_failed(const std::string& text) {
  return {Kind::HandshakeFailed, "HELLO handshake failed: " + text};
}
BleProtocolError BleProtocolError::not_connected() {
  return {Kind::NotConnected, "not connected"};
}
BleProtocolError BleProtocolError::not_authenticated() {
  return {Kind::NotAuthenticated, "not authenticated (encrypted channel not established)"};
}
BleProtocolError BleProtocolError::unexpected_response(const std::string& text) {
  return {Kind::UnexpectedResponse, "unexpected response: " + text};
}

namespace {

// Runs `step`, turning the payload errors of the layers below into the
// session's error with the payload nested as its cause.
template <typename F>
auto protocol_step(F&& step) -> decltype(step()) {
  // A BleProtocolError matches none of these handlers and passes through unchanged, so a step may
  // throw one itself, as connect does for HandshakeFailed.
  try {
    return step();
  } catch (const BleError& e) {
    std::throw_with_nested(BleProtocolError::transport(e));
  } catch (const FragmentationError& e) {
    std::throw_with_nested(BleProtocolError::fragmentation(e));
  } catch (const CryptoError& e) {
    std::throw_with_nested(BleProtocolError::crypto(e));
  } catch (const DecodeError& e) {
    std::throw_with_nested(BleProtocolError::decode(e));
  }
}

}  // namespace

// Tells three cases apart: no code at all is an unexpected response, a non-zero code becomes
// RpcFailed carrying it, and code 0 without a body gives an empty string.
std::string parse_response(std::string_view bytes) {
  Response response = protocol_step([&] { return decode_response(bytes); });
  if (!response.code) throw BleProtocolError::unexpected_response("response missing code field");
  if (*response.code != 0) throw BleProtocolError::rpc_failed(*response.code);
  return response.body ? std::move(*response.body) : std::string();
}

BleConnection::BleConnection(std::unique_ptr<BleTransport> transport, std::string client_version)
    : transport_(std::move(transport)), client_version_(std::move(client_version)) {}

// Returns the current number and then steps, so the first HELLO of a new connection carries 0.
// connect does not reset the counter.
std::uint32_t BleConnection::next_seq() {
  return seq_++;
}  // wraps from 2^32-1 to 0

// With an MTU of 185 and a write limit of 100, the candidates are 183 and 98; 98 wins, and with
// the 2 header bytes each full chunk is exactly 100 bytes.
void BleConnection::send_message(std::string_view message) {
  protocol_step([&] {
    // The payload size gives the chunks' length, but a chunk must also fit
    // one write of the link, whatever that size says.
    std::size_t payload = std::min(max_chunk_payload(transport_->mtu()),
                                   static_cast<std::size_t>(transport_->write_limit()) - 2);
    // The chunks are built before the first write, so a message that is too large fails with
    // nothing sent.
    auto chunks = fragment_message(message, payload);
    for (const auto& chunk : chunks) transport_->write_chunk(chunk);
  });
}

// Starts with a fresh reassembler each time, so pieces of an earlier, broken-off reply are not
// carried over. The deadline is tested between reads and does not cut short a read already under
// way.
std::string BleConnection::receive_message() {
  return protocol_step([&] {
    auto deadline = std::chrono::steady_clock::now() + reply_time_limit_;
    ChunkReassembler reassembler;
    std::string message;
    while (true) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // Thrown inside the step, so callers see it as a Transport error with the timeout nested.
        throw BleError::timeout("the headset's reply");
      }
      std::string chunk = transport_->read_chunk();
      // Ignored and Incomplete both lead to another read; only the chunk flagged as last ends the
      // loop.
      if (reassembler.push(chunk, message) == ChunkReassembler::Outcome::Complete) {
        return message;
      }
    }
  });
}

void BleConnection::fail_handshake() {
  try {
    transport_->disconnect();
  } catch (const std::exception&) {
    // The handshake's own error is the one to report.
  }
  state_ = SessionState::Disconnected;
}

HandshakeResult BleConnection::connect(const std::string& device_id,
                                       const std::optional<std::string>& cached_certificate) {
  // Outside the try block: when the link itself cannot be opened there is no handshake to undo,
  // and the state stays as it was.
  protocol_step([&] { transport_->connect(device_id); });
  state_ = SessionState::Connected;
  // Declared before the try so that the handler can still reach the ephemeral secret; it is empty
  // if begin_hello itself throws.
  std::optional<HelloState> hello;
  try {
    hello.emplace(begin_hello(cached_certificate, client_version_));
    BleRequest request = encode_hello_request(RequestType::Hello, next_seq(), hello->request);
    send_message(encode_request(request));
    // The HELLO reply is parsed as it arrives, without decryption, because no session key exists
    // yet.
    std::string body = parse_response(receive_message());
    HelloResponse response = protocol_step([&] { return decode_hello_response(body); });
    HelloOutcome outcome = protocol_step([&] {
      try {
        return complete_hello(*hello, response, cached_certificate);
      } catch (const HandshakeFailure& e) {
        throw BleProtocolError::handshake_failed(e.what());
      }
    });
    session_key_ = std::move(outcome.session_key);
    // Set only after the key is stored, since call looks at the state alone before using the key.
    state_ = SessionState::Secure;
    return std::move(outcome.result);
  } catch (...) {
    if (hello) hello->ephemeral_secret.wipe();
    fail_handshake();
    // Rethrows the handshake's error: the one fail_handshake may have caught is finished by now.
    throw;
  }
}

std::string BleConnection::call(const BleRequest& request) {
  if (state_ != SessionState::Secure) throw BleProtocolError::not_authenticated();
  // The envelope in the clear may carry a password or tokens: it is a
  // SecretText, gone once sealed.
  std::string sealed_request = encrypt_message(session_key_, encode_request(request));
  send_message(sealed_request);
  std::string sealed = receive_message();
  std::string plain = protocol_step([&] { return decrypt_message(session_key_, sealed); });
  return parse_response(plain);
}

std::string BleConnection::call_without_body(RequestType type) {
  return call(request_without_body(type, next_seq()));
}

// An absent value sends a request without a body, while 0 is written out as a value.
std::string BleConnection::call_with_value(RequestType type, std::optional<std::uint32_t> value) {
  return call(encode_value_request(type, next_seq(), value));
}

HmdStatusResponse BleConnection::hmd_status() {
  std::string body = call_without_body(RequestType::HmdStatus);
  return protocol_step([&] { return decode_hmd_status_response(body); });
}

WifiStatusResponse BleConnection::wifi_status() {
  std::string body = call_without_body(RequestType::WifiStatus);
  return protocol_step([&] { return decode_wifi_status_response(body); });
}

WifiScanResponse BleConnection::wifi_scan() {
  std::string body = call_without_body(RequestType::WifiScan);
  return protocol_step([&] { return decode_wifi_scan_response(body); });
}

bool BleConnection::set_developer_mode(bool enable) {
  std::uint32_t value = enable ? 1 : 0;
  std::string body = call_with_value(RequestType::SetDeveloperMode, value);
  DevModeResponse reply = protocol_step([&] { return decode_dev_mode_response(body); });
  // A missing status counts as not confirmed. The cast makes a negative status a large number, -1
  // becoming 4294967295, which equals neither 0 nor 1.
  return reply.status && static_cast<std::uint32_t>(*reply.status) == value;
}

bool BleConnection::enable_developer_mode() {
  return set_developer_mode(true);
}

void BleConnection::disconnect() {
  protocol_step([&] { transport_->disconnect(); });
  // Reached only when the transport has disconnected; if it throws, the state is unchanged.
  state_ = SessionState::Disconnected;
}

}  // namespace vorn::ble
