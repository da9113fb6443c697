// The libcrypto functions the program calls, defined here instead of linked:
// each resolves the library's own function once, on first use, and forwards.
// The reasoning of src/api/curl_runtime.cpp holds here too: nothing in the
// program links libcrypto, so every call compiled against the OpenSSL headers
// binds to these definitions; the library is opened RTLD_LOCAL and its
// functions are looked up through its own handle, so these definitions never
// stand in for the library's own, even when libcurl has loaded it already
// (the loader then hands back that same library).
#include "platform/crypto_runtime.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/shared_library.hpp"

namespace vorn::platform {

namespace {

// The name carries the major version because the slots below take their types from the OpenSSL 3
// headers: a library of another major version could differ in its functions or their signatures.
// The unversioned name usually comes only with development packages.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// Every function defined below but the two error texts at the end.
#define VORN_CRYPTO_FUNCTIONS(X)      \
  X(EVP_MD_CTX_new)                   \
  X(EVP_MD_CTX_free)                  \
  X(EVP_DigestInit_ex)                \
  X(EVP_DigestUpdate)                 \
  X(EVP_DigestFinal_ex)               \
  X(EVP_Digest)                       \
  X(EVP_DigestVerifyInit)             \
  X(EVP_DigestVerify)                 \
  X(EVP_md5)                          \
  X(EVP_sha1)                         \
  X(EVP_sha256)                       \
  X(EVP_PKEY_CTX_new)                 \
  X(EVP_PKEY_CTX_new_from_name)       \
  X(EVP_PKEY_CTX_free)                \
  X(EVP_PKEY_CTX_set_rsa_keygen_bits) \
  X(EVP_PKEY_CTX_set_rsa_padding)     \
  X(EVP_PKEY_CTX_set_signature_md)    \
  X(EVP_PKEY_keygen_init)             \
  X(EVP_PKEY_generate)                \
  X(EVP_PKEY_sign_init)               \
  X(EVP_PKEY_sign)                    \
  X(EVP_PKEY_free)                    \
  X(EVP_PKEY_get_base_id)             \
  X(EVP_PKEY_get_bits)                \
  X(EVP_PKEY_get_bn_param)            \
  X(PEM_read_bio_PrivateKey)          \
  X(PEM_write_bio_PrivateKey)         \
  X(BIO_s_mem)                        \
  X(BIO_new)                          \
  X(BIO_new_mem_buf)                  \
  X(BIO_ctrl)                         \
  X(BIO_free_all)                     \
  X(BN_new)                           \
  X(BN_free)                          \
  X(BN_CTX_new)                       \
  X(BN_CTX_free)                      \
  X(BN_bn2lebinpad)                   \
  X(BN_div)                           \
  X(BN_get_word)                      \
  X(BN_mod_inverse)                   \
  X(BN_nnmod)                         \
  X(BN_set_bit)                       \
  X(BN_sub)                           \
  X(X509_free)                        \
  X(X509_get0_pubkey)                 \
  X(d2i_X509)                         \
  X(ERR_get_error)                    \
  X(ERR_peek_error)                   \
  X(ERR_clear_error)

// One function pointer for each forwarded function, typed from the OpenSSL headers by decltype, so
// a forwarder whose arguments do not fit the header's signature fails to compile. A function
// missing from the list has no slot, and its forwarder does not compile either.
struct CryptoApi {
// The leading :: makes the lookup start at the global scope. Without it the name would mean the
// header's function and then the member being declared, which the language does not allow within
// one class.
#define VORN_CRYPTO_SLOT(name) decltype(&::name) name;
  VORN_CRYPTO_FUNCTIONS(VORN_CRYPTO_SLOT)
#undef VORN_CRYPTO_SLOT
  decltype(&::ERR_error_string_n) ERR_error_string_n;
  // These two slots are outside the list, so they have to be declared here and bound by hand in
  // load(); a change to one place needs the other.
  decltype(&::ERR_reason_error_string) ERR_reason_error_string;
};

using Loaded = LoadedApi<CryptoApi>;

// Fills the table by expanding the same list that declared the slots, so the two cannot drift
// apart. It is called only from loaded(), which keeps the result.
Loaded load() {
  return load_api<CryptoApi>(kCryptoLibrary, [](SharedLibrary& lib, CryptoApi& a) {
// #name takes the spelling in the list as it stands, while a.name is macro-expanded first. So the
// list needs the names the library exports: OpenSSL 3 has EVP_PKEY_base_id only as a macro for
// EVP_PKEY_get_base_id, and listing the old name would look up a symbol that does not exist.
#define VORN_CRYPTO_BIND(name) lib.bind(#name, a.name);
    VORN_CRYPTO_FUNCTIONS(VORN_CRYPTO_BIND)
#undef VORN_CRYPTO_BIND
    lib.bind("ERR_error_string_n", a.ERR_error_string_n);
    lib.bind("ERR_reason_error_string", a.ERR_reason_error_string);
  });
}

// The static is initialised by the first caller, and other threads arriving meanwhile wait for it.
// A failed load is kept like a successful one: a library installed later is not seen until the
// program starts again.
const Loaded& loaded() {
  static const Loaded instance = load();
  return instance;
}

// The loaded library's functions, or null when it cannot be loaded.
const CryptoApi* crypto() {
  return loaded().functions();
}

}  // namespace

// Asking for the failure triggers the load if nothing has yet, so the answer does not depend on an
// earlier libcrypto call. The reference is into the static of loaded() and stays valid while the
// program runs.
const std::string& crypto_load_failure() {
  return loaded().failure;
}

std::string with_crypto_load_failure(const std::string& what) {
  return with_load_failure(what, crypto_load_failure());
}

}  // namespace vorn::platform

using vorn::platform::crypto;

// Without the library, what makes an object or computes fails the way
// libcrypto reports failure, and the error queue is empty; everything else
// can only have been given an object from it, and releasing nothing does
// nothing.
//
// Hidden, so that they stay this program's own even where it also links
// libcrypto (the tests' peers do): exported, they would take the place of
// libcrypto's functions for every library that calls them, libssl and
// libcrypto itself included, and a call made while the library is being
// looked up would wait on that lookup.
#pragma GCC visibility push(hidden)
extern "C" {

// The call goes through the table's pointer member, not back to this function of the same name, so
// it does not recurse. The forwarders below follow the same pattern and differ in what they return
// without the library.
EVP_MD_CTX* EVP_MD_CTX_new(void) {
  const auto* lib = crypto();
  return lib ? lib->EVP_MD_CTX_new() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  if (const auto* lib = crypto()) lib->EVP_MD_CTX_free(ctx);
}

// Success is 1 for the digest calls, so 0 reads as failure to a caller that tests for 1 and to one
// that tests for nonzero.
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  const auto* lib = crypto();
  return lib ? lib->EVP_DigestInit_ex(ctx, type, impl) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  const auto* lib = crypto();
  return lib ? lib->EVP_DigestUpdate(ctx, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  const auto* lib = crypto();
  return lib ? lib->EVP_DigestFinal_ex(ctx, md, size) : 0;
}

// The one-shot digest needs no context from the caller, so unlike the update and final calls it
// can be reached first. On 0 neither `md` nor `size` has been written here, so the result must be
// checked before either is read.
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  const auto* lib = crypto();
  return lib ? lib->EVP_Digest(data, count, md, size, type, impl) : 0;
}

int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                         EVP_PKEY* pkey) {
  const auto* lib = crypto();
  return lib ? lib->EVP_DigestVerifyInit(ctx, pctx, type, e, pkey) : 0;
}

// Only 1 means that the signature matches. Without the library the 0 returned is the same as for a
// signature that does not match, so nothing is accepted by default; a fallback of 1 would turn a
// missing library into a valid signature.
int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sig, size_t sig_size,
                     const unsigned char* data, size_t size) {
  const auto* lib = crypto();
  return lib ? lib->EVP_DigestVerify(ctx, sig, sig_size, data, size) : 0;
}

// The digest getters return descriptions that belong to the library and are not freed by the
// caller. They can be null here, unlike in a program linked to libcrypto.
const EVP_MD* EVP_md5(void) {
  const auto* lib = crypto();
  return lib ? lib->EVP_md5() : nullptr;
}

const EVP_MD* EVP_sha1(void) {
  const auto* lib = crypto();
  return lib ? lib->EVP_sha1() : nullptr;
}

const EVP_MD* EVP_sha256(void) {
  const auto* lib = crypto();
  return lib ? lib->EVP_sha256() : nullptr;
}

// Null stands for a failed creation, which callers have to test for anyway. The context is
// released with EVP_PKEY_CTX_free, which also goes through the table, so it returns to the library
// that made it.
EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* pkey, ENGINE* e) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_CTX_new(pkey, e) : nullptr;
}

EVP_PKEY_CTX* EVP_PKEY_CTX_new_from_name(OSSL_LIB_CTX* libctx, const char* name,
                                         const char* propquery) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_CTX_new_from_name(libctx, name, propquery) : nullptr;
}

void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) {
  if (const auto* lib = crypto()) lib->EVP_PKEY_CTX_free(ctx);
}

// The setters apply to an operation already begun: this one after EVP_PKEY_keygen_init, the
// padding and digest ones after EVP_PKEY_sign_init. Some failures in this family are negative, so
// callers should test for a positive result, not for nonzero.
int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX* ctx, int bits) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) : 0;
}

int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX* ctx, int pad_mode) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_CTX_set_rsa_padding(ctx, pad_mode) : 0;
}

int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_CTX_set_signature_md(ctx, md) : 0;
}

int EVP_PKEY_keygen_init(EVP_PKEY_CTX* ctx) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_keygen_init(ctx) : 0;
}

// Without the library `*pkey` is left as the caller set it, so a pointer that started as null can
// still be passed to EVP_PKEY_free afterwards.
int EVP_PKEY_generate(EVP_PKEY_CTX* ctx, EVP_PKEY** pkey) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_generate(ctx, pkey) : 0;
}

int EVP_PKEY_sign_init(EVP_PKEY_CTX* ctx) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_sign_init(ctx) : 0;
}

// `sig_size` is both input and output: with a null `sig` the library stores the size needed there,
// otherwise it reads the room available. When the library is missing it stays unchanged, so it
// means something only after a positive result.
int EVP_PKEY_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* sig_size,
                  const unsigned char* data, size_t size) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_sign(ctx, sig, sig_size, data, size) : 0;
}

void EVP_PKEY_free(EVP_PKEY* pkey) {
  if (const auto* lib = crypto()) lib->EVP_PKEY_free(pkey);
}

// EVP_PKEY_NONE equals no real key type, so a check such as == EVP_PKEY_RSA fails.
int EVP_PKEY_get_base_id(const EVP_PKEY* pkey) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_get_base_id(pkey) : EVP_PKEY_NONE;
}

int EVP_PKEY_get_bits(const EVP_PKEY* pkey) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_get_bits(pkey) : 0;
}

int EVP_PKEY_get_bn_param(const EVP_PKEY* pkey, const char* key_name, BIGNUM** bn) {
  const auto* lib = crypto();
  return lib ? lib->EVP_PKEY_get_bn_param(pkey, key_name, bn) : 0;
}

// Null is also what the library gives for text it cannot parse or decrypt. A caller tells the
// cases apart by crypto_load_failure(), since the error queue reads as empty without the library.
EVP_PKEY* PEM_read_bio_PrivateKey(BIO* bio, EVP_PKEY** x, pem_password_cb* cb, void* u) {
  const auto* lib = crypto();
  return lib ? lib->PEM_read_bio_PrivateKey(bio, x, cb, u) : nullptr;
}

int PEM_write_bio_PrivateKey(BIO* bio, const EVP_PKEY* x, const EVP_CIPHER* enc,
                             const unsigned char* kstr, int klen, pem_password_cb* cb, void* u) {
  const auto* lib = crypto();
  return lib ? lib->PEM_write_bio_PrivateKey(bio, x, enc, kstr, klen, cb, u) : 0;
}

const BIO_METHOD* BIO_s_mem(void) {
  const auto* lib = crypto();
  return lib ? lib->BIO_s_mem() : nullptr;
}

BIO* BIO_new(const BIO_METHOD* type) {
  const auto* lib = crypto();
  return lib ? lib->BIO_new(type) : nullptr;
}

// The BIO reads the caller's buffer in place and does not copy it, so the buffer has to outlive
// the BIO.
BIO* BIO_new_mem_buf(const void* buf, int len) {
  const auto* lib = crypto();
  return lib ? lib->BIO_new_mem_buf(buf, len) : nullptr;
}

// Needed although a caller may never name it: header macros such as BIO_get_mem_data and
// BIO_pending expand to BIO_ctrl. With 0 those report no bytes.
long BIO_ctrl(BIO* bio, int cmd, long larg, void* parg) {
  const auto* lib = crypto();
  return lib ? lib->BIO_ctrl(bio, cmd, larg, parg) : 0;
}

void BIO_free_all(BIO* bio) {
  if (const auto* lib = crypto()) lib->BIO_free_all(bio);
}

BIGNUM* BN_new(void) {
  const auto* lib = crypto();
  return lib ? lib->BN_new() : nullptr;
}

void BN_free(BIGNUM* a) {
  if (const auto* lib = crypto()) lib->BN_free(a);
}

BN_CTX* BN_CTX_new(void) {
  const auto* lib = crypto();
  return lib ? lib->BN_CTX_new() : nullptr;
}

void BN_CTX_free(BN_CTX* c) {
  if (const auto* lib = crypto()) lib->BN_CTX_free(c);
}

// The fallback is -1, not 0, because that is this function's own failure value; success returns
// `size`. The number is written least significant byte first and padded with zeros: 0x0102 into 4
// bytes gives 02 01 00 00.
int BN_bn2lebinpad(const BIGNUM* a, unsigned char* to, int size) {
  const auto* lib = crypto();
  return lib ? lib->BN_bn2lebinpad(a, to, size) : -1;
}

int BN_div(BIGNUM* dv, BIGNUM* rem, const BIGNUM* m, const BIGNUM* d, BN_CTX* ctx) {
  const auto* lib = crypto();
  return lib ? lib->BN_div(dv, rem, m, d, ctx) : 0;
}

BN_ULONG BN_get_word(const BIGNUM* a) {
  const auto* lib = crypto();
  return lib ? lib->BN_get_word(a) : 0;
}

// Returns a pointer, not a status, hence null. The library also gives null when no inverse exists:
// 3 modulo 7 has the inverse 5, since 15 = 2 * 7 + 1, but 2 modulo 4 has none.
BIGNUM* BN_mod_inverse(BIGNUM* ret, const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx) {
  const auto* lib = crypto();
  return lib ? lib->BN_mod_inverse(ret, a, n, ctx) : nullptr;
}

// Unlike the remainder of BN_div, which takes the sign of the dividend, this one is not negative:
// -3 modulo 5 gives 2, not -3.
int BN_nnmod(BIGNUM* r, const BIGNUM* m, const BIGNUM* d, BN_CTX* ctx) {
  const auto* lib = crypto();
  return lib ? lib->BN_nnmod(r, m, d, ctx) : 0;
}

int BN_set_bit(BIGNUM* a, int n) {
  const auto* lib = crypto();
  return lib ? lib->BN_set_bit(a, n) : 0;
}

int BN_sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
  const auto* lib = crypto();
  return lib ? lib->BN_sub(r, a, b) : 0;
}

void X509_free(X509* x) {
  if (const auto* lib = crypto()) lib->X509_free(x);
}

// The key still belongs to the certificate: it is not to be freed, and is valid only as long as
// `x` is.
EVP_PKEY* X509_get0_pubkey(const X509* x) {
  const auto* lib = crypto();
  return lib ? lib->X509_get0_pubkey(x) : nullptr;
}

// On success the library moves `*in` past the bytes it parsed, so callers pass a copy of their
// pointer if they need the start again. Without the library `*in` does not move.
X509* d2i_X509(X509** x, const unsigned char** in, long size) {
  const auto* lib = crypto();
  return lib ? lib->d2i_X509(x, in, size) : nullptr;
}

// Takes the oldest error off the queue, while ERR_peek_error leaves it there. The 0 is the
// library's own value for an empty queue, so a loop that drains errors until 0 ends at once.
unsigned long ERR_get_error(void) {
  const auto* lib = crypto();
  return lib ? lib->ERR_get_error() : 0;
}

unsigned long ERR_peek_error(void) {
  const auto* lib = crypto();
  return lib ? lib->ERR_peek_error() : 0;
}

void ERR_clear_error(void) {
  if (const auto* lib = crypto()) lib->ERR_clear_error();
}

void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  if (const auto* lib = crypto()) lib->ERR_error_string_n(e, buf, len);
}

// Null is a regular answer of the library too, for a code it has no text for, so callers need a
// fallback text in either case.
const char* ERR_reason_error_string(unsigned long e) {
  const auto* lib = crypto();
  return lib ? lib->ERR_reason_error_string(e) : nullptr;
}

}  // extern "C"
#pragma GCC visibility pop
