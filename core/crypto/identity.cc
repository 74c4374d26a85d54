#include "core/crypto/identity.h"

#include <algorithm>

#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"
#include "proto/wire.h"

namespace quillory_core::crypto {

Identity Identity::generate() {
  SecretBytes<32> secret;
  random_bytes(secret.span());
  return from_secret_bytes(secret.span());
}

Identity Identity::from_secret_bytes(std::span<const std::uint8_t, 32> secret) {
  Identity id;
  id.secret = SecretBytes<32>(secret);
  id.public_key = x25519_base(secret);
  return id;
}

std::expected<Session, CryptoError> Identity::session(std::span<const std::uint8_t, 32> peer_public,
                                                      Direction direction, std::uint64_t session_id,
                                                      std::span<const std::uint8_t, 32> salt_a,
                                                      std::span<const std::uint8_t, 32> salt_b,
                                                      const quillory_base::rt::Clock& clock) const {
  const auto shared = x25519(secret.span(), peer_public);
  if (!shared) return std::unexpected(CryptoError::LowOrderPeerKey);

  // Both ends sort, so both hash the same bytes whatever their role.
  const auto less = [](std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  std::span<const std::uint8_t, 32> own = public_key;
  const bool own_lower = less(own, peer_public);
  const bool a_lower = less(salt_a, salt_b);
  std::array<std::uint8_t, 8> sid;
  quillory_proto::wire::put_be64(sid.data(), session_id);

  auto digest = sha256_parts({labels::bytes(labels::kV5SessionKey), own_lower ? own : peer_public,
                              own_lower ? peer_public : own, shared->span(), a_lower ? salt_a : salt_b,
                              a_lower ? salt_b : salt_a, sid});
  const SecretBytes<32> key(digest);
  secure_zero(digest);
  return Session::from_v5_key(key, direction, clock);
}

std::array<std::uint8_t, 32> random_salt() {
  std::array<std::uint8_t, 32> salt;
  random_bytes(salt);
  return salt;
}

}  // namespace quillory_core::crypto
