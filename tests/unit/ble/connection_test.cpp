/*
 * Drives a BleConnection against a simulated headset and link, and compares exact failure texts,
 * session states and the requests that reached the headset. A test connects first: the HELLO
 * exchange goes out in plain form and brings the state to Secure, after which requests are sealed,
 * cut into chunks and answered through the same link. Faults are scripted on the headset or the
 * link before the call they should hit. Where a failure text has two parts around a slash, the
 * second repeats the wrapped error without its outer prefix.
 */
#include <gtest/gtest.h>

#include "ble/fragmentation.hpp"
#include "session_fixture.hpp"
#include "util/hex.hpp"

using namespace vorn;
using namespace vorn::ble;
using namespace vorn::test;

namespace {

// GoogleTest builds a new fixture for each test, so the sequence numbers, the recorded requests
// and the written chunks start afresh every time.
class Session : public ::testing::Test {
 protected:
  // The order of the members matters: the session takes the address of the headset, and c is bound
  // to the connection inside the session, so each must exist before the next.
  SimHeadset headset;
  SimSession s{{&headset}};
  BleConnection& c = *s.connection;
};

// The refusal has to come before any byte reaches the link, since no key exists yet to seal the
// request with.
TEST_F(Session, RequestsBeforeTheHandshakeWriteNothing) {
  EXPECT_EQ(failure_of([&] { c.hmd_status(); }),
            "not authenticated (encrypted channel not established)");
  EXPECT_TRUE(s.link->written.empty());
  EXPECT_EQ(c.state(), SessionState::Disconnected);
}

TEST_F(Session, HandshakeThenSealedRequests) {
  HandshakeResult hello = c.connect(headset.id());
  EXPECT_EQ(c.state(), SessionState::Secure);
  EXPECT_EQ(hello.server_certificate, headset.certificate());
  EXPECT_FALSE(hello.authentication_requested);
  EXPECT_FALSE(hello.device_needs_to_be_unlocked);
  // Stops the test here if no HELLO arrived, because the next lines dereference it.
  ASSERT_TRUE(headset.last_hello);
  EXPECT_EQ(headset.last_hello->client_name(), "vorn");
  EXPECT_EQ(headset.last_hello->client_version(), "1.2.1.2.140");
  // connect was given no cached certificate, so the hash field must be absent, not empty.
  EXPECT_FALSE(headset.last_hello->has_cached_certificate_sha256());

  HmdStatusResponse status = c.hmd_status();
  EXPECT_EQ(status.battery_level, 87u);
  // developer_mode is an optional, so comparing it with false demands a value that is present and
  // false. EXPECT_FALSE would also pass if the field were missing.
  EXPECT_EQ(status.developer_mode, false);
  EXPECT_TRUE(c.set_developer_mode(true));
  EXPECT_EQ(c.hmd_status().developer_mode, true);

  // HELLO, status, set developer mode, status: sequence numbers 0 to 3. HELLO is the one that
  // travels unsealed, as it sets up the channel.
  ASSERT_EQ(headset.requests.size(), 4u);
  EXPECT_EQ(headset.requests[0].type, 1u);
  EXPECT_EQ(headset.requests[0].seq, 0u);
  EXPECT_FALSE(headset.requests[0].sealed);
  EXPECT_EQ(headset.requests[1].seq, 1u);
  EXPECT_TRUE(headset.requests[1].sealed);
  EXPECT_FALSE(headset.requests[1].had_body);
  EXPECT_EQ(headset.requests[2].type, 6001u);
  // 08 is the key of field 1 as a varint and 01 its value, so the body says "on".
  EXPECT_EQ(util::hex_encode(headset.requests[2].body), "0801");

  c.disconnect();
  EXPECT_EQ(c.state(), SessionState::Disconnected);
  EXPECT_EQ(failure_of([&] { c.hmd_status(); }),
            "not authenticated (encrypted channel not established)");
  // A new handshake keeps counting; the refused request took a number too.
  c.connect(headset.id());
  // HELLO took 0, the three sealed requests 1 to 3 and the refused one 4, which leaves 5 for the
  // second HELLO.
  EXPECT_EQ(headset.requests.back().seq, 5u);
}

TEST_F(Session, SequenceNumbersWrap) {
  c.connect(headset.id());
  // This is the largest 32-bit value. The first status request uses it and the second must go on
  // with 0 instead of failing.
  c.set_next_seq(4294967295u);
  c.hmd_status();
  c.hmd_status();
  EXPECT_EQ(headset.requests[1].seq, 4294967295u);
  EXPECT_EQ(headset.requests[2].seq, 0u);
}

// A change counts as confirmed when the status in the reply equals the state asked for: 1 for on,
// 0 for off. The opposite state, an unknown number such as 7 or a missing status yields false and
// no exception.
TEST_F(Session, DeveloperModeConfirmation) {
  c.connect(headset.id());
  struct Case {
    bool enable;
    std::optional<std::int32_t> status;  // < 0: none in the reply
    bool confirmed;
  };
  const Case cases[] = {{false, 0, true}, {false, 1, false}, {false, -1, false},
                        {true, 1, true},  {true, 0, false},  {true, 7, false}};
  for (const auto& cs : cases) {
    headset.dev_mode_status_override = cs.status;
    // The status is printed with -1 standing for "no override", so a failing row can be told from
    // the others.
    EXPECT_EQ(c.set_developer_mode(cs.enable), cs.confirmed)
        << cs.enable << " " << cs.status.value_or(-1);
  }
}

TEST_F(Session, RepliesAndTheirFaults) {
  c.connect(headset.id());
  headset.reply_seq = 9999;  // not compared with the request's
  EXPECT_EQ(c.hmd_status().battery_level, 87u);
  headset.reply_seq.reset();

  // 8001 is the request type of the status call, so other types keep their normal replies.
  headset.codes[8001] = 3;
  EXPECT_EQ(failure_of([&] { c.hmd_status(); }), "RPC failed with code 3");
  // The code is unsigned over its full 32 bits; read as signed, this one would be printed as -1.
  headset.codes[8001] = 4294967295u;
  EXPECT_EQ(failure_of([&] { c.hmd_status(); }), "RPC failed with code 4294967295");
  headset.codes.clear();

  headset.omit_code = true;
  EXPECT_EQ(failure_of([&] { c.wifi_status(); }),
            "unexpected response: response missing code field");

  // Code 0 without a body: every field absent.
  headset.raw_replies[8001] = util::hex_decode("1000");
  HmdStatusResponse empty = c.hmd_status();
  EXPECT_FALSE(empty.battery_level || empty.developer_mode || empty.wifi_ip_address);

  // The body 0a01 opens field 1 as length-delimited, while battery_level is a varint. The wire
  // type is checked before the length, so the text names the wrong type and not the missing byte.
  headset.raw_replies[8001] = util::hex_decode("10001a020a01");  // body: a cut-off field
  EXPECT_EQ(
      failure_of([&] { c.hmd_status(); }),
      "protobuf decode error: failed to decode Protobuf message: "
      "HmdStatusResponse.battery_level: invalid wire type: LengthDelimited (expected Varint) / "
      "failed to decode Protobuf message: HmdStatusResponse.battery_level: invalid wire "
      "type: LengthDelimited (expected Varint)");

  headset.seal_next_reply_with_wrong_key = true;
  EXPECT_EQ(failure_of([&] { c.hmd_status(); }),
            "crypto error: decryption failed: authentication tag mismatch / decryption failed: "
            "authentication tag mismatch");
  // A failed reply, even one that cannot be decrypted, does not end the session: the keys stay and
  // the next request works without a new handshake.
  EXPECT_EQ(c.state(), SessionState::Secure);
  EXPECT_EQ(c.hmd_status().battery_level, 87u);
}

// The link's payload size covers the two header bytes of each chunk, so 185 leaves 183 for data:
// 400 = 183 + 183 + 34, and the last chunk is 34 + 2 = 36 bytes.
TEST_F(Session, ChunksFollowThePayloadSize) {
  s.link->payload_size = 185;
  c.connect(headset.id());
  // Removes the chunks of the HELLO, so that the counts below belong to the one request.
  s.link->written.clear();
  // A 360-byte request sealed to 400 bytes: chunks of 185, 185 and 36.
  WifiConnectRequest body{std::string(343, 's'), std::nullopt, 1u, false, std::nullopt};
  BleRequest request = encode_wifi_connect_request(RequestType::WifiConnect, c.next_seq(), body);
  ASSERT_EQ(encode_request(request).size(), 360u);
  c.call(request);
  ASSERT_EQ(s.link->written.size(), 3u);
  EXPECT_EQ(s.link->written[0].size(), 185u);
  EXPECT_EQ(s.link->written[1].size(), 185u);
  EXPECT_EQ(s.link->written[2].size(), 36u);

  // Below 23 the chunks are still 23 bytes long.
  s.link->payload_size = 20;
  s.link->written.clear();
  // The new size applies without reconnecting. The request has 7 plain bytes, 47 once sealed, so
  // it fills at least one chunk and the first must have the full 23 bytes.
  c.hmd_status();
  for (const auto& chunk : s.link->written) EXPECT_LE(chunk.size(), 23u);
  EXPECT_EQ(s.link->written.front().size(), 23u);
}

TEST_F(Session, FillerResetAndReadFaults) {
  c.connect(headset.id());
  s.link->fillers_before_reply = 3;
  s.link->reset_inside_next_reply = true;
  // The fillers must be skipped, and the part of the reply sent before the reset must be thrown
  // away, or the decryption would fail.
  EXPECT_EQ(c.hmd_status().battery_level, 87u);
  s.link->fillers_before_reply = 0;

  s.link->read_errors.push_back(BleError::read_failed("failed to read CCS: gone; debug=Gone"));
  EXPECT_EQ(failure_of([&] { c.hmd_status(); }),
            "transport error: BLE read failed: failed to read CCS: gone; debug=Gone / BLE read "
            "failed: failed to read CCS: gone; debug=Gone");
  // A read error reaches the caller but leaves the state alone, so the write error below meets a
  // session that is still open.
  EXPECT_EQ(c.state(), SessionState::Secure);

  s.link->write_errors.push_back(BleError::write_failed("failed to write CCS chunk: busy"));
  std::size_t before = s.link->written.size();
  EXPECT_EQ(failure_of([&] { c.hmd_status(); }),
            "transport error: BLE write failed: failed to write CCS chunk: busy / BLE write "
            "failed: failed to write CCS chunk: busy");
  // The very first chunk fails, so nothing of the request may be recorded as written.
  EXPECT_EQ(s.link->written.size(), before);
}

TEST_F(Session, AHeadsetThatNeverAnswersRunsIntoTheTimeLimit) {
  c.connect(headset.id());
  // Fillers keep the reads succeeding, so no read error would end the wait; the limit does. It is
  // short to keep the test quick.
  c.set_reply_time_limit(std::chrono::milliseconds(50));
  // Only fillers follow the request.
  s.link->drop_next_reply = true;
  EXPECT_EQ(failure_of([&] { c.hmd_status(); }),
            "transport error: timeout waiting for the headset's reply / timeout waiting for the "
            "headset's reply");
}

// While the link refuses to close, the connection must not forget its keys: the state stays Secure
// and the next request is still sealed and answered.
TEST_F(Session, DisconnectFailureKeepsTheSession) {
  c.connect(headset.id());
  s.link->disconnect_errors.push_back(BleError::connection_failed("failed to disconnect: busy"));
  EXPECT_EQ(failure_of([&] { c.disconnect(); }),
            "transport error: connection failed: failed to disconnect: busy / connection failed: "
            "failed to disconnect: busy");
  EXPECT_EQ(c.state(), SessionState::Secure);
  EXPECT_EQ(c.hmd_status().battery_level, 87u);
  EXPECT_TRUE(headset.requests.back().sealed);
}

// Handshake failures: the message, and that the link was dropped.
struct HandshakeCase {
  const char* what;
  // Runs after the session is built and before connect, so it can prepare both the headset and the
  // link.
  std::function<void(SimHeadset&, SimTransport&)> script;
  std::string failure;
  // False just for the case in which the link never came up, since there is nothing to drop then.
  bool disconnected = true;
};

TEST(SessionHandshake, FailuresDropTheLink) {
  const std::string crypto = "crypto error: certificate verification failed: ";
  // The cases follow the handshake: link, reply code, certificate, signature, server key. A fault
  // must be reported by the step it belongs to, so each case leaves the earlier steps intact.
  const HandshakeCase cases[] = {
      {"link connect fails",
       [](SimHeadset&, SimTransport& l) {
         l.connect_errors.push_back(BleError::connection_failed("failed to connect to X: no"));
       },
       "transport error: connection failed: failed to connect to X: no / connection failed: "
       "failed to connect to X: no",
       false},
      {"HELLO refused", [](SimHeadset& h, SimTransport&) { h.codes[1] = 3; },
       "RPC failed with code 3"},
      {"HELLO reply without code", [](SimHeadset& h, SimTransport&) { h.omit_code = true; },
       "unexpected response: response missing code field"},
      {"no certificate anywhere", [](SimHeadset& h, SimTransport&) { h.send_certificate = false; },
       "HELLO handshake failed: no server certificate (not in response and no cache)"},
      {"trailing byte", [](SimHeadset& h, SimTransport&) { h.certificate_suffix = "\x01"; },
       crypto + "trailing bytes after X.509 certificate / certificate verification failed: "
                "trailing bytes after X.509 certificate"},
      {"signature without the nonce",
       [](SimHeadset& h, SimTransport&) { h.sign_without_nonce = true; },
       "crypto error: signature verification failed / signature verification failed"},
      {"signature changed", [](SimHeadset& h, SimTransport&) { h.corrupt_signature = true; },
       "crypto error: signature verification failed / signature verification failed"},
      {"short server key",
       [](SimHeadset& h, SimTransport&) { h.server_key_override = std::string(31, 'k'); },
       "HELLO handshake failed: invalid server public key length: 31"},
      {"low-order server key",
       [](SimHeadset& h, SimTransport&) { h.server_key_override = std::string(32, '\0'); },
       "HELLO handshake failed: invalid server public key: low-order point"},
  };
  for (const auto& hc : cases) {
    SCOPED_TRACE(hc.what);
    SimHeadset headset;
    SimSession s({&headset});
    hc.script(headset, *s.link);
    EXPECT_EQ(failure_of([&] { s.connection->connect(headset.id()); }), hc.failure);
    EXPECT_EQ(s.connection->state(), SessionState::Disconnected);
    // Exactly one disconnect is expected, so a second cleanup on the same failure path would show
    // up here too.
    EXPECT_EQ(s.link->disconnects, hc.disconnected ? 1 : 0);
    EXPECT_EQ(failure_of([&] { s.connection->hmd_status(); }),
              "not authenticated (encrypted channel not established)");
  }
}

// A certificate comes either from the HELLO reply or from the caller's cache. The weak key is
// refused with the same text as a bad signature, so callers cannot tell the two apart by message.
TEST(SessionHandshake, CertificateRules) {
  // A 1024-bit key is refused.
  SimHeadset weak("C0:FF:EE:00:00:02", 1024);
  SimSession s1({&weak});
  EXPECT_EQ(failure_of([&] { s1.connection->connect(weak.id()); }),
            "crypto error: signature verification failed / signature verification failed");

  SimHeadset headset;
  SimHeadset other("C0:FF:EE:00:00:03");
  // Not a certificate at all, and one cut short.
  for (auto [cert, text] : {std::pair<std::string, std::string>{
                                std::string("\x30\x03\x02\x01\x01", 5), "Parsing Error: "},
                            {headset.certificate().substr(0, 100), "Parsing requires more data"}}) {
    SimSession s({&headset});
    // With no certificate in the reply, the bad bytes passed as the cached one are what gets
    // parsed.
    headset.send_certificate = false;
    std::string failure = failure_of([&] { s.connection->connect(headset.id(), cert); });
    // rfind with position 0 tests for a prefix. The rest of the text is the parser's detail and is
    // left open.
    EXPECT_EQ(failure.rfind("crypto error: certificate verification failed: " + text, 0), 0u)
        << failure;
  }

  // The certificate in the reply wins over a cached one.
  headset.send_certificate = true;
  SimSession s2({&headset});
  HandshakeResult r = s2.connection->connect(headset.id(), other.certificate());
  EXPECT_EQ(r.server_certificate, headset.certificate());
  // The hash of the cached certificate is sent even though the reply's own certificate is then
  // used.
  EXPECT_EQ(headset.last_hello->cached_certificate_sha256(), sha256(other.certificate()));

  // Without one in the reply, the cached one verifies.
  headset.send_certificate = false;
  SimSession s3({&headset});
  EXPECT_EQ(s3.connection->connect(headset.id(), headset.certificate()).server_certificate,
            headset.certificate());
  EXPECT_EQ(s3.connection->hmd_status().battery_level, 87u);
}

TEST(SessionHandshake, ChallengeAndLockFlags) {
  SimHeadset headset;
  SimSession s({&headset});
  // An empty challenge is still a request for authentication: its presence counts, not its length.
  headset.challenge = "";
  HandshakeResult r = s.connection->connect(headset.id());
  EXPECT_TRUE(r.authentication_requested);
  EXPECT_EQ(r.authentication_challenge, "");
  EXPECT_FALSE(r.device_needs_to_be_unlocked);
  headset.locked = true;
  headset.challenge.reset();
  // Connects again without a disconnect in between; the flags must come from the new reply and not
  // linger from the first.
  r = s.connection->connect(headset.id());
  EXPECT_FALSE(r.authentication_requested);
  EXPECT_TRUE(r.device_needs_to_be_unlocked);
}

}  // namespace
