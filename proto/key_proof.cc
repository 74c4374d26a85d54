#include "proto/key_proof.h"

#include <sodium.h>

#include "base/text/text.h"

namespace quillory_proto {

std::array<uint8_t, 32> password_proof(const Nonce& nonce, std::span<const uint8_t> password) {
  static_assert(crypto_hash_sha256_BYTES == 32);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, nonce.data(), nonce.size());
  crypto_hash_sha256_update(&st, password.data(), password.size());
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);  // the state has seen the password
  return out;
}

}  // namespace quillory_proto

namespace quillory_proto::key_proof {

std::string relay_register_challenge(const Nonce& nonce) {
  return quillory_base::text::hex_encode(nonce);
}

}  // namespace quillory_proto::key_proof
