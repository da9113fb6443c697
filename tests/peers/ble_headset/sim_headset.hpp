// The simulated headset of the Bluetooth LE setup protocol: its own X25519
// key, an RSA key with a self-signed certificate made when it is created, and
// scriptable answers. It decodes and encodes with protoc's classes and seals
// with the low-level primitives (HChaCha20, ChaCha20, Poly1305), so that it
// shares no code path with vorn's client. SimTransport serves it as an
// in-memory link.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/transport.hpp"
#include "headset_setup.pb.h"

namespace vorn::test {

// The primitives of the headset's side, each a direct libsodium call.
std::string sim_hchacha20(std::string_view key32, std::string_view input16);
std::string sim_chacha20_stream(std::string_view key32, std::string_view nonce12,
                                std::uint32_t counter, std::size_t length);
std::string sim_poly1305(std::string_view key32, std::string_view message);
std::string sim_seal(std::string_view key32, std::string_view plaintext);
// Empty when the tag does not match.
std::optional<std::string> sim_open(std::string_view key32, std::string_view sealed);
// The session key from the headset's secret and the client's public key.
std::string sim_session_key(std::string_view secret32, std::string_view client_public32);

// One request as the headset read it.
struct SimRequest {
  std::uint32_t type = 0;
  std::uint32_t seq = 0;
  bool had_body = false;
  std::string body;
  bool sealed = false;
};

class SimHeadset {
 public:
  explicit SimHeadset(std::string id = "C0:FF:EE:00:00:01", int rsa_bits = 2048);
  ~SimHeadset();
  SimHeadset(const SimHeadset&) = delete;
  SimHeadset& operator=(const SimHeadset&) = delete;

  const std::string& id() const { return id_; }
  const std::string& certificate() const { return certificate_; }
  const std::string& public_key() const { return public_key_; }

  // A new link: the next message must be a HELLO in the clear.
  void link_opened();
  // Handles one whole message from the client and gives the whole reply.
  std::string handle(std::string_view message);

  // --- script -------------------------------------------------------------
  // Claimed-device authentication: the challenge put into the signed HELLO
  // data, and the secret (32 bytes) the answer is checked with.
  std::optional<std::string> challenge;
  std::string device_secret = std::string(32, '\x5A');
  std::optional<bool> locked;
  bool send_certificate = true;
  std::string certificate_suffix;                  // bytes appended to the certificate sent
  std::optional<std::string> server_key_override;  // instead of the real public key
  bool sign_without_nonce = false;
  bool corrupt_signature = false;
  // Reply codes by request type; the HELLO's too. Absent: 0.
  std::map<std::uint32_t, std::uint32_t> codes;
  bool omit_code = false;  // the next reply carries no code
  bool seal_next_reply_with_wrong_key = false;
  // A reply plaintext (encoded Response) to send instead of the real one, by
  // request type; used once.
  std::map<std::uint32_t, std::string> raw_replies;
  std::optional<std::uint32_t> reply_seq;  // instead of echoing the request's

  // State the requests read and change.
  bool developer_mode = false;
  std::optional<std::int32_t> dev_mode_status_override;  // < 0: leave status out
  headset_setup::HmdStatusResponse hmd_status;
  headset_setup::WifiScanResponse wifi_scan;
  // WIFI_STATUS answers: the front one is taken, the last one stays.
  std::deque<headset_setup::WifiStatusResponse> wifi_status;

  // --- record ---------------------------------------------------------------
  std::vector<SimRequest> requests;
  std::optional<headset_setup::HelloRequest> last_hello;
  bool authenticated = false;

  bool has_session() const { return !session_key_.empty(); }

 private:
  std::string hello_reply(const headset_setup::BleRequest& request);
  std::string response_bytes(std::uint32_t seq, std::uint32_t code, const std::string& body);
  std::string answer(const headset_setup::BleRequest& request, std::uint32_t& code);

  std::string id_;
  std::string secret_;
  std::string public_key_;
  std::string certificate_;
  void* rsa_key_ = nullptr;  // EVP_PKEY
  std::string session_key_;
};

// An in-memory link to one or more simulated headsets, with scriptable
// faults. Chunks are cut and joined by code of its own.
class SimTransport : public ble::BleTransport {
 public:
  explicit SimTransport(std::vector<SimHeadset*> headsets) : headsets_(std::move(headsets)) {}

  std::vector<ble::DiscoveredHeadset> scan(std::chrono::milliseconds time) override;
  void connect(const std::string& device_id) override;
  void disconnect() override;
  std::uint16_t mtu() const override;
  void write_chunk(const std::string& chunk) override;
  std::string read_chunk() override;
  bool is_connected() const override { return connected_ != nullptr; }

  // --- script -------------------------------------------------------------
  std::uint16_t payload_size = 180;
  std::deque<ble::BleError> read_errors;  // thrown by the next reads, one each
  std::deque<ble::BleError> write_errors;
  std::deque<ble::BleError> connect_errors;
  std::deque<ble::BleError> disconnect_errors;
  int fillers_before_reply = 0;          // 0xFF chunks before each reply
  bool reset_inside_next_reply = false;  // a cut-off first chunk and "----" before the reply
  bool drop_next_reply = false;          // the headset answers nothing
  // The reply to this message (counted from 1 over the transport's life)
  // waits in the headset until a message after it arrives, or a new link is
  // opened: a headset slow to answer. 0: none.
  int hold_reply_to = 0;
  std::vector<ble::DiscoveredHeadset> scan_results;
  std::optional<ble::BleError> scan_error;  // a scan that cannot run

  // --- record ---------------------------------------------------------------
  std::vector<std::string> written;  // every chunk written
  int connects = 0;
  int disconnects = 0;
  int messages = 0;  // whole messages received
  bool holding() const { return !held_.empty(); }

 private:
  SimHeadset* connected_ = nullptr;
  std::string incoming_;
  std::uint16_t incoming_index_ = 0;
  std::deque<std::string> outgoing_;
  std::deque<std::string> held_;
  std::vector<SimHeadset*> headsets_;
};

}  // namespace vorn::test
