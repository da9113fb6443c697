/*
 * Translates between the session's structs and protobuf bytes. On the way out a body is encoded
 * first, envelope puts it into a BleRequest with its type and sequence number, and encode_request
 * turns that into the bytes to send. On the way in, read_message walks the fields of a reply while
 * a lambda for each message type stores the ones it knows. Encoders whose body holds passwords or
 * tokens return SecretText, and the debug_text functions print such requests without those values.
 */
#include "ble/messages.hpp"

#include <fmt/format.h>

#include "util/debug_text.hpp"
#include "util/secret_text.hpp"

namespace vorn::ble {

namespace pb = util::protobuf;

namespace {

using pb::Key;
using pb::Reader;
using pb::WireType;
using pb::Writer;

// Presence rules of the writer: implicit fields only when not empty or zero,
// optional ones whenever set.
void implicit_bytes(Writer& w, std::uint32_t field, std::string_view v) {
  // In protobuf a reader takes an absent implicit field as its default, so leaving out an empty
  // value loses nothing.
  if (!v.empty()) w.bytes_field(field, v);
}
void implicit_uint(Writer& w, std::uint32_t field, std::uint64_t v) {
  if (v != 0) w.varint_field(field, v);
}
void optional_bytes(Writer& w, std::uint32_t field, const std::optional<std::string>& v) {
  if (v) w.bytes_field(field, *v);
}
void optional_bytes(Writer& w, std::uint32_t field, const std::optional<util::SecretText>& v) {
  if (v) w.bytes_field(field, v->view());
}
void optional_uint(Writer& w, std::uint32_t field, const std::optional<std::uint32_t>& v) {
  // Tests presence, not the value: a sequence number of 0 is still written, as the bytes 18 00.
  if (v) w.varint_field(field, *v);
}
void optional_bool(Writer& w, std::uint32_t field, const std::optional<bool>& v) {
  // A flag set to false is written as 0, which the receiver can tell from a flag that was not
  // given.
  if (v) w.varint_field(field, *v ? 1 : 0);
}

// An empty body leaves r.body unset, so encode_request omits field 4 altogether instead of writing
// one of length zero. protocol_version keeps whatever BleRequest starts with.
BleRequest envelope(RequestType type, std::uint32_t seq, util::SecretText body) {
  BleRequest r;
  r.request_type = static_cast<std::uint32_t>(type);
  r.seq = seq;
  if (!body.empty()) r.body = std::move(body);
  return r;
}
BleRequest envelope(RequestType type, std::uint32_t seq, std::string body) {
  // The argument is a SecretText, so this picks the overload above and does not call itself.
  return envelope(type, seq, util::SecretText::taken_from(body));
}

// Reads fields up to `end`: `read` reads one known field and returns false for
// an unknown one, which is skipped.
template <typename Read>
void read_message(Reader& r, std::size_t end, Read&& read) {
  while (!r.at(end)) {
    Key key = r.key();
    // `read` must consume the value whenever it returns true, and skip does so for an unknown
    // field. Otherwise the next key would be read from the middle of a value.
    if (!read(key)) r.skip(key);
  }
  r.end_region(end);
}

template <typename T>
void field(std::string_view message, std::string_view name, T&& read) {
  pb::in_field(message, name, std::forward<T>(read));
}

// Touches only the fields present in this region and leaves the rest of `n` alone, which is what
// lets decode_wifi_status_response merge two occurrences into one network.
void decode_network_into(Reader& r, std::size_t end, WifiNetwork& n) {
  constexpr std::string_view kMsg = "WifiNetwork";
  read_message(r, end, [&](Key key) {
    switch (key.field) {
      case 1:
        field(kMsg, "ssid", [&] { n.ssid = r.text(key); });
        return true;
      case 2:
        field(kMsg, "signal_level", [&] { n.signal_level = r.int32(key); });
        return true;
      case 3:
        // Protobuf allows repeated numbers to come packed in one field or one per key, so the key
        // is passed along with the list to add to.
        field(kMsg, "auth", [&] { r.append_int32(key, n.auth); });
        return true;
      default:
        return false;
    }
  });
}

// An embedded WifiNetwork: its region's length first.
void decode_network_field(Reader& r, Key key, WifiNetwork& n) {
  // The wire type is checked first because only a length-delimited value starts with a length. In
  // 0A 03 0A 01 41 the first byte is field 1 with that wire type, 03 is the region's length, and
  // the three bytes inside are an ssid of "A".
  pb::expect_wire(key.wire, WireType::LengthDelimited);
  std::size_t end = r.region_end();
  decode_network_into(r, end, n);
}

// The most bytes the fields beside the texts can take: a key and a length,
// or a key and a varint, of at most 11 bytes each.
constexpr std::size_t kFieldsBound = 6 * 11;

template <typename Text>
std::size_t size_of(const std::optional<Text>& text) {
  return text ? text->size() : 0;
}

}  // namespace

util::SecretText encode_request(const BleRequest& request) {
  Writer w;
  // Room for the whole message is reserved before the first write. A buffer that had to grow would
  // leave a copy of the secret body behind in freed memory. For a body of 100 bytes this reserves
  // 66 + 100.
  w.bytes().reserve(kFieldsBound + size_of(request.body));
  implicit_uint(w, 1, request.protocol_version);
  optional_uint(w, 2, request.request_type);
  optional_uint(w, 3, request.seq);
  optional_bytes(w, 4, request.body);
  return util::SecretText::taken_from(w.bytes());
}

// Returns a plain string, unlike the encoders for credentials; the optional parts are omitted when
// unset.
std::string encode_hello_body(const HelloRequest& body) {
  Writer w;
  implicit_bytes(w, 1, body.client_public_key);
  implicit_bytes(w, 2, body.client_nonce);
  optional_bytes(w, 3, body.cached_certificate_sha256);
  optional_bytes(w, 4, body.client_name);
  optional_bytes(w, 5, body.client_version);
  return w.take();
}

// A value of 1 gives the bytes 08 01 and a value of 0 gives 08 00; no value gives an empty body,
// which envelope then leaves out.
std::string encode_value_body(const ValueRequest& body) {
  Writer w;
  optional_uint(w, 1, body.value);
  return w.take();
}

util::SecretText encode_wifi_connect_body(const WifiConnectRequest& body) {
  Writer w;
  // Each text of variable length has to be counted here, or the buffer may regrow with the
  // password in it. A new text field must be added to this sum.
  w.bytes().reserve(kFieldsBound + body.ssid.size() + size_of(body.password) +
                    size_of(body.option_text));
  implicit_bytes(w, 1, body.ssid);
  // A password that is set but empty is still sent; only an unset one is left out.
  optional_bytes(w, 2, body.password);
  optional_uint(w, 3, body.security);
  optional_bool(w, 4, body.option_flag);
  optional_bytes(w, 5, body.option_text);
  return util::SecretText::taken_from(w.bytes());
}

std::string encode_auth_response_body(const AuthResponseRequest& body) {
  Writer w;
  implicit_bytes(w, 1, body.response);
  return w.take();
}

util::SecretText encode_account_session_body(const AccountSessionRequest& body) {
  Writer w;
  // This body has six fields, exactly as many as kFieldsBound allows for; a seventh needs a larger
  // bound as well as its own text size here.
  w.bytes().reserve(kFieldsBound + body.headset_session_token.size() + body.profile_token.size() +
                    size_of(body.profile_id) + size_of(body.option_text));
  implicit_bytes(w, 1, body.headset_session_token.view());
  implicit_bytes(w, 2, body.profile_token.view());
  optional_bytes(w, 3, body.profile_id);
  optional_bytes(w, 4, body.option_text);
  optional_bool(w, 5, body.option_flag);
  optional_uint(w, 6, body.option_number);
  return util::SecretText::taken_from(w.bytes());
}

BleRequest encode_hello_request(RequestType type, std::uint32_t seq, const HelloRequest& body) {
  // The plain string body goes through the second envelope overload, which moves it into a
  // SecretText.
  return envelope(type, seq, encode_hello_body(body));
}

BleRequest encode_value_request(RequestType type, std::uint32_t seq,
                                std::optional<std::uint32_t> value) {
  return envelope(type, seq, encode_value_body({value}));
}

BleRequest encode_wifi_connect_request(RequestType type, std::uint32_t seq,
                                       const WifiConnectRequest& body) {
  // The body is already a SecretText and is handed on as one, without passing through a plain
  // string.
  return envelope(type, seq, encode_wifi_connect_body(body));
}

BleRequest encode_auth_response_request(RequestType type, std::uint32_t seq,
                                        const AuthResponseRequest& body) {
  return envelope(type, seq, encode_auth_response_body(body));
}

BleRequest encode_account_session_request(RequestType type, std::uint32_t seq,
                                          const AccountSessionRequest& body) {
  return envelope(type, seq, encode_account_session_body(body));
}

BleRequest request_without_body(RequestType type, std::uint32_t seq) {
  return envelope(type, seq, util::SecretText());
}

// Fields that do not occur stay unset, so parse_response can tell a missing code from code 0. If a
// field occurs twice, the later value replaces the earlier.
Response decode_response(std::string_view bytes) {
  constexpr std::string_view kMsg = "Response";
  Reader r(bytes);
  Response out;
  read_message(r, r.size(), [&](Key key) {
    switch (key.field) {
      case 1:
        field(kMsg, "seq", [&] { out.seq = r.uint32(key); });
        return true;
      case 2:
        field(kMsg, "code", [&] { out.code = r.uint32(key); });
        return true;
      case 3:
        field(kMsg, "body", [&] { out.body = r.byte_string(key); });
        return true;
      default:
        return false;
    }
  });
  return out;
}

HelloResponse decode_hello_response(std::string_view bytes) {
  constexpr std::string_view kMsg = "HelloResponse";
  Reader r(bytes);
  HelloResponse out;
  read_message(r, r.size(), [&](Key key) {
    switch (key.field) {
      case 1:
        // Kept as raw bytes and not decoded here, so the exact bytes stay at hand next to the
        // signature; decode_hello_signed_data reads a message of this inner kind.
        field(kMsg, "signed_data", [&] { out.signed_data = r.byte_string(key); });
        return true;
      case 2:
        field(kMsg, "signature", [&] { out.signature = r.byte_string(key); });
        return true;
      case 3:
        field(kMsg, "server_certificate", [&] { out.server_certificate = r.byte_string(key); });
        return true;
      default:
        return false;
    }
  });
  return out;
}

HelloSignedData decode_hello_signed_data(std::string_view bytes) {
  constexpr std::string_view kMsg = "HelloSignedData";
  Reader r(bytes);
  HelloSignedData out;
  read_message(r, r.size(), [&](Key key) {
    switch (key.field) {
      case 1:
        field(kMsg, "server_public_key", [&] { out.server_public_key = r.byte_string(key); });
        return true;
      case 2:
        field(kMsg, "authentication_challenge",
              [&] { out.authentication_challenge = r.byte_string(key); });
        return true;
      case 3:
        field(kMsg, "device_needs_to_be_unlocked",
              [&] { out.device_needs_to_be_unlocked = r.boolean(key); });
        return true;
      default:
        return false;
    }
  });
  return out;
}

// The status stays unset when the headset sends none, and set_developer_mode then reports false.
DevModeResponse decode_dev_mode_response(std::string_view bytes) {
  constexpr std::string_view kMsg = "DevModeResponse";
  Reader r(bytes);
  DevModeResponse out;
  read_message(r, r.size(), [&](Key key) {
    if (key.field != 1) return false;
    field(kMsg, "status", [&] { out.status = r.int32(key); });
    return true;
  });
  return out;
}

WifiScanResponse decode_wifi_scan_response(std::string_view bytes) {
  constexpr std::string_view kMsg = "WifiScanResponse";
  Reader r(bytes);
  WifiScanResponse out;
  read_message(r, r.size(), [&](Key key) {
    switch (key.field) {
      case 1:
        field(kMsg, "networks", [&] {
          // Each occurrence of the field is one more network, so it starts from an empty one and
          // is appended in the order received.
          WifiNetwork n;
          decode_network_field(r, key, n);
          out.networks.push_back(std::move(n));
        });
        return true;
      case 2:
        field(kMsg, "device_mac_address", [&] { out.device_mac_address = r.text(key); });
        return true;
      default:
        return false;
    }
  });
  return out;
}

// Treats its two network fields differently: `network` is a single value whose occurrences merge,
// while `known_networks` is a list that grows by one with each occurrence.
WifiStatusResponse decode_wifi_status_response(std::string_view bytes) {
  constexpr std::string_view kMsg = "WifiStatusResponse";
  Reader r(bytes);
  WifiStatusResponse out;
  read_message(r, r.size(), [&](Key key) {
    switch (key.field) {
      case 1:
        field(kMsg, "enabled", [&] { out.enabled = r.boolean(key); });
        return true;
      case 2:
        // A repeated occurrence merges into the network read so far.
        field(kMsg, "network", [&] {
          // Created on the first occurrence only. If one occurrence carries ssid "A" and a later
          // one only signal_level -50, the result has both.
          if (!out.network) out.network.emplace();
          decode_network_field(r, key, *out.network);
        });
        return true;
      case 3:
        field(kMsg, "reachability", [&] { out.reachability = r.int32(key); });
        return true;
      case 4:
        field(kMsg, "known_networks", [&] {
          WifiNetwork n;
          decode_network_field(r, key, n);
          out.known_networks.push_back(std::move(n));
        });
        return true;
      default:
        return false;
    }
  });
  return out;
}

// The field numbers are sparse and must match the wire. Those above 15 need a key of two bytes:
// field 72 as a varint has the key 72 * 8 = 576, sent as C0 04.
HmdStatusResponse decode_hmd_status_response(std::string_view bytes) {
  constexpr std::string_view kMsg = "HmdStatusResponse";
  Reader r(bytes);
  HmdStatusResponse out;
  read_message(r, r.size(), [&](Key key) {
    switch (key.field) {
      case 1:
        field(kMsg, "battery_level", [&] { out.battery_level = r.uint32(key); });
        return true;
      case 2:
        field(kMsg, "charger_connected", [&] { out.charger_connected = r.boolean(key); });
        return true;
      case 15:
        field(kMsg, "wifi_ip_address", [&] { out.wifi_ip_address = r.text(key); });
        return true;
      case 31:
        field(kMsg, "ota_available", [&] { out.ota_available = r.boolean(key); });
        return true;
      case 61:
        field(kMsg, "developer_mode", [&] { out.developer_mode = r.boolean(key); });
        return true;
      case 62:
        field(kMsg, "adb_enabled", [&] { out.adb_enabled = r.boolean(key); });
        return true;
      case 72:
        field(kMsg, "nux_completed", [&] { out.nux_completed = r.boolean(key); });
        return true;
      case 73:
        field(kMsg, "nux_status", [&] { out.nux_status = r.int32(key); });
        return true;
      default:
        return false;
    }
  });
  return out;
}

namespace {

std::string debug_opt_text(const std::optional<std::string>& v) {
  return v ? "Some(" + util::debug_quote(*v) + ")" : "None";
}
// Shows only whether a value is set, never its content or length.
std::string redacted(const std::optional<util::SecretText>& v) {
  return v ? "Some(\"<redacted>\")" : "None";
}
template <typename T>
std::string debug_opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

// The ssid is printed quoted and in full, but option_text, like the password, is reduced to
// whether it is present.
std::string debug_text(const WifiConnectRequest& request) {
  return fmt::format(
      "WifiConnectRequest {{ ssid: {}, password: {}, security: {}, option_flag: {}, "
      "option_text: {} }}",
      util::debug_quote(request.ssid), redacted(request.password), debug_opt(request.security),
      debug_opt(request.option_flag), request.option_text ? "Some(..)" : "None");
}

// Both tokens print as redacted even when empty, so the text does not tell whether one was
// supplied. The profile id is shown in full.
std::string debug_text(const AccountSessionRequest& request) {
  return fmt::format(
      "AccountSessionRequest {{ headset_session_token: \"<redacted>\", profile_token: "
      "\"<redacted>\", profile_id: {}, option_text: {}, option_flag: {}, option_number: {} }}",
      debug_opt_text(request.profile_id), request.option_text ? "Some(..)" : "None",
      debug_opt(request.option_flag), debug_opt(request.option_number));
}

}  // namespace vorn::ble
