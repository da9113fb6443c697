// The headset setup protocol's messages: the request and reply envelopes, the
// request types, and every body and reply record, with their protobuf
// encoders and decoders. Bytes are held in std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/outside_text.hpp"
#include "util/protobuf_wire.hpp"
#include "util/secret_text.hpp"

namespace vorn::ble {

// Every decoder fails with this error (the standard decoder's texts).
using DecodeError = util::protobuf::DecodeError;

enum class RequestType : std::uint32_t {
  Hello = 1,
  AuthResponse = 2,
  WifiScan = 1001,
  WifiConnect = 1002,
  WifiStatus = 1003,
  AccountSession = 2302,
  SetDeveloperMode = 6001,
  GetDeveloperMode = 6002,
  HmdStatus = 8001,
};

// The records that carry a Wi-Fi password or account tokens in the clear
// (the requests and their envelope) hold them as SecretText.
struct BleRequest {
  std::uint32_t protocol_version = 1;
  std::optional<std::uint32_t> request_type;
  std::optional<std::uint32_t> seq;
  std::optional<util::SecretText> body;
};

struct Response {
  std::optional<std::uint32_t> seq;
  std::optional<std::uint32_t> code;
  std::optional<std::string> body;
};

struct HelloRequest {
  std::string client_public_key;
  std::string client_nonce;
  std::optional<std::string> cached_certificate_sha256;
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
};

struct HelloResponse {
  std::string signed_data;
  std::string signature;
  std::optional<std::string> server_certificate;
};

struct HelloSignedData {
  std::string server_public_key;
  std::optional<std::string> authentication_challenge;
  std::optional<bool> device_needs_to_be_unlocked;
};

struct AuthResponseRequest {
  std::string response;
};

struct WifiConnectRequest {
  std::string ssid;
  std::optional<util::SecretText> password;
  std::optional<std::uint32_t> security;
  std::optional<bool> option_flag;
  std::optional<std::string> option_text;
};

struct AccountSessionRequest {
  util::SecretText headset_session_token;
  util::SecretText profile_token;
  std::optional<std::string> profile_id;
  std::optional<std::string> option_text;
  std::optional<bool> option_flag;
  std::optional<std::uint32_t> option_number;
};

struct ValueRequest {
  std::optional<std::uint32_t> value;
};

struct DevModeResponse {
  std::optional<std::int32_t> status;
};

struct WifiNetwork {
  util::OutsideText ssid;
  std::optional<std::int32_t> signal_level;
  std::vector<std::int32_t> auth;
};

struct WifiScanResponse {
  std::vector<WifiNetwork> networks;
  std::optional<std::string> device_mac_address;
};

struct WifiStatusResponse {
  std::optional<bool> enabled;
  std::optional<WifiNetwork> network;
  std::optional<std::int32_t> reachability;
  std::vector<WifiNetwork> known_networks;
};

struct HmdStatusResponse {
  std::optional<std::uint32_t> battery_level;
  std::optional<bool> charger_connected;
  std::optional<util::OutsideText> wifi_ip_address;
  std::optional<bool> ota_available;
  std::optional<bool> developer_mode;
  std::optional<bool> adb_enabled;
  std::optional<bool> nux_completed;
  std::optional<std::int32_t> nux_status;
};

// The encoders of the requests that carry secrets size their buffer up front,
// so that no partial copy is freed unwiped on the way, and give a SecretText.
util::SecretText encode_request(const BleRequest& request);

// Body encoders (the bytes that go into an envelope's `body`).
std::string encode_hello_body(const HelloRequest& body);
std::string encode_value_body(const ValueRequest& body);
util::SecretText encode_wifi_connect_body(const WifiConnectRequest& body);
std::string encode_auth_response_body(const AuthResponseRequest& body);
util::SecretText encode_account_session_body(const AccountSessionRequest& body);

// Envelope builders: protocol version 1, type and seq set, the body left out
// when it encodes to nothing.
BleRequest encode_hello_request(RequestType type, std::uint32_t seq, const HelloRequest& body);
BleRequest encode_value_request(RequestType type, std::uint32_t seq,
                                std::optional<std::uint32_t> value);
BleRequest encode_wifi_connect_request(RequestType type, std::uint32_t seq,
                                       const WifiConnectRequest& body);
BleRequest encode_auth_response_request(RequestType type, std::uint32_t seq,
                                        const AuthResponseRequest& body);
BleRequest encode_account_session_request(RequestType type, std::uint32_t seq,
                                          const AccountSessionRequest& body);
BleRequest request_without_body(RequestType type, std::uint32_t seq);

Response decode_response(std::string_view bytes);
HelloResponse decode_hello_response(std::string_view bytes);
HelloSignedData decode_hello_signed_data(std::string_view bytes);
DevModeResponse decode_dev_mode_response(std::string_view bytes);
WifiScanResponse decode_wifi_scan_response(std::string_view bytes);
WifiStatusResponse decode_wifi_status_response(std::string_view bytes);
HmdStatusResponse decode_hmd_status_response(std::string_view bytes);

// Debug forms of the requests that carry secrets: the secret fields show as
// "<redacted>" when set.
std::string debug_text(const WifiConnectRequest& request);
std::string debug_text(const AccountSessionRequest& request);

}  // namespace vorn::ble
