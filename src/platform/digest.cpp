/*
 * Computes the digest in one libcrypto call and turns any failure into an Error.
 */
#include "platform/digest.hpp"

#include <openssl/evp.h>

#include "platform/crypto_runtime.hpp"
#include "util/error.hpp"

namespace vorn::platform {

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int size = 0;
  // A size other than 32 counts as failure too, so no partial digest is returned.
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                 EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    throw Error(
        with_crypto_load_failure("the cryptography library could not compute a SHA-256 digest"));
  }
  return out;
}

}  // namespace vorn::platform
