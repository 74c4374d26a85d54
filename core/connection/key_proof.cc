#include "core/connection/key_proof.h"

#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"

namespace quillory_core::connection {

namespace {
constexpr std::uint8_t kSeparator[1] = {0};
}

std::array<std::uint8_t, 32> key_proof_mac(std::span<const std::uint8_t, 32> shared,
                                           std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                           std::span<const std::uint8_t, 32> public_key) {
  namespace labels = crypto::labels;
  return crypto::hmac_sha256_parts(shared, {labels::bytes(labels::kKeyProof), kSeparator, a, kSeparator, b,
                                            kSeparator, public_key});
}

std::optional<std::array<std::uint8_t, 32>> key_proof(std::span<const std::uint8_t, 32> secret,
                                                      std::span<const std::uint8_t, 32> peer_public,
                                                      std::span<const std::uint8_t> a,
                                                      std::span<const std::uint8_t> b) {
  const auto own_public = crypto::x25519_base(secret);
  const auto shared = crypto::x25519(secret, peer_public);
  if (!shared) return std::nullopt;
  return key_proof_mac(shared->span(), a, b, own_public);
}

}  // namespace quillory_core::connection
