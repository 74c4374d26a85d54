#include "proto/key_proof.h"

#include <sodium.h>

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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(nonce.size() * 2);
  for (uint8_t b : nonce) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace quillory_proto::key_proof
