/*
 * Pins the wire format of the setup messages from three sides: fixed bytes, the classes that
 * protoc generates from the same schema, and the exact texts of decoding faults. Requests are
 * encoded as a body first and then wrapped in an envelope of version, type, sequence number and
 * optional body; replies are unwrapped in the opposite order. Much of it turns on presence: a
 * field set to zero, false or empty is written and read as present, while an unset one leaves no
 * bytes and decodes as absent.
 */
#include <gtest/gtest.h>

#include "ble/messages.hpp"
#include "headset_setup.pb.h"
#include "util/hex.hpp"

using namespace vorn;
using namespace vorn::ble;

namespace {

using vorn::util::hex_decode;
using vorn::util::hex_encode;

TEST(SetupMessages, EnvelopesEncodeToTheProtocolsBytes) {
  // 0801 is version 1, 10e907 the type: e9 07 gives 0x69 + 7 * 128 = 1001. 1805 is sequence number
  // 5. A request without a body has no field 4 at all.
  EXPECT_EQ(hex_encode(encode_request(request_without_body(RequestType::WifiScan, 5))),
            "0801"
            "10e907"
            "1805");
  // Sequence number 0 is written out as 1800 and not left out as a default.
  EXPECT_EQ(hex_encode(encode_request(request_without_body(RequestType::HmdStatus, 0))), "080110c13e1800");
  // 2202 opens a body of two bytes, and 0800 is the value 0. Turning the mode off therefore still
  // sends a value, while the request below, with no value, sends no body.
  EXPECT_EQ(hex_encode(encode_request(encode_value_request(RequestType::SetDeveloperMode, 2, 0u))),
            "080110f12e180222020800");
  EXPECT_EQ(
      hex_encode(encode_request(encode_value_request(RequestType::GetDeveloperMode, 3, std::nullopt))),
      "080110f22e1803");
}

TEST(SetupMessages, HelloWithoutCachedCertificateIs71Bytes) {
  HelloRequest hello;
  hello.client_public_key = std::string(32, '\x11');
  hello.client_nonce = std::string(16, '\x22');
  hello.client_name = "vorn";
  hello.client_version = "1.2.1.2.140";
  std::string body = encode_hello_body(hello);
  // Keys and lengths take 2 bytes per field: 34 for the key, 18 for the nonce, 6 for the name and
  // 13 for the version make 71.
  EXPECT_EQ(body.size(), 71u);
  // The version stands in a literal of its own because a hex escape swallows every hex digit after
  // it: \x0b followed by 1 would be read as one number.
  EXPECT_EQ(body, "\x0a\x20" + std::string(32, '\x11') + "\x12\x10" + std::string(16, '\x22') +
                      "\x22\x04vorn\x2a\x0b" + "1.2.1.2.140");
}

TEST(SetupMessages, RepliesDecodeAsTheProtocolSays) {
  Response empty = decode_response("");
  EXPECT_FALSE(empty.seq || empty.code || empty.body);

  // auth packed and unpacked, signal level -60 as a 10-byte varint
  auto scan = decode_wifi_scan_response(hex_decode("0a070a01611a020301") + hex_decode("0a070a016218031801") +
                                        hex_decode("0a0e0a016310c4ffffffffffffffff01"));
  ASSERT_EQ(scan.networks.size(), 3u);
  EXPECT_EQ(scan.networks[0].auth, (std::vector<std::int32_t>{3, 1}));
  EXPECT_EQ(scan.networks[1].auth, scan.networks[0].auth);
  EXPECT_EQ(scan.networks[2].signal_level, -60);

  // Field numbers above 15 need a key of two bytes: 98 06 is 24 + 6 * 128 = 792, field 99 as a
  // varint, and e8 03 is 488, field 61.
  auto status = decode_hmd_status_response(hex_decode("0857") +
                                           hex_decode("9806"
                                                 "01") +
                                           hex_decode("e80301"));
  EXPECT_EQ(status.battery_level, 87u);
  EXPECT_EQ(status.developer_mode, true);
  // Tests presence: the field was not sent, which differs from a sent false.
  EXPECT_FALSE(status.adb_enabled);

  // The last value wins; a repeated embedded message merges.
  EXPECT_EQ(decode_response(hex_decode("10011002")).code, 2u);
  auto wifi = decode_wifi_status_response(hex_decode("12030a0161") + hex_decode("1202100a"));
  ASSERT_TRUE(wifi.network);
  EXPECT_EQ(wifi.network->ssid, "a");
  EXPECT_EQ(wifi.network->signal_level, 10);

  // Unknown fields of every wire type, groups included, are skipped.
  std::string unknown = hex_decode("4801") + hex_decode("490102030405060708") + hex_decode("4a0161") +
                        hex_decode("4d01020304") +
                        hex_decode(
                            "4b4801"
                            "4c");
  EXPECT_EQ(decode_response(unknown + hex_decode("1000")).code, 0u);
}

// Opens the given number of groups of the unknown field 9 and then closes them all, so the nesting
// depth is the only thing that can be wrong.
std::string nested_groups(int depth) {
  return std::string(static_cast<std::size_t>(depth), '\x4b') +
         std::string(static_cast<std::size_t>(depth), '\x4c');
}

TEST(SetupMessages, DecodeFaultsCarryTheCodecsTexts) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const std::string p = "failed to decode Protobuf message: ";
  // A fault in the key itself has no field name in its text, since the field is not known yet; a
  // fault in the value names message and field. The key 8080808010 is 2 to the power of 32, one
  // above the limit. A varint has at most ten bytes, and the tenth can only add bit 63, so it must
  // not exceed 1.
  const Case cases[] = {
      {"field number 0", hex_decode("0001"), p + "invalid tag value: 0"},
      {"key above 32 bits", hex_decode("8080808010"), p + "invalid key value: 4294967296"},
      {"wire type 6", hex_decode("0e"), p + "invalid wire type value: 6"},
      {"wire type 7", hex_decode("0f"), p + "invalid wire type value: 7"},
      {"length past the end", hex_decode("1a05") + "ab", p + "Response.body: buffer underflow"},
      {"varint of 11 bytes", hex_decode("10ffffffffffffffffffff01"),
       p + "Response.code: invalid varint"},
      {"tenth byte above 1", hex_decode("10ffffffffffffffffff02"), p + "Response.code: invalid varint"},
      {"cut-off varint", hex_decode("1080"), p + "Response.code: invalid varint"},
      {"cut-off key", hex_decode("80"), p + "invalid varint"},
      {"wrong wire type", hex_decode("1500000000"),
       p + "Response.code: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"groups nested 101 deep", nested_groups(101), p + "recursion limit reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      decode_response(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // The counterpart of the 101 case: a depth of 100 is the last one accepted.
  EXPECT_NO_THROW(decode_response(nested_groups(100)));

  // Returns the text of the fault, or "decoded" if none was thrown, so that a missing fault fails
  // the comparison instead of ending the test.
  auto error_of = [](auto&& decode) {
    try {
      decode();
    } catch (const DecodeError& e) {
      return std::string(e.what());
    }
    return std::string("decoded");
  };
  // The byte ff can never occur in UTF-8. The text names the inner field first and then the field
  // that encloses it.
  EXPECT_EQ(error_of([&] { decode_wifi_scan_response(hex_decode("0a030a01ff")); }),
            p + "WifiNetwork.ssid: WifiScanResponse.networks: invalid string value: data is not "
                "UTF-8 encoded");
  EXPECT_EQ(error_of([&] { decode_dev_mode_response(hex_decode("0a0101")); }),
            p + "DevModeResponse.status: invalid wire type: LengthDelimited (expected Varint)");
  // A field inside an embedded message that runs past the message's end.
  EXPECT_EQ(error_of([&] { decode_wifi_scan_response(hex_decode("0a020a05") + "abcde"); }),
            p + "WifiScanResponse.networks: delimited length exceeded");
  EXPECT_EQ(error_of([&] { decode_hello_signed_data(hex_decode("1002")); }),
            p + "HelloSignedData.authentication_challenge: invalid wire type: Varint (expected "
                "LengthDelimited)");
}

// Both sides are filled with the same values and compared as hex, which keeps a mismatch readable.
// A field left as nullopt on our side must stay unset on the other.
TEST(SetupMessages, RequestsEncodeAsProtocsClassesDo) {
  namespace hs = headset_setup;
  {
    HelloRequest ours{std::string(32, 'k'), std::string(16, 'n'), std::string(32, 'c'), "vorn",
                      "1.2.1.2.140"};
    hs::HelloRequest theirs;
    theirs.set_client_public_key(std::string(32, 'k'));
    theirs.set_client_nonce(std::string(16, 'n'));
    theirs.set_cached_certificate_sha256(std::string(32, 'c'));
    theirs.set_client_name("vorn");
    theirs.set_client_version("1.2.1.2.140");
    EXPECT_EQ(hex_encode(encode_hello_body(ours)), hex_encode(theirs.SerializeAsString()));

    hs::BleRequest envelope;
    envelope.set_protocol_version(1);
    envelope.set_request_type(1);
    envelope.set_seq(0);
    // The body is a bytes field that holds the already serialized message, so the envelope knows
    // nothing of its type.
    envelope.set_body(theirs.SerializeAsString());
    EXPECT_EQ(hex_encode(encode_request(encode_hello_request(RequestType::Hello, 0, ours))),
              hex_encode(envelope.SerializeAsString()));
  }
  {
    WifiConnectRequest ours{"home", util::SecretText("pässword"), 3u, false, std::nullopt};
    hs::WifiConnectRequest theirs;
    theirs.set_ssid("home");
    theirs.set_password("pässword");
    theirs.set_security(3);
    theirs.set_option_flag(false);
    EXPECT_EQ(hex_encode(encode_wifi_connect_body(ours)), hex_encode(theirs.SerializeAsString()));
    // An open network has no password, and the field must vanish instead of being sent empty. The
    // flag set to false above stays set on the other object and is still expected in the bytes.
    WifiConnectRequest open{"cafe", std::nullopt, 1u, false, std::nullopt};
    theirs.clear_password();
    theirs.set_ssid("cafe");
    theirs.set_security(1);
    EXPECT_EQ(hex_encode(encode_wifi_connect_body(open)), hex_encode(theirs.SerializeAsString()));
  }
  {
    AccountSessionRequest ours{
        util::SecretText("hst"), util::SecretText("pt"), "", std::nullopt, false, 1u};
    hs::AccountSessionRequest theirs;
    theirs.set_headset_session_token("hst");
    theirs.set_profile_token("pt");
    // An empty profile id is present, so its key and a length of 0 are written, unlike the option
    // text, which is nullopt.
    theirs.set_profile_id("");
    theirs.set_option_flag(false);
    theirs.set_option_number(1);
    EXPECT_EQ(hex_encode(encode_account_session_body(ours)), hex_encode(theirs.SerializeAsString()));
  }
  {
    hs::AuthResponseRequest theirs;
    theirs.set_response(std::string(32, '\x7f'));
    EXPECT_EQ(hex_encode(encode_auth_response_body({std::string(32, '\x7f')})),
              hex_encode(theirs.SerializeAsString()));
    hs::ValueRequest value;
    value.set_value(0);
    EXPECT_EQ(hex_encode(encode_value_body({0u})), hex_encode(value.SerializeAsString()));
    // With no value, the body is empty; with the value 0 it is not, as the line above shows.
    EXPECT_EQ(encode_value_body({std::nullopt}), "");
  }
}

// The reverse direction: generated classes write the replies and our decoders read them, with
// negative numbers, zeros and empty strings among the values.
TEST(SetupMessages, RepliesThatProtocsClassesWriteDecode) {
  namespace hs = headset_setup;
  hs::Response response;
  response.set_seq(-7);
  response.set_code(0);
  response.set_body("xyz");
  Response r = decode_response(response.SerializeAsString());
  // The same 32 bits read as unsigned: 4294967289.
  EXPECT_EQ(r.seq, static_cast<std::uint32_t>(-7));
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.body, "xyz");

  hs::HelloSignedData signed_data;
  signed_data.set_server_public_key(std::string(32, 's'));
  signed_data.set_authentication_challenge("");
  HelloSignedData sd = decode_hello_signed_data(signed_data.SerializeAsString());
  EXPECT_EQ(sd.server_public_key, std::string(32, 's'));
  // Must be present but empty. The handshake treats an empty challenge as a request for
  // authentication, so losing this difference would change its result.
  EXPECT_EQ(sd.authentication_challenge, "");
  EXPECT_FALSE(sd.device_needs_to_be_unlocked);
  signed_data.set_device_needs_to_be_unlocked(false);
  // A flag sent as false must compare equal to false, whereas two lines earlier the unset flag had
  // no value.
  EXPECT_EQ(decode_hello_signed_data(signed_data.SerializeAsString()).device_needs_to_be_unlocked,
            false);

  hs::HelloResponse hello;
  hello.set_signed_data("sd");
  hello.set_signature("sig");
  HelloResponse h = decode_hello_response(hello.SerializeAsString());
  EXPECT_EQ(h.signed_data, "sd");
  EXPECT_EQ(h.signature, "sig");
  EXPECT_FALSE(h.server_certificate);

  hs::WifiStatusResponse wifi;
  wifi.set_enabled(true);
  wifi.mutable_network()->set_ssid("home");
  wifi.mutable_network()->set_signal_level(-51);
  wifi.mutable_network()->add_auth(3);
  wifi.set_reachability(9);
  wifi.add_known_networks()->set_ssid("work");
  wifi.add_known_networks()->set_ssid("cafe");
  WifiStatusResponse w = decode_wifi_status_response(wifi.SerializeAsString());
  EXPECT_EQ(w.enabled, true);
  ASSERT_TRUE(w.network);
  EXPECT_EQ(w.network->ssid, "home");
  EXPECT_EQ(w.network->signal_level, -51);
  EXPECT_EQ(w.network->auth, std::vector<std::int32_t>{3});
  EXPECT_EQ(w.reachability, 9);
  ASSERT_EQ(w.known_networks.size(), 2u);
  // Repeated entries keep the order in which they were sent.
  EXPECT_EQ(w.known_networks[1].ssid, "cafe");

  hs::WifiScanResponse scan;
  scan.add_networks()->set_ssid("a");
  scan.set_device_mac_address("02:00:00:00:00:01");
  WifiScanResponse s = decode_wifi_scan_response(scan.SerializeAsString());
  EXPECT_EQ(s.device_mac_address, "02:00:00:00:00:01");
  ASSERT_EQ(s.networks.size(), 1u);

  hs::HmdStatusResponse hmd;
  hmd.set_battery_level(0);
  hmd.set_charger_connected(true);
  hmd.set_wifi_ip_address("192.168.1.20");
  hmd.set_ota_available(false);
  hmd.set_developer_mode(true);
  hmd.set_adb_enabled(true);
  hmd.set_nux_completed(true);
  hmd.set_nux_status(-3);
  HmdStatusResponse st = decode_hmd_status_response(hmd.SerializeAsString());
  // A battery level of 0 is a reading, not a missing field.
  EXPECT_EQ(st.battery_level, 0u);
  EXPECT_EQ(st.charger_connected, true);
  EXPECT_EQ(st.wifi_ip_address, "192.168.1.20");
  EXPECT_EQ(st.ota_available, false);
  EXPECT_EQ(st.developer_mode, true);
  EXPECT_EQ(st.adb_enabled, true);
  EXPECT_EQ(st.nux_completed, true);
  EXPECT_EQ(st.nux_status, -3);

  hs::DevModeResponse dev;
  dev.set_status(0);
  // Status 0 confirms that developer mode was turned off, while an absent status confirms nothing,
  // so the two must stay apart.
  EXPECT_EQ(decode_dev_mode_response(dev.SerializeAsString()).status, 0);
  EXPECT_FALSE(decode_dev_mode_response("").status);
}

// Secret fields print a fixed placeholder in place of their value. The surrounding Some still
// shows that a password was given, and fields that are not secret, such as the network name and
// the profile id, are printed as they are.
TEST(SetupMessages, DebugFormsHideSecrets) {
  EXPECT_EQ(
      debug_text(WifiConnectRequest{"home", util::SecretText("hunter2"), 3u, false, std::nullopt}),
      "WifiConnectRequest { ssid: \"home\", password: Some(\"<redacted>\"), security: "
      "Some(3), option_flag: Some(false), option_text: None }");
  EXPECT_EQ(debug_text(AccountSessionRequest{util::SecretText("secret-session"),
                                             util::SecretText("secret-profile"), "42", std::nullopt,
                                             false, 1u}),
            "AccountSessionRequest { headset_session_token: \"<redacted>\", profile_token: "
            "\"<redacted>\", profile_id: Some(\"42\"), option_text: None, option_flag: "
            "Some(false), option_number: Some(1) }");
}

}  // namespace
