/*
 * Drives the client side of the headset connection against simulated headsets that record each
 * request they receive. One group covers the proof a claimed headset asks for after the handshake:
 * what is sent, which faults stop it beforehand, and how a refusal is reported. Another covers the
 * pins file, which ties a headset id to the SHA-256 of its certificate on first use and is checked
 * on later connections. The request log is the main evidence, because a failure must be shown to
 * have happened before anything beyond the HELLO was sent. The last test runs the whole sequence
 * from connecting to disconnecting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ble/certificate_pins.hpp"
#include "ble/claimed_device.hpp"
#include "platform/fs.hpp"
#include "session_fixture.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/refused_file.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"

using namespace vorn;
using namespace vorn::ble;
using namespace vorn::test;

namespace {

const std::string kDeviceSecret(32, '\x5A');  // the simulator's default device secret

// Only the secret varies between tests; the other three fields are fixed. It is taken by value
// because `taken_from` is handed a modifiable string, so a row's constant secret stays as it was.
auth::SetupAuthContext context_with(std::string secret) {
  return {util::SecretText("headset-session"), util::SecretText("profile-token"), "profile-id",
          util::SecretText::taken_from(secret)};
}

std::string upper_hex(const std::string& bytes) {
  std::string out = util::hex_encode(bytes);
  // The cast to `unsigned char` is needed because `toupper` is undefined for negative values other
  // than EOF, which a signed `char` can hold.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

class ClaimedHeadset : public ::testing::Test {
 protected:
  // Having a challenge makes the headset ask for authentication. A test may still change the
  // headset before it calls `connect`, since the fixture does not connect by itself.
  ClaimedHeadset() { headset.challenge = std::string(100, 'c'); }
  SimHeadset headset;
  // The session holds the headset's address, so `headset` must be declared first: it is then built
  // before the session and destroyed after it.
  SimSession s{{&headset}};
  std::ostringstream out;
};

TEST_F(ClaimedHeadset, AnswersTheChallengeWithTheAccountsSecret) {
  HandshakeResult hello = s.connection->connect(headset.id());
  ASSERT_TRUE(hello.authentication_requested);
  // Upper-case digits with a trailing line break; a challenge longer than 64 bytes.
  authenticate_claimed_device(*s.connection, hello, context_with(upper_hex(kDeviceSecret) + "\n"), out);
  EXPECT_EQ(out.str(), "Claimed-device authentication succeeded.\n");
  EXPECT_TRUE(headset.authenticated);
  // The first request is the HELLO sent by `connect`, so the proof is the second one, with
  // sequence number 1, and it must travel sealed.
  ASSERT_EQ(headset.requests.size(), 2u);
  EXPECT_EQ(headset.requests[1].type, 2u);
  EXPECT_EQ(headset.requests[1].seq, 1u);
  EXPECT_TRUE(headset.requests[1].sealed);
}

TEST_F(ClaimedHeadset, FailuresBeforeAnyRequest) {
  // One real handshake supplies the starting point, and the rows alter copies of it. Each failure
  // therefore comes from the checks made before sending, not from the headset.
  HandshakeResult hello = s.connection->connect(headset.id());
  struct Case {
    const char* what;
    HandshakeResult handshake;
    std::string secret;
    std::string failure;
  };
  // Paired below with the undecodable secret `zz`: the lock message must win, which shows that the
  // lock is checked before the secret is decoded.
  HandshakeResult locked = hello;
  locked.device_needs_to_be_unlocked = true;
  HandshakeResult no_challenge = hello;
  no_challenge.authentication_challenge.reset();
  // The last three rows separate the decoding errors. 62 digits decode cleanly to 31 bytes and
  // fail on length, 63 fail as an odd count, and `g` plus 63 digits is an even 64, so the bad
  // character itself is reported.
  const Case cases[] = {
      {"locked, even with a bad secret", locked, "zz",
       "The headset is locked and must be unlocked in-headset before BLE authentication can "
       "continue."},
      {"no challenge", no_challenge, util::hex_encode(kDeviceSecret),
       "Headset requested authentication but did not provide a challenge"},
      {"62 digits", hello, std::string(62, 'a'),
       "Expected a 32-byte device secret, got 31 bytes after hex decoding"},
      {"63 digits", hello, std::string(63, 'a'),
       "Failed to decode device secret as hex / Odd number of digits"},
      {"not a digit", hello, "g" + std::string(63, 'a'),
       "Failed to decode device secret as hex / Invalid character 'g' at position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of([&] {
                authenticate_claimed_device(*s.connection, c.handshake, context_with(c.secret),
                                            out);
              }),
              c.failure);
  }
  // Still only the HELLO after all five rows, so none of the failures sent a request.
  EXPECT_EQ(headset.requests.size(), 1u);
  EXPECT_EQ(out.str(), "");
}

// A locked headset and an undecodable secret are each errors in the test above. Here neither may
// matter, because a handshake that requests no authentication must return before any other check.
TEST_F(ClaimedHeadset, NothingHappensWhenNotAsked) {
  headset.challenge.reset();
  headset.locked = true;
  HandshakeResult hello = s.connection->connect(headset.id());
  authenticate_claimed_device(*s.connection, hello, context_with("not hex"), out);
  EXPECT_EQ(headset.requests.size(), 1u);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ClaimedHeadset, ARefusedProofFailsWithTheHeadsetsCode) {
  HandshakeResult hello = s.connection->connect(headset.id());
  // Changed after the handshake, so connecting succeeds and only the proof is turned down.
  headset.device_secret = std::string(32, '\x01');  // the headset expects another secret
  EXPECT_EQ(failure_of([&] {
              authenticate_claimed_device(*s.connection, hello,
                                          context_with(util::hex_encode(kDeviceSecret)), out);
            }),
            "Claimed-device authentication failed / RPC failed with code 5");
  EXPECT_EQ(out.str(), "");
  // The HELLO and the refused proof took two numbers. Handing the second one out again would reuse
  // a sequence number the headset has already seen.
  EXPECT_EQ(s.connection->next_seq(), 2u) << "the refused request used its number";
}

TEST(CertificatePins, FirstUsePinsThenAChangedCertificateIsRefused) {
  TempDir dir;
  // The `config` folder does not exist yet, so the first connection has to create it along with
  // the file.
  auto pins = dir / "config" / "ble-pins.json";
  SimHeadset first;
  {
    SimSession s({&first});
    connect_pinned(*s.connection, first.id(), pins);
  }
  struct stat st {};
  ASSERT_EQ(::stat(pins.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the owner alone
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is compared as exact text, including the two-space indent and the final line break,
  // with the certificate stored as the hex form of its SHA-256.
  const std::string pinned =
      "{\n  \"C0:FF:EE:00:00:01\": \"" + util::hex_encode(sha256(first.certificate())) + "\"\n}\n";
  EXPECT_EQ(platform::read_file(pins), pinned);

  {  // The same headset again.
    // A new session with the same certificate must pass the check, and the status call shows that
    // the connection is usable afterwards.
    SimSession s({&first});
    connect_pinned(*s.connection, first.id(), pins);
    EXPECT_EQ(s.connection->hmd_status().battery_level, 87u);
  }

  // Another headset answering under the same id, and asking for credentials.
  SimHeadset impostor(first.id());
  // With a challenge set, a client that went on past the certificate check would be asked for its
  // proof. The single recorded request below shows that it stopped first.
  impostor.challenge = "prove it";
  SimSession s({&impostor});
  std::string failure = failure_of([&] { connect_pinned(*s.connection, impostor.id(), pins); });
  EXPECT_EQ(failure,
            "The headset C0:FF:EE:00:00:01 presented a certificate that differs from the one "
            "pinned for it (SHA-256 " +
                util::hex_encode(sha256(impostor.certificate())) + ", pinned " +
                util::hex_encode(sha256(first.certificate())) +
                "); nothing was sent to it. If this headset was reset or replaced, remove the "
                "entry \"C0:FF:EE:00:00:01\" from `" +
                pins.string() + "` to forget it, then connect again.");
  ASSERT_EQ(impostor.requests.size(), 1u);
  EXPECT_EQ(impostor.requests[0].type, 1u);
  EXPECT_EQ(s.link->disconnects, 1);
  EXPECT_EQ(s.connection->state(), SessionState::Disconnected);
  // A mismatch must leave the old pin in place; replacing it would let the second headset in on
  // the next attempt.
  EXPECT_EQ(platform::read_file(pins), pinned);
}

TEST(CertificatePins, NothingPinnedAfterARefusedHandshakeAndBadFilesKept) {
  TempDir dir;
  auto pins = dir / "ble-pins.json";
  SimHeadset headset;
  // The handshake fails its signature check, so the certificate is unproven and must not be
  // pinned; otherwise the real headset would be refused later.
  headset.corrupt_signature = true;
  SimSession s({&headset});
  EXPECT_EQ(failure_of([&] { connect_pinned(*s.connection, headset.id(), pins); }),
            "crypto error: signature verification failed / signature verification failed");
  EXPECT_FALSE(std::filesystem::exists(pins));

  headset.corrupt_signature = false;
  // The rows are a wrong top-level type, a pin that is not a string, a repeated key and text that
  // is not JSON. The repeated key matters because many parsers silently keep the last value.
  for (std::string bad :
       {"[1]", "{\"C0:FF:EE:00:00:01\": 5}", "{\"a\": \"x\", \"a\": \"y\"}", "not json"}) {
    SCOPED_TRACE(bad);
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the next line reads it.
    std::ofstream(pins, std::ios::binary | std::ios::trunc) << bad;
    std::string failure = failure_of([&] { connect_pinned(*s.connection, headset.id(), pins); });
    // `rfind` with position 0 can match only at the start, so this is a prefix test. The rest of
    // the message is left open because the reason differs from row to row.
    EXPECT_EQ(failure.rfind(
                  "The headset certificate pins in `" + pins.string() + "` cannot be read: ", 0),
              0u)
        << failure;
    // An unreadable file is left as found. Starting over with an empty one would drop the existing
    // pins and accept whatever certificate came next.
    EXPECT_EQ(platform::read_file(pins), bad);
    EXPECT_EQ(s.connection->state(), SessionState::Disconnected);
  }
}

// The pins decide which headset is trusted. A pins file that pins another
// headset's certificate (what whoever could write it would put there) lets
// that headset in when the file is the user's own; one others could have
// written, or reached through their link, is refused: the headset is
// disconnected after its HELLO, nothing else is sent, and the file stays.
struct PinsFile {
  const char* what;
  // Puts `text` at `pins` (its folder made) as the row has it.
  std::function<void(const std::filesystem::path& pins, const std::string& text)> make;
  // The refusal; "" when the file is obeyed.
  std::function<std::string(const std::filesystem::path& pins)> refusal;
};

// Each row gets its own folder, headset and session, so nothing carries over. A row with an empty
// refusal must connect and stay connected; any other must fail with exactly that text after the
// HELLO. In both outcomes the file content must be unchanged.
void expect_pins_obeyed_or_refused(const std::vector<PinsFile>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto pins = dir / "config" / "ble-pins.json";
    SimHeadset impostor;
    // The file pins the very certificate this headset presents, so a refusal can come only from
    // who may write the file, never from a mismatch.
    const std::string text =
        "{\n  \"" + impostor.id() + "\": \"" + util::hex_encode(sha256(impostor.certificate())) + "\"\n}\n";
    std::filesystem::create_directories(pins.parent_path());
    // An `ASSERT` inside the callback leaves only the callback. This wrapper stops the whole
    // function too, so a half-prepared file is not tested.
    ASSERT_NO_FATAL_FAILURE(c.make(pins, text));
    SimSession s({&impostor});
    const std::string refusal = c.refusal(pins);
    if (refusal.empty()) {
      EXPECT_NO_THROW(connect_pinned(*s.connection, impostor.id(), pins));
      EXPECT_NE(s.connection->state(), SessionState::Disconnected);
    } else {
      EXPECT_EQ(failure_of([&] { connect_pinned(*s.connection, impostor.id(), pins); }), refusal);
      ASSERT_EQ(impostor.requests.size(), 1u);
      EXPECT_EQ(impostor.requests[0].type, 1u);
      EXPECT_EQ(s.link->disconnects, 1);
      EXPECT_EQ(s.connection->state(), SessionState::Disconnected);
    }
    EXPECT_EQ(platform::read_file(pins), text);
  }
}

TEST(CertificatePins, APinsFileOthersMayWriteIsRefused) {
  // The first row is the control: the same content with mode 0600 is accepted, so the second row's
  // refusal is due to the added write permission.
  expect_pins_obeyed_or_refused({
      {"the user's own",
       [](const std::filesystem::path& pins, const std::string& text) { write_file(pins, text, 0600); },
       [](const std::filesystem::path&) { return std::string(); }},
      {"the user's own, which others may write to",
       [](const std::filesystem::path& pins, const std::string& text) {
         write_file(pins, text, 0600);
         ASSERT_TRUE(make_refused(pins, Refusal::OthersMayWrite));
       },
       [](const std::filesystem::path& pins) { return refusal_text(pins, Refusal::OthersMayWrite); }},
  });
}

// Needs root because giving a file to another user, or creating one as that user, is not open to
// ordinary accounts.
class CertificatePinsAsRoot : public AsRoot<> {};

TEST_F(CertificatePinsAsRoot, AnotherUsersPinsAreRefused) {
  expect_pins_obeyed_or_refused({
      {"another user's, in a folder others may write to",
       [](const std::filesystem::path& pins, const std::string& text) {
         write_file(pins, text, 0600);
         ASSERT_TRUE(make_refused(pins, Refusal::AnotherUsers));
       },
       [](const std::filesystem::path& pins) { return refusal_text(pins, Refusal::AnotherUsers); }},
      {"another user's link to a file of the user's, in a folder anyone may write to",
       [](const std::filesystem::path& pins, const std::string& text) {
         // The link's target lies outside the `config` folder, belongs to the user and has mode
         // 0600. Taken alone it would be accepted, so the refusal must come from the link that
         // leads to it.
         const auto mine = pins.parent_path().parent_path() / "mine.json";
         write_file(mine, text, 0600);
         // Opens the folder so that the other user can create the link in it. `chmod` sets the
         // exact mode, whereas a mode given at creation would be cut by the umask.
         ASSERT_EQ(::chmod(pins.parent_path().c_str(), 0777), 0);
         ASSERT_TRUE(plant_link_as(kOtherUser, mine, pins));
       },
       [](const std::filesystem::path& pins) {
         return planted_link_text(pins, {pins.parent_path(), vorn::test::mode_lets_others(0777)});
       }},
  });
}

// Set-ups of several headsets at once each keep their pin; two certificates
// of one headset at once: the first pins it, the other is refused.
TEST(CertificatePins, SetUpsAtTheSameTimeKeepEveryPin) {
  TempDir dir;
  auto pins = dir / "config" / "ble-pins.json";
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; the
    // other captures outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // An id no other thread uses, so it must always be accepted. It stands outside the `try`,
        // and an exception escaping a thread ends the whole program.
        check_certificate_pin(pins, fmt::format("headset-{}-{}", t, i), fmt::format("cert-{}-{}", t, i));
        try {
          // All threads offer a different certificate for the same id, so whichever arrives first
          // sets the pin and the rest must get a mismatch.
          check_certificate_pin(pins, fmt::format("shared-{}", i), fmt::format("cert-of-{}", t));
        } catch (const CertificatePinError& e) {
          // Other kinds of pin error are caught but not counted, so they show up as a wrong total
          // further down.
          if (e.kind() == CertificatePinError::Kind::Mismatch) ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto saved = nlohmann::json::parse(platform::read_file(pins));
  // 8 threads times 25 ids of their own give 200 entries, plus 25 shared ids pinned once each:
  // 225. An update lost between reading and rewriting the file would lower the count.
  EXPECT_EQ(saved.size(), std::size_t{kThreads * kEach + kEach});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_NO_THROW(check_certificate_pin(pins, fmt::format("headset-{}-{}", t, i),
                                            fmt::format("cert-{}-{}", t, i)));
    }
  }
  // For each of the 25 shared ids one thread wins and seven are refused, so 175 mismatches are
  // expected.
  EXPECT_EQ(refused, (kThreads - 1) * kEach);
  // The pins file must be the only entry left in the folder, with no temporary or lock file beside
  // it.
  EXPECT_EQ(vorn::test::file_tree(pins.parent_path()), std::set<std::string>{"ble-pins.json"});
}

// connect, claimed-device authentication, status, developer mode set and
// read back, disconnect.
TEST(SetupWalkthrough, ClaimedHeadsetFromConnectToDisconnect) {
  TempDir dir;
  SimHeadset headset;
  headset.challenge = "challenge-from-headset";
  SimSession s({&headset});
  std::ostringstream out;

  HandshakeResult hello = connect_pinned(*s.connection, headset.id(), dir / "ble-pins.json");
  authenticate_claimed_device(*s.connection, hello, context_with(util::hex_encode(kDeviceSecret)), out);
  EXPECT_EQ(out.str(), "Claimed-device authentication succeeded.\n");
  EXPECT_EQ(s.connection->hmd_status().developer_mode, false);
  EXPECT_TRUE(s.connection->set_developer_mode(true));
  // Reads the mode back through the general call with no value, so the result comes from the
  // headset rather than from what the setter returned.
  auto mode = decode_dev_mode_response(
      s.connection->call_with_value(RequestType::GetDeveloperMode, std::nullopt));
  EXPECT_EQ(mode.status, 1);
  s.connection->disconnect();
  EXPECT_FALSE(s.link->is_connected());

  std::vector<std::uint32_t> types;
  for (const auto& r : headset.requests) types.push_back(r.type);
  // One request per step, in order: HELLO, proof, status, setting the mode, reading it.
  // Disconnecting adds none.
  EXPECT_EQ(types, (std::vector<std::uint32_t>{1, 2, 8001, 6001, 6002}));
  // Index 4 is the read-back; passing `std::nullopt` must leave the body out altogether rather
  // than send an empty one.
  EXPECT_FALSE(headset.requests[4].had_body);
}

}  // namespace
