/*
 * Plays the headset's end of the setup protocol in memory. SimTransport::write_chunk joins
 * numbered chunks into a message and hands it to SimHeadset::handle, whose reply is cut into
 * chunks that read_chunk gives out one at a time. A HELLO in the clear is answered with a signed
 * public key and sets the session key; later requests and replies are sealed under that key.
 * Fields of both classes inject failures and odd replies, and several reset themselves after one
 * use. connect has to come before any read or write, and it discards the previous session.
 */
#include "sim_headset.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace vorn::test {

namespace {

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u8(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// Throws instead of returning a status, so a malformed request surfaces from write_chunk as a
// std::runtime_error; fake_bluez catches it there and passes it on as a D-Bus error.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("simulated headset: ") + what);
}

EVP_PKEY* as_key(void* p) {
  return static_cast<EVP_PKEY*>(p);
}

// Builds a self-signed certificate in DER form: the issuer is the subject itself, and the key that
// is certified also signs.
std::string make_certificate(EVP_PKEY* key, const std::string& name) {
  X509* cert = X509_new();
  require(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, u8(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  require(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
  // Called with null, i2d_X509 only reports the size. The second call writes and moves its pointer
  // past the end, which is why it gets a separate p.
  int len = i2d_X509(cert, nullptr);
  std::string der(static_cast<std::size_t>(len), '\0');
  unsigned char* p = u8(der);
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

std::string rsa_sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  require(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1, "sign init");
  // Without a buffer this gives the largest possible size; the real length comes from the second
  // call, hence the resize after it.
  require(EVP_DigestSign(ctx, nullptr, &len, u8(message), message.size()) == 1, "sign size");
  std::string sig(len, '\0');
  require(EVP_DigestSign(ctx, u8(sig), &len, u8(message), message.size()) == 1, "sign");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace

std::string sim_hchacha20(std::string_view key32, std::string_view input16) {
  std::string out(32, '\0');
  // The null last argument selects the standard ChaCha constants.
  crypto_core_hchacha20(u8(out), u8(input16), u8(key32), nullptr);
  return out;
}

std::string sim_chacha20_stream(std::string_view key32, std::string_view nonce12,
                                std::uint32_t counter, std::size_t length) {
  std::string zeros(length, '\0');
  std::string out(length, '\0');
  // XOR with zeros leaves the bare keystream. The counter is in blocks of 64 bytes.
  crypto_stream_chacha20_ietf_xor_ic(u8(out), u8(zeros), length, u8(nonce12), counter, u8(key32));
  return out;
}

std::string sim_poly1305(std::string_view key32, std::string_view message) {
  std::string tag(crypto_onetimeauth_poly1305_BYTES, '\0');
  crypto_onetimeauth_poly1305(u8(tag), u8(message), message.size(), u8(key32));
  return tag;
}

namespace {

// The XChaCha20 keystream of nonce N under `key`: 32 bytes for the one-time
// key, then as many as `length`.
std::string xchacha_keystream(std::string_view key32, std::string_view nonce24,
                              std::size_t length) {
  // The 24-byte nonce is used in two parts: the first 16 bytes derive a subkey, and the last 8,
  // behind four zero bytes, form the 12-byte nonce of the stream.
  std::string subkey = sim_hchacha20(key32, nonce24.substr(0, 16));
  std::string nonce12 = std::string(4, '\0') + std::string(nonce24.substr(16, 8));
  return sim_chacha20_stream(subkey, nonce12, 0, 32 + length);
}

}  // namespace

// The result is nonce (24 bytes), tag (16), then ciphertext, so 5 bytes of plaintext become 45.
// The tag covers the ciphertext only.
std::string sim_seal(std::string_view key32, std::string_view plaintext) {
  std::string nonce(24, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  std::string ks = xchacha_keystream(key32, nonce, plaintext.size());
  std::string cipher(plaintext);
  // The first 32 keystream bytes are the Poly1305 key and must not encrypt anything, so the text
  // starts at offset 32.
  for (std::size_t i = 0; i < cipher.size(); ++i) cipher[i] ^= ks[32 + i];
  return nonce + sim_poly1305(std::string_view(ks).substr(0, 32), cipher) + cipher;
}

std::optional<std::string> sim_open(std::string_view key32, std::string_view sealed) {
  // Nonce and tag alone take 40 bytes; exactly 40 is a sealed empty message and is accepted.
  if (sealed.size() < 40) return std::nullopt;
  std::string_view nonce = sealed.substr(0, 24);
  std::string_view tag = sealed.substr(24, 16);
  std::string plain(sealed.substr(40));
  std::string ks = xchacha_keystream(key32, nonce, plain.size());
  // At this point plain still holds the ciphertext, which is what the tag was made over, so the
  // check has to precede the XOR below. Only the first 32 bytes of ks are read as the key.
  if (crypto_onetimeauth_poly1305_verify(u8(tag), u8(plain), plain.size(), u8(ks)) != 0) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= ks[32 + i];
  return plain;
}

// X25519 followed by HChaCha20 over a zero block. The client reaches the same key from its own
// secret and the headset's public key.
std::string sim_session_key(std::string_view secret32, std::string_view client_public32) {
  std::string shared(32, '\0');
  require(crypto_scalarmult(u8(shared), u8(secret32), u8(client_public32)) == 0,
          "client key is a low-order point");
  return sim_hchacha20(shared, std::string(16, '\0'));
}

SimHeadset::SimHeadset(std::string id, int rsa_bits) : id_(std::move(id)) {
  // sodium_init returns 1 when the library is already set up, so a second headset in the same
  // process passes too.
  require(sodium_init() >= 0, "sodium_init");
  secret_.assign(32, '\0');
  randombytes_buf(secret_.data(), secret_.size());
  public_key_.assign(32, '\0');
  crypto_scalarmult_base(u8(public_key_), u8(secret_));
  rsa_key_ = EVP_RSA_gen(static_cast<unsigned>(rsa_bits));
  require(rsa_key_ != nullptr, "EVP_RSA_gen");
  certificate_ = make_certificate(as_key(rsa_key_), "headset " + id_);
  hmd_status.set_battery_level(87);
  hmd_status.set_charger_connected(false);
}

SimHeadset::~SimHeadset() {
  EVP_PKEY_free(as_key(rsa_key_));
}

// An empty session key is how handle knows that messages travel in the clear, so a new link has to
// begin with a HELLO.
void SimHeadset::link_opened() {
  session_key_.clear();
  authenticated = false;
}

std::string SimHeadset::response_bytes(std::uint32_t seq, std::uint32_t code,
                                       const std::string& body) {
  headset_setup::Response r;
  // reply_seq replaces the request's number in each reply for as long as it is set, whereas
  // omit_code below works for one reply only.
  r.set_seq(static_cast<std::int32_t>(reply_seq.value_or(seq)));
  if (omit_code) {
    omit_code = false;
  } else {
    r.set_code(code);
  }
  if (!body.empty()) r.set_body(body);
  return r.SerializeAsString();
}

std::string SimHeadset::hello_reply(const headset_setup::BleRequest& request) {
  headset_setup::HelloRequest hello;
  require(hello.ParseFromString(request.body()), "HELLO body does not parse");
  last_hello = hello;
  // HELLO is request type 1. A nonzero code set for it returns before a session key exists, so the
  // next message must again be a HELLO in the clear.
  auto code_it = codes.find(1);
  if (code_it != codes.end() && code_it->second != 0) {
    return response_bytes(request.seq(), code_it->second, {});
  }

  headset_setup::HelloSignedData signed_data;
  signed_data.set_server_public_key(server_key_override.value_or(public_key_));
  if (challenge) signed_data.set_authentication_challenge(*challenge);
  if (locked) signed_data.set_device_needs_to_be_unlocked(*locked);
  std::string signed_bytes = signed_data.SerializeAsString();

  headset_setup::HelloResponse reply;
  reply.set_signed_data(signed_bytes);
  // The signature covers the exact bytes sent, followed by the client's nonce, which ties the
  // reply to this handshake.
  std::string signature = rsa_sign(
      as_key(rsa_key_), sign_without_nonce ? signed_bytes : signed_bytes + hello.client_nonce());
  // Flips one bit in the middle and keeps the length, so only verification can notice it: in a
  // 256-byte signature, byte 128 changes.
  if (corrupt_signature) signature[signature.size() / 2] ^= 0x01;
  reply.set_signature(signature);
  if (send_certificate) reply.set_server_certificate(certificate_ + certificate_suffix);

  // With a key of another length no session key is set, and the link stays in the clear.
  if (hello.client_public_key().size() == 32) {
    session_key_ = sim_session_key(secret_, hello.client_public_key());
  }
  authenticated = false;
  return response_bytes(request.seq(), 0, reply.SerializeAsString());
}

std::string SimHeadset::answer(const headset_setup::BleRequest& request, std::uint32_t& code) {
  std::uint32_t type = request.request_type();
  // A nonzero entry in codes ends the request here with an empty body; an entry of zero lets it go
  // on as usual.
  auto code_it = codes.find(type);
  if (code_it != codes.end()) {
    code = code_it->second;
    if (code != 0) return {};
  }
  if (type == 2) {
    headset_setup::AuthResponseRequest auth;
    require(auth.ParseFromString(request.body()), "AUTH_RESPONSE body does not parse");
    unsigned char mac[32];
    unsigned int mac_len = 0;
    const std::string& message = challenge.value_or(std::string());
    // The expected answer is HMAC-SHA256 of the challenge under the device secret. If no challenge
    // is set, the result is code 5 whatever the client sends.
    HMAC(EVP_sha256(), device_secret.data(), static_cast<int>(device_secret.size()), u8(message),
         message.size(), mac, &mac_len);
    authenticated =
        challenge && auth.response() == std::string(reinterpret_cast<char*>(mac), mac_len);
    code = authenticated ? 0 : 5;
    return {};
  }
  // This stands after the type 2 branch, since otherwise the client could never authenticate.
  // Until it does, other types get code 4.
  if (challenge && !authenticated) {
    code = 4;
    return {};
  }
  switch (type) {
    case 1001:
      return wifi_scan.SerializeAsString();
    case 1002:
    case 2302:
      return {};
    case 1003: {
      if (wifi_status.empty()) return {};
      std::string out = wifi_status.front().SerializeAsString();
      // The last status stays in the queue: with A and B queued, successive requests get A, B, B
      // and so on.
      if (wifi_status.size() > 1) wifi_status.pop_front();
      return out;
    }
    case 6001:
    case 6002: {
      // Type 6001 sets the mode and 6002 only asks for it; both share the reply below.
      if (type == 6001) {
        headset_setup::ValueRequest value;
        require(value.ParseFromString(request.body()), "ValueRequest does not parse");
        developer_mode = value.value() == 1;
      }
      headset_setup::DevModeResponse reply;
      // A negative override leaves the status field out of the reply altogether.
      if (!dev_mode_status_override) {
        reply.set_status(developer_mode ? 1 : 0);
      } else if (*dev_mode_status_override >= 0) {
        reply.set_status(*dev_mode_status_override);
      }
      return reply.SerializeAsString();
    }
    case 8001: {
      // Works on a copy, so hmd_status keeps what the test put there while the developer mode
      // comes from the current state.
      headset_setup::HmdStatusResponse status = hmd_status;
      status.set_developer_mode(developer_mode);
      return status.SerializeAsString();
    }
    default:
      code = 2;
      return {};
  }
}

std::string SimHeadset::handle(std::string_view message) {
  headset_setup::BleRequest request;
  std::string plain;
  bool sealed = !session_key_.empty();
  if (sealed) {
    auto opened = sim_open(session_key_, message);
    // A HELLO in the clear starts the handshake over, as on a headset whose
    // client went away in the middle of a session and a new one came.
    headset_setup::BleRequest hello;
    // Tried only after opening has failed, so a properly sealed message is never taken for a new
    // handshake.
    if (!opened && hello.ParseFromString(std::string(message)) && hello.request_type() == 1) {
      sealed = false;
      session_key_.clear();
    } else {
      require(opened.has_value(), "a request that does not open under the session key");
    }
    plain = opened ? std::move(*opened) : std::string(message);
  } else {
    plain = std::string(message);
  }
  require(request.ParseFromString(plain), "a request envelope that does not parse");
  // Recorded before it is answered, so requests that end in an error code are listed too.
  requests.push_back(
      {request.request_type(), request.seq(), request.has_body(), request.body(), sealed});
  if (!sealed) {
    require(request.request_type() == 1, "a request in the clear that is not a HELLO");
    return hello_reply(request);
  }

  std::string reply;
  auto raw = raw_replies.find(request.request_type());
  // A raw reply is used once and bypasses answer, so the request changes no state; it is still
  // sealed like any other.
  if (raw != raw_replies.end()) {
    reply = raw->second;
    raw_replies.erase(raw);
  } else {
    std::uint32_t code = 0;
    std::string body = answer(request, code);
    reply = response_bytes(request.seq(), code, body);
  }
  if (seal_next_reply_with_wrong_key) {
    seal_next_reply_with_wrong_key = false;
    // The client's tag check fails on this reply, while the headset's own session key stays as it
    // was.
    return sim_seal(std::string(32, '\x01'), reply);
  }
  return sim_seal(session_key_, reply);
}

// ---------------------------------------------------------------------------

std::vector<ble::DiscoveredHeadset> SimTransport::scan(std::chrono::milliseconds) {
  // Unlike the queued errors of the other calls, this one is not removed and is thrown on each
  // scan.
  if (scan_error) throw *scan_error;
  return scan_results;
}

void SimTransport::connect(const std::string& device_id) {
  // Counted before anything can fail, so refused attempts are included.
  ++connects;
  if (!connect_errors.empty()) {
    auto e = connect_errors.front();
    connect_errors.pop_front();
    throw e;
  }
  auto it = std::find_if(headsets_.begin(), headsets_.end(),
                         [&](SimHeadset* h) { return h->id() == device_id; });
  if (it == headsets_.end()) {
    throw ble::BleError::connection_failed(
        fmt::format("device {} was not found in BLE scan results", device_id));
  }
  connected_ = *it;
  connected_->link_opened();
  // Half-sent messages and unread or held replies belong to the old link and would mix with the
  // new session. The messages count is left alone, so hold_reply_to counts across links.
  incoming_.clear();
  incoming_index_ = 0;
  outgoing_.clear();
  held_.clear();
}

void SimTransport::disconnect() {
  ++disconnects;
  // When a queued error is thrown, connected_ stays set and the link remains usable.
  if (!disconnect_errors.empty()) {
    auto e = disconnect_errors.front();
    disconnect_errors.pop_front();
    throw e;
  }
  connected_ = nullptr;
}

std::uint16_t SimTransport::mtu() const {
  return connected_ ? payload_size : ble::kDisconnectedPayloadSize;
}

void SimTransport::write_chunk(const std::string& chunk) {
  if (!connected_) throw ble::BleError::disconnected();
  if (!write_errors.empty()) {
    auto e = write_errors.front();
    write_errors.pop_front();
    throw e;
  }
  // Kept before the checks below, so chunks they refuse are listed as well; one that meets a
  // queued error is not.
  written.push_back(chunk);
  std::size_t limit = std::max<std::size_t>(payload_size, 23);
  if (chunk.size() < 2 || chunk.size() > limit) {
    throw ble::BleError::write_failed(
        fmt::format("simulated headset: a chunk of {} bytes on a link of {}", chunk.size(), limit));
  }
  // The header is two bytes, high byte first: the top bit marks the last chunk and the other 15
  // hold the index. 80 02 is therefore chunk 2 and ends the message.
  unsigned header =
      (static_cast<unsigned char>(chunk[0]) << 8) | static_cast<unsigned char>(chunk[1]);
  if ((header & 0x7FFF) != incoming_index_) {
    throw ble::BleError::write_failed("simulated headset: chunk out of order");
  }
  incoming_.append(chunk, 2);
  ++incoming_index_;
  if (!(header & 0x8000)) return;

  std::string reply = connected_->handle(incoming_);
  ++messages;
  incoming_.clear();
  incoming_index_ = 0;
  // A reply held back goes out now, ahead of this one.
  for (auto& chunk : held_) outgoing_.push_back(std::move(chunk));
  held_.clear();
  // The headset has already handled the request, so its effects remain; only the reply is lost.
  if (drop_next_reply) {
    drop_next_reply = false;
    return;
  }

  std::deque<std::string> chunks;
  // A lone 0xFF is also what read_chunk returns when nothing is waiting.
  for (int i = 0; i < fillers_before_reply; ++i) chunks.push_back("\xFF");
  if (reset_inside_next_reply) {
    reset_inside_next_reply = false;
    // The explicit length of 9 keeps the two zero header bytes, at which the literal would
    // otherwise end. This looks like chunk 0 of a reply that breaks off; the real reply then
    // starts again at index 0.
    chunks.push_back(std::string("\x00\x00partial", 9));
    chunks.push_back("----");
  }
  std::size_t piece = limit - 2;
  // Rounds up, with at least one chunk so that an empty reply still sends a header. With a limit
  // of 180, a piece is 178 bytes and a 400-byte reply becomes 178, 178 and 44, under headers 00
  // 00, 00 01 and 80 02.
  std::size_t count = std::max<std::size_t>(1, (reply.size() + piece - 1) / piece);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned h = static_cast<unsigned>(i) | (i + 1 == count ? 0x8000u : 0u);
    std::string out{static_cast<char>(h >> 8), static_cast<char>(h & 0xFF)};
    if (i * piece < reply.size()) out += reply.substr(i * piece, piece);
    chunks.push_back(std::move(out));
  }
  // messages already includes this request. A held reply stays out of read_chunk's reach until the
  // next complete message releases it or connect discards it.
  std::deque<std::string>& into = messages == hold_reply_to ? held_ : outgoing_;
  for (auto& chunk : chunks) into.push_back(std::move(chunk));
}

std::string SimTransport::read_chunk() {
  if (!connected_) throw ble::BleError::disconnected();
  if (!read_errors.empty()) {
    auto e = read_errors.front();
    read_errors.pop_front();
    throw e;
  }
  if (outgoing_.empty()) return "\xFF";  // nothing to say yet
  std::string chunk = std::move(outgoing_.front());
  outgoing_.pop_front();
  return chunk;
}

}  // namespace vorn::test
