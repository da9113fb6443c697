/*
 * Runs the client's side of the setup handshake on libsodium and OpenSSL, then seals and opens
 * messages under the key it gives. begin_hello makes a one-use X25519 key and a nonce and puts the
 * public parts into the request. complete_hello takes that same state with the headset's answer,
 * checks the signature before decoding the signed bytes, and derives the session key.
 * encrypt_message and decrypt_message then need only that key. Handshake failures leave as
 * CryptoError, HandshakeFailure or DecodeError, with the one-use key wiped.
 */
#include "ble/secure_channel.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <memory>

#include "util/built_once.hpp"

namespace vorn::ble {

namespace {

void ensure_sodium() {
  static const util::BuiltOnce<bool> initialized;
  initialized.get([] {
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw Error("the cryptography library could not be initialised");
    return true;
  });
}

}  // namespace

CryptoError CryptoError::decryption_failed() {
  return {Kind::DecryptionFailed, "decryption failed: authentication tag mismatch"};
}
CryptoError CryptoError::invalid_key_length(std::size_t expected, std::size_t actual) {
  return {Kind::InvalidKeyLength,
          fmt::format("invalid key length: expected {}, got {}", expected, actual)};
}
CryptoError CryptoError::invalid_nonce_length(std::size_t actual) {
  return {Kind::InvalidNonceLength,
          fmt::format("invalid nonce length: expected 24, got {}", actual)};
}
CryptoError CryptoError::ciphertext_too_short() {
  return {Kind::CiphertextTooShort, "ciphertext too short (need at least 16 bytes for tag)"};
}
CryptoError CryptoError::certificate_error(const std::string& text) {
  return {Kind::CertificateError, "certificate verification failed: " + text};
}
CryptoError CryptoError::signature_invalid() {
  return {Kind::SignatureInvalid, "signature verification failed"};
}

// A new key is all zeros, not random: it has to be filled by random_bytes or a derivation before
// it is used.
SecretKey::SecretKey() {
  bytes_.fill(0);
}
SecretKey::~SecretKey() {
  wipe();
}
// Moving a std::array copies its bytes, so the source has to be wiped by hand or the secret would
// live on in two places.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  other.wipe();
}
SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this check a self-move would wipe the key it had just assigned.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}
void SecretKey::wipe() {
  // A plain memset on an object about to die may be optimised away; sodium_memzero is not.
  sodium_memzero(bytes_.data(), bytes_.size());
}

void random_bytes(void* out, std::size_t size) {
  ensure_sodium();
  randombytes_buf(out, size);
}

// The init, update and final calls are used because libsodium's one-shot form takes only a 32-byte
// key. The result is the 32 raw tag bytes, not hex text.
std::string hmac_sha256(const unsigned char* key, std::size_t key_size, std::string_view message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  std::string tag(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_init(&state, key, key_size);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(tag.data()));
  // The state is derived from the key, so it is wiped like one.
  sodium_memzero(&state, sizeof state);
  return tag;
}

HelloState begin_hello(const std::optional<std::string>& cached_certificate,
                       std::string_view client_version) {
  ensure_sodium();
  HelloState state;
  // Any 32 random bytes serve as an X25519 secret, since the scalar multiplication clamps them
  // itself.
  random_bytes(state.ephemeral_secret.data(), SecretKey::kSize);
  std::string public_key(crypto_scalarmult_BYTES, '\0');
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(public_key.data()),
                         state.ephemeral_secret.data());
  state.client_nonce.assign(16, '\0');
  random_bytes(state.client_nonce.data(), state.client_nonce.size());

  state.request.client_public_key = std::move(public_key);
  // The nonce is copied, not moved: complete_hello needs the same bytes again to check the
  // signature.
  state.request.client_nonce = state.client_nonce;
  // Only the certificate's hash is sent. The headset may then answer without a certificate, and
  // complete_hello falls back on the cached one, so both calls need the same `cached_certificate`.
  if (cached_certificate) state.request.cached_certificate_sha256 = sha256(*cached_certificate);
  state.request.client_name = "vorn";
  state.request.client_version = std::string(client_version);
  return state;
}

// Uses up `state`: its secret is wiped by derive_session_key or, on an earlier failure, by the
// handler below, so each attempt needs a new begin_hello.
HelloOutcome complete_hello(HelloState& state, const HelloResponse& response,
                            const std::optional<std::string>& cached_certificate) {
  try {
    const std::string* certificate = nullptr;
    // A certificate in the answer wins over the cached one. The pointer borrows from the
    // arguments, and the result takes its own copy further down.
    if (response.server_certificate) {
      certificate = &*response.server_certificate;
    } else if (cached_certificate) {
      certificate = &*cached_certificate;
    } else {
      throw HandshakeFailure("no server certificate (not in response and no cache)");
    }
    // This comes before decoding so that no field is acted on until the signature over the raw
    // bytes has been checked.
    verify_hello_signature(response.signed_data, state.client_nonce, response.signature,
                           *certificate);
    HelloSignedData signed_data = decode_hello_signed_data(response.signed_data);
    // The key agreement reads 32 bytes from a bare pointer, so the length has to be settled before
    // derive_session_key is called.
    if (signed_data.server_public_key.size() != 32) {
      throw HandshakeFailure(fmt::format("invalid server public key length: {}",
                                         signed_data.server_public_key.size()));
    }
    HelloOutcome outcome{{},
                         derive_session_key(state.ephemeral_secret, signed_data.server_public_key)};
    outcome.result.server_certificate = *certificate;
    // Presence is what counts: an empty challenge that was sent still means authentication is
    // requested.
    outcome.result.authentication_requested = signed_data.authentication_challenge.has_value();
    outcome.result.authentication_challenge = std::move(signed_data.authentication_challenge);
    outcome.result.device_needs_to_be_unlocked =
        signed_data.device_needs_to_be_unlocked.value_or(false);
    return outcome;
  } catch (...) {
    state.ephemeral_secret.wipe();
    throw;
  }
}

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The parser's own description of why the DER is not a certificate, from
// the innermost error it queued: input that ends early reads as the standard
// "needs more data" text.
std::string parse_failure_text() {
  // ERR_peek_error gives the oldest queued error, and the loop below empties the queue, so it has
  // to be read first.
  unsigned long first = ERR_peek_error();
  bool short_input = false;
  while (unsigned long err = ERR_get_error()) {
    int reason = ERR_GET_REASON(err);
    if (reason == ASN1_R_TOO_LONG || reason == ASN1_R_HEADER_TOO_LONG ||
        reason == ASN1_R_NOT_ENOUGH_DATA) {
      short_input = true;
    }
  }
  if (short_input) return "Parsing requires more data";
  // OpenSSL may know no text for a code, and the queue may be empty; both end in the generic
  // wording.
  const char* text = first ? ERR_reason_error_string(first) : nullptr;
  return fmt::format("Parsing Error: {}", text ? text : "invalid certificate");
}

}  // namespace

void verify_hello_signature(std::string_view signed_data, std::string_view client_nonce,
                            std::string_view signature, std::string_view certificate) {
  // Errors left on this thread by earlier OpenSSL calls would otherwise turn up in
  // parse_failure_text.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(certificate.data());
  std::unique_ptr<X509, X509Free> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
  if (!cert) throw CryptoError::certificate_error(parse_failure_text());
  // d2i_X509 moves `p` past what it parsed, so anything but the exact end means extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(certificate.data()) + certificate.size()) {
    throw CryptoError::certificate_error("trailing bytes after X.509 certificate");
  }

  EVP_PKEY* key = X509_get0_pubkey(cert.get());  // owned by the certificate
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    ERR_clear_error();
    throw CryptoError::signature_invalid();
  }
  int bits = EVP_PKEY_get_bits(key);
  // Both bounds are accepted: 2048 and 8192 bits pass, 2047 fails.
  if (bits < 2048 || bits > 8192) throw CryptoError::signature_invalid();

  // The headset signs its data followed by the client's nonce, in that order. The nonce ties the
  // signature to this handshake: an answer made for another nonce does not verify.
  std::string message;
  message.reserve(signed_data.size() + client_nonce.size());
  message.append(signed_data);
  message.append(client_nonce);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Each step is compared with 1 because OpenSSL can report an error as a negative value, which
  // would read as true. The chain stops at the first failure, so `pctx` is used only once init has
  // set it.
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  ERR_clear_error();
  if (!ok) throw CryptoError::signature_invalid();
}

SecretKey derive_session_key(SecretKey& ephemeral_secret, std::string_view server_public_key) {
  ensure_sodium();
  SecretKey shared;
  SecretKey session;
  int agreed = crypto_scalarmult(shared.data(), ephemeral_secret.data(),
                                 reinterpret_cast<const unsigned char*>(server_public_key.data()));
  // Wiped before the result is looked at, so that a refused key uses up the secret too.
  ephemeral_secret.wipe();
  // libsodium refuses the all-zero result that a low-order point gives: such
  // a key would let anyone read the channel.
  if (agreed != 0) throw HandshakeFailure("invalid server public key: low-order point");
  static constexpr unsigned char kZeros[16] = {};
  // The raw X25519 output is not uniformly random, so HChaCha20 turns it into the session key. The
  // input block is all zeros, and the null argument selects the standard constant. `shared` is
  // wiped by its destructor.
  crypto_core_hchacha20(session.data(), kZeros, shared.data(), nullptr);
  return session;
}

std::string encrypt_message(const SecretKey& key, std::string_view plaintext) {
  ensure_sodium();
  // The overhead is 24 nonce bytes plus 16 tag bytes, so a 10-byte plaintext gives 50 bytes.
  std::string out(kSealOverhead + plaintext.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Each message needs a new nonce under the same key; 24 bytes are enough to draw it at random
  // without keeping a counter.
  random_bytes(nonce, crypto_secretbox_xchacha20poly1305_NONCEBYTES);
  // The secretbox layout (tag, then ciphertext from keystream byte 32 on)
  // is exactly the headset's: only the nonce goes in front.
  crypto_secretbox_xchacha20poly1305_easy(nonce + crypto_secretbox_xchacha20poly1305_NONCEBYTES,
                                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                                          plaintext.size(), nonce, key.data());
  return out;
}

std::string decrypt_message(const SecretKey& key, std::string_view sealed) {
  ensure_sodium();
  // Keeps the subtraction below from wrapping. Exactly 40 bytes is a valid length and opens to an
  // empty plaintext.
  if (sealed.size() < kSealOverhead) throw CryptoError::ciphertext_too_short();
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kSealOverhead, '\0');
  // The length passed includes the tag but not the nonce: of 50 sealed bytes, 26 go in and 10 come
  // out. The tag is checked before the plaintext is released.
  if (crypto_secretbox_xchacha20poly1305_open_easy(
          reinterpret_cast<unsigned char*>(plain.data()),
          bytes + crypto_secretbox_xchacha20poly1305_NONCEBYTES,
          sealed.size() - crypto_secretbox_xchacha20poly1305_NONCEBYTES, bytes, key.data()) != 0) {
    throw CryptoError::decryption_failed();
  }
  return plain;
}

}  // namespace vorn::ble
