/*
 * Makes, stores and loads the RSA key that answers ADB authentication, signs tokens with it and
 * encodes its public half for devices. Loading or creating settles on one private key file even
 * when several processes start at once, and writes the public file only after winning that race.
 * OpenSSL objects are held by owning pointers, so a throw at any later step releases them. OpenSSL
 * and file system failures both reach callers as WireError.
 */
#include "adb/wire/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "adb/wire/error.hpp"
#include "platform/atomic_file.hpp"
#include "platform/crypto_runtime.hpp"
#include "platform/folder.hpp"
#include "platform/folders.hpp"
#include "platform/owner.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "platform/fs.hpp"
#include "adb/wire/stream.hpp"
#include "util/base64.hpp"

namespace vorn::adb::wire {

namespace {

constexpr int kKeyBits = 2048;
// 2048 / 32 = 64 words, or 256 bytes, for each big number in the public key encoding.
constexpr std::size_t kModulusWords = kKeyBits / 32;
constexpr std::size_t kBlobSize = 4 + 4 + kModulusWords * 4 * 2 + 4;

// Reports the oldest entry in OpenSSL's error queue, then empties the queue so that a later
// failure is not blamed on a stale one. Call it straight after the failing call. With nothing
// queued, the message comes from the crypto loading code instead.
[[noreturn]] void key_error(const std::string& what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "";
  if (code) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw WireError(WireErrorKind::Auth, code ? fmt::format("{}: {}", what, reason)
                                            : platform::with_crypto_load_failure(what));
}

// The free function is part of the type, so the deleter holds no state. unique_ptr does not call
// it for a null pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// With out null, OpenSSL allocates the number, and the returned pointer takes ownership of it.
Bn bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* out = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &out)) key_error("failed to read the RSA key");
  return Bn(out);
}

// Little-endian 32-bit words of a number, `words` of them.
void put_words(std::string& out, const BIGNUM* n) {
  unsigned char bytes[kModulusWords * 4];
  // Pads with zeros to the full 256 bytes, so a number with leading zero bytes still fills its
  // fixed place. Little-endian bytes are also little-endian words in the right order.
  if (BN_bn2lebinpad(n, bytes, sizeof bytes) < 0) key_error("RSA number too large");
  out.append(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// An empty USER counts as unset and falls back to the account database. The result is only the
// label after the public key.
std::string user_at_host() {
  std::string user;
  if (const char* u = std::getenv("USER"); u && *u)
    user = u;
  else if (auto account = platform::user_account(::getuid()))
    user = account->name;
  else
    user = "unknown";
  // The rest of the array is zero, and one byte is held back from gethostname, so a cut-off name
  // is still terminated.
  char host[256] = "unknown";
  ::gethostname(host, sizeof host - 1);
  return user + "@" + host;
}

// Writes a file that must never be seen half-written or readable by others:
// created 0600 beside the target, then moved into place. With `replace` false
// an existing target is kept and false is returned: another process made it
// first.
bool write_private_file(const std::filesystem::path& path, std::string_view content, bool replace) {
  // File system errors are rethrown as WireError, the type this code's callers handle.
  try {
    platform::AtomicFile file(path, 0600);
    file.write(content);
    if (!replace) return file.commit_if_absent();
    file.commit();
    return true;
  } catch (const platform::FsError& e) {
    throw WireError(WireErrorKind::Io, e.what());
  }
}

}  // namespace

// Keeps the OpenSSL types out of the header.
struct AdbKey::Impl {
  Pkey key;
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from key holds no Impl and may only be assigned to or destroyed.
AdbKey::AdbKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdbKey::AdbKey(AdbKey&&) noexcept = default;
AdbKey& AdbKey::operator=(AdbKey&&) noexcept = default;
AdbKey::~AdbKey() = default;

std::filesystem::path AdbKey::default_path() {
  auto home = platform::home_dir();
  if (!home) throw WireError(WireErrorKind::Auth, "cannot find the home folder for the ADB key");
  return *home / ".android" / "adbkey";
}

// The key exists only in memory until load_or_create writes it. The calls depend on their order:
// the size can be set only after keygen has been initialised, and the chain stops at the first
// failure.
AdbKey AdbKey::generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    key_error("failed to generate an RSA key");
  }
  return AdbKey(std::make_unique<Impl>(Impl{Pkey(key)}));
}

AdbKey AdbKey::load(const std::filesystem::path& path) {
  std::string pem;
  try {
    // The key vorn proves itself with to headsets: one that another user
    // could have written, and so knows, would let them into every headset
    // that accepts it. Also when another run seemed to make it first.
    struct stat st {};
    auto read = platform::read_obeyed_file(path, platform::kSmallFileLimit, &st);
    // A missing file is raised as an FsError so that it leaves through the catch below as an Auth
    // error, like other read failures.
    if (!read) {
      throw platform::fs_error(fmt::format("failed to open file {}", platform::quoted_path(path)), ENOENT);
    }
    pem = std::move(*read);
    // adb reads the same key whatever its mode, so one that others may read
    // is used all the same, with a word on the fix.
    const bool group_reads = (st.st_mode & S_IRGRP) != 0 && !platform::group_is_users_alone(st.st_gid);
    if ((st.st_mode & S_IROTH) != 0 || group_reads) {
      log::warn("adb", "the ADB key {} may be read by other users (mode {:04o}), who could then "
                "connect to every headset that accepts it; make it yours alone with `chmod 600 {}`",
                platform::quoted_path(path), st.st_mode & 07777, util::shell_word(path.string()));
    }
  } catch (const platform::FsError& e) {
    throw WireError(WireErrorKind::Auth, e.what());
  }
  // The BIO reads from pem in place without copying, so pem must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) key_error(fmt::format("failed to read the ADB key `{}`", path.string()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) key_error(fmt::format("failed to read the ADB key `{}`", path.string()));
  // Owned before the checks, so that a refused key is freed by the throw.
  Pkey owned(key);
  // The public encoding has fixed room for 2048 bits: a 3072-bit modulus would need 384 bytes
  // where put_words has 256.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kKeyBits) {
    throw WireError(WireErrorKind::Auth, fmt::format("the ADB key `{}` is not a {}-bit RSA key",
                                                     path.string(), kKeyBits));
  }
  return AdbKey(std::make_unique<Impl>(Impl{std::move(owned)}));
}

// The existence test is just a shortcut; the race is settled when the private key is committed if
// absent. A process that loses drops its new key and loads the winner's, so both end up with the
// same one. An existing private key is returned without touching or making the .pub file.
AdbKey AdbKey::load_or_create(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return load(path);
  auto dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    try {
      platform::create_directories(dir, 0700);
    } catch (const platform::FsError& e) {
      throw WireError(WireErrorKind::Io, e.what());
    }
  }
  auto key = generate();
  if (!write_private_file(path, key.private_key_pem(), false)) return load(path);
  auto pub = path;
  pub += ".pub";
  // Replaces any .pub left from before, which would belong to another key. If this write fails,
  // the private key stays and the next call loads it.
  write_private_file(pub, key.public_key_text() + "\n", true);
  return key;
}

// No cipher and no passphrase are given, so the PEM text is unencrypted and depends on the file
// mode for its secrecy.
std::string AdbKey::private_key_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), impl_->key.get(), nullptr, nullptr, 0, nullptr,
                                nullptr)) {
    key_error("failed to encode the ADB key");
  }
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the bytes are copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// EVP_PKEY_sign does not hash: the token goes in as the digest itself, and naming SHA-1 only
// selects the prefix inside the padding. The first call, with no output buffer, asks for the size;
// the second signs.
std::string AdbKey::sign(std::string_view token) const {
  PkeyCtx ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(token.data()),
                    token.size()) <= 0) {
    key_error("failed to sign the authentication token");
  }
  std::string signature(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                    reinterpret_cast<const unsigned char*>(token.data()), token.size()) <= 0) {
    key_error("failed to sign the authentication token");
  }
  // The first call gives an upper bound and the second the real length.
  signature.resize(len);
  return signature;
}

// Lays out the word count, n0inv, the modulus, rr and the exponent in that order: 4 + 4 + 256 +
// 256 + 4 = 524 bytes.
std::string AdbKey::public_key_blob() const {
  auto n = bn_param(impl_->key.get(), OSSL_PKEY_PARAM_RSA_N);
  auto e = bn_param(impl_->key.get(), OSSL_PKEY_PARAM_RSA_E);
  BnCtx ctx(BN_CTX_new());
  // n0inv = -1 / n mod 2^32, and rr = (2^2048)^2 mod n: what a device needs
  // for Montgomery arithmetic without big-number division.
  Bn r32(BN_new()), n0(BN_new()), inv(BN_new()), rr(BN_new());
  // New numbers start at 0, so setting bit 32 makes exactly 2^32.
  BN_set_bit(r32.get(), 32);
  BN_nnmod(n0.get(), n.get(), r32.get(), ctx.get());
  // An inverse modulo 2^32 exists only for an odd number, so an even modulus ends here as an
  // error.
  if (!BN_mod_inverse(inv.get(), n0.get(), r32.get(), ctx.get())) key_error("invalid RSA modulus");
  // Subtracting from 2^32 negates the inverse. If the low word were 3, its inverse 0xAAAAAAAB
  // would become 0x55555555, and 3 * 0x55555555 = 0xFFFFFFFF, which is -1.
  BN_sub(inv.get(), r32.get(), inv.get());
  auto n0inv = static_cast<std::uint32_t>(BN_get_word(inv.get()));
  // Bit 4096 is (2^2048)^2, reduced by the modulus on the next line.
  BN_set_bit(rr.get(), kKeyBits * 2);
  BN_mod(rr.get(), rr.get(), n.get(), ctx.get());

  std::string blob(8, '\0');
  store_u32le(blob.data(), kModulusWords);
  store_u32le(blob.data() + 4, n0inv);
  put_words(blob, n.get());
  put_words(blob, rr.get());
  blob.resize(blob.size() + 4);
  store_u32le(blob.data() + blob.size() - 4, static_cast<std::uint32_t>(BN_get_word(e.get())));
  return blob;
}

// One line without a newline; load_or_create adds that when it writes the file.
std::string AdbKey::public_key_text() const {
  return util::base64_encode(public_key_blob()) + " " + user_at_host();
}

}  // namespace vorn::adb::wire
