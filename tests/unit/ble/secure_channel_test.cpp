/*
 * Checks the Bluetooth secure channel against published vectors and against a second
 * implementation, the sim_ functions of the simulated headset. The vector test pins the primitives
 * that the later tests use to judge sealed messages. Sealing then runs in both directions between
 * the two sides, and altered, truncated or wrongly keyed messages must raise CryptoError. The last
 * test looks at the hello request. Raw keys are handled as byte strings, which key_of and bytes_of
 * turn into SecretKey and back.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "ble/secure_channel.hpp"
#include "sim_headset.hpp"
#include "util/hex.hpp"

using namespace vorn;
using namespace vorn::ble;
using namespace vorn::test;

namespace {

using vorn::util::hex_decode;
using vorn::util::hex_encode;

// Builds the 00 01 02 ... pattern that the vectors use as a key; a count of 32 ends at 1f.
std::string counting_bytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// The copy has no length check, so bytes must hold no more than SecretKey::kSize; a shorter input
// leaves the rest of key as it was constructed.
SecretKey key_of(std::string_view bytes) {
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.data());
  return key;
}

// The length is passed explicitly because a key may contain zero bytes, which would end a C string
// early.
std::string bytes_of(const SecretKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), SecretKey::kSize);
}

// Both sides' primitives against the published vectors.
TEST(SecureChannelVectors, PublicVectorsPass) {
  // RFC 8439 2.3.2: the ChaCha20 block, counter 1.
  EXPECT_EQ(hex_encode(sim_chacha20_stream(counting_bytes(32), hex_decode("000000090000004a00000000"), 1, 64)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  // RFC 8439 2.5.2: Poly1305.
  EXPECT_EQ(
      hex_encode(sim_poly1305(hex_decode("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                       "Cryptographic Forum Research Group")),
      "a8061dc1305136c6c22b8baf0c0127a9");
  // The XChaCha draft's HChaCha20 vector.
  EXPECT_EQ(hex_encode(sim_hchacha20(counting_bytes(32), hex_decode("000000090000004a0000000031415927"))),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  // RFC 7748 6.1: the session key is HChaCha20 of the published shared secret.
  SecretKey alice =
      key_of(hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  std::string bob_public =
      hex_decode("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Two steps are covered at once: the X25519 agreement and the hash over its result. The expected
  // value starts from the published shared secret, so an error in either step shows up here.
  SecretKey session = derive_session_key(alice, bob_public);
  EXPECT_EQ(
      hex_encode(bytes_of(session)),
      hex_encode(sim_hchacha20(hex_decode("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"),
                        std::string(16, '\0'))));
  EXPECT_EQ(bytes_of(alice), std::string(32, '\0')) << "the ephemeral secret is wiped";

  // RFC 4231 cases 1, 2 and 6.
  struct Hmac {
    // The key and data are raw bytes, while tag is lowercase hex to match hex_encode.
    std::string key, data, tag;
  };
  // HMAC-SHA256 hashes a key longer than its 64-byte block before use; the 131-byte key takes that
  // path and the 20-byte and 4-byte keys do not.
  const Hmac cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(reinterpret_cast<const unsigned char*>(c.key.data()), c.key.size(),
                              c.data)),
              c.tag);
  }
}

TEST(SecureChannel, LowOrderServerKeyFailsTheAgreement) {
  SecretKey secret = key_of(std::string(32, '\x42'));
  try {
    // With a low-order public key the X25519 result does not depend on the private key, so the
    // call has to throw instead of returning a session key.
    derive_session_key(secret, std::string(32, '\0'));
    FAIL() << "agreed";
  } catch (const HandshakeFailure& e) {
    EXPECT_STREQ(e.what(), "invalid server public key: low-order point");
  }
  // The secret is wiped on the failing path too, not only after a successful agreement.
  EXPECT_EQ(bytes_of(secret), std::string(32, '\0'));
}

TEST(SecureChannel, SealedMessagesOpenOnTheOtherRoute) {
  std::string raw_key(32, '\0');
  randombytes_buf(raw_key.data(), raw_key.size());
  SecretKey key = key_of(raw_key);

  std::string a = encrypt_message(key, "abc");
  std::string b = encrypt_message(key, "abc");
  // 24 bytes of nonce, 16 of tag and 3 of ciphertext make 43.
  ASSERT_EQ(a.size(), 43u);
  // A fresh nonce for each call is what makes two seals of the same text differ; reusing one under
  // the same key would reuse the keystream.
  EXPECT_NE(a.substr(0, 24), b.substr(0, 24));
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt_message(key, a), "abc");
  EXPECT_EQ(decrypt_message(key, b), "abc");
  EXPECT_EQ(sim_open(raw_key, a), "abc");

  // The plaintext is XOR-ed with keystream bytes 32 on, not 0 or 64.
  std::string subkey = sim_hchacha20(raw_key, a.substr(0, 16));
  // XChaCha20 splits the 24-byte nonce: the first 16 bytes went into the subkey, and the last 8
  // follow four zero bytes to form the 12-byte ChaCha20 nonce. The 96 bytes from counter 0 reach
  // past offset 32, where the message begins.
  std::string ks = sim_chacha20_stream(subkey, std::string(4, '\0') + a.substr(16, 8), 0, 96);
  std::string out;
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>(a[40 + i] ^ ks[32 + i]));
  EXPECT_EQ(out, "abc");

  // The headset's sealing opens here, a long message across keystream blocks too.
  std::string long_text(1000, 'L');
  // 1000 bytes starting at keystream offset 32 end at 1032, which takes 17 blocks of 64 bytes.
  EXPECT_EQ(decrypt_message(key, sim_seal(raw_key, long_text)), long_text);
  EXPECT_EQ(decrypt_message(key, sim_seal(raw_key, "")), "");
  EXPECT_EQ(sim_open(raw_key, encrypt_message(key, long_text)), long_text);
}

TEST(SecureChannel, AnyChangeOrWrongKeyFailsOpening) {
  std::string raw_key(32, '\x07');
  SecretKey key = key_of(raw_key);
  std::string sealed = encrypt_message(key, "developer mode on");
  // The 17-byte text seals to 57 bytes, so the loops try 456 single-bit changes across the nonce,
  // tag and ciphertext.
  for (std::size_t byte = 0; byte < sealed.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = sealed;
      flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
      try {
        decrypt_message(key, flipped);
        ADD_FAILURE() << "opened with byte " << byte << " bit " << bit << " flipped";
      } catch (const CryptoError& e) {
        ASSERT_EQ(e.kind(), CryptoError::Kind::DecryptionFailed);
      }
    }
  }
  SecretKey other = key_of(std::string(32, '\x08'));
  try {
    decrypt_message(other, sealed);
    FAIL() << "opened";
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "decryption failed: authentication tag mismatch");
  }

  EXPECT_EQ(decrypt_message(key, encrypt_message(key, "")), "");
  // An empty message already seals to 40 bytes, nonce plus tag, so 39 is the longest input that
  // must be refused for its length.
  for (std::size_t n : {0u, 16u, 39u}) {
    try {
      decrypt_message(key, std::string(n, '\0'));
      ADD_FAILURE() << n;
    } catch (const CryptoError& e) {
      EXPECT_STREQ(e.what(), "ciphertext too short (need at least 16 bytes for tag)");
    }
  }
}

TEST(SecureChannel, HelloCarriesKeyNonceAndCertificateDigest) {
  HelloState plain = begin_hello(std::nullopt, "1.2.1.2.140");
  EXPECT_EQ(plain.request.client_public_key.size(), 32u);
  EXPECT_EQ(plain.request.client_nonce, plain.client_nonce);
  EXPECT_EQ(plain.client_nonce.size(), 16u);
  EXPECT_FALSE(plain.request.cached_certificate_sha256);
  EXPECT_EQ(plain.request.client_name, "vorn");
  EXPECT_EQ(plain.request.client_version, "1.2.1.2.140");

  HelloState cached = begin_hello(std::string("certificate"), "v");
  // The request carries the digest as raw bytes, hence the hex encoding before the comparison.
  EXPECT_EQ(hex_encode(*cached.request.cached_certificate_sha256),
            "03d66dd08835c1ca3f128cceacd1f31ac94163096b20f445ae84285bc0832d72");
  // Each hello gets its own nonce and key pair, so the two requests share neither.
  EXPECT_NE(cached.client_nonce, plain.client_nonce);
  EXPECT_NE(cached.request.client_public_key, plain.request.client_public_key);
}

}  // namespace
