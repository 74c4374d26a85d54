#include "core/crypto/pbkdf2.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/evp.h>

namespace quillory_core::crypto {

SecretBytes<32> pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       std::uint32_t iterations) {
  // OpenSSL takes an int count: anything above its range is clamped, which
  // no caller asks for (they bound the count far below).
  const int rounds = static_cast<int>(std::clamp<std::uint32_t>(iterations, 1, 0x7fffffff));
  static const std::uint8_t kNothing = 0;  // a valid pointer for an empty input
  SecretBytes<32> out;
  const int ok = PKCS5_PBKDF2_HMAC(password.empty() ? reinterpret_cast<const char*>(&kNothing)
                                                     : reinterpret_cast<const char*>(password.data()),
                                   static_cast<int>(password.size()), salt.empty() ? &kNothing : salt.data(),
                                   static_cast<int>(salt.size()), rounds, EVP_sha256(),
                                   static_cast<int>(out.size()), out.data());
  if (ok != 1) std::abort();  // only on an allocation failure inside OpenSSL
  return out;
}

}  // namespace quillory_core::crypto
