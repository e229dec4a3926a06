/*
 * Zeroes memory through OPENSSL_cleanse, making no call for zero bytes.
 */
#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace quorveld {

void secure_wipe(void* data, std::size_t n) noexcept {
  if (n != 0) OPENSSL_cleanse(data, n);
}

}  // namespace quorveld
