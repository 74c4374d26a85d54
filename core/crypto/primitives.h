#pragma once

// Thin, size-checked wrappers over libsodium for the primitives the session
// code is built on: SHA-256/512, HMAC-SHA-256/512, X25519 and the two
// ChaCha20-Poly1305 AEADs. Every function here initialises libsodium on first
// use and may be called from any thread.
//
//   auto shared = crypto::x25519(my_secret.span(), peer_public);
//   if (!shared) return std::unexpected(CryptoError::LowOrderPeerKey);
//   auto digest = crypto::sha256_parts({label, shared->span()});

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "core/crypto/error.h"
#include "core/crypto/secret.h"

namespace quillory_core::crypto {

using Bytes = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 sizes.
inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kChaChaNonceBytes = 12;
inline constexpr std::size_t kXChaChaNonceBytes = 24;

// Makes sure libsodium is initialised (picks the fastest implementations).
// Idempotent and thread-safe; aborts the process if libsodium cannot start.
void ensure_sodium();

std::array<std::uint8_t, 32> sha256(Bytes data);
std::array<std::uint8_t, 64> sha512(Bytes data);
// The digest of the concatenation of `parts`, without building it.
std::array<std::uint8_t, 32> sha256_parts(std::initializer_list<Bytes> parts);
std::array<std::uint8_t, 64> sha512_parts(std::initializer_list<Bytes> parts);

// HMAC (RFC 2104) with a key of any length.
std::array<std::uint8_t, 32> hmac_sha256(Bytes key, Bytes message);
std::array<std::uint8_t, 32> hmac_sha256_parts(Bytes key, std::initializer_list<Bytes> parts);
std::array<std::uint8_t, 64> hmac_sha512(Bytes key, Bytes message);

// X25519(scalar, 9): the public key of a secret scalar (clamped by X25519).
Key32 x25519_base(std::span<const std::uint8_t, 32> scalar);

// X25519(scalar, point). Returns nothing when the result is not contributory
// (all zero, exactly when `point` is a low-order point in any encoding).
std::optional<SecretBytes<32>> x25519(std::span<const std::uint8_t, 32> scalar,
                                      std::span<const std::uint8_t, 32> point);

// X25519(scalar, point) as the curve defines it, all zeros for a low-order
// point. Only for protocols that check peer keys themselves (Noise).
SecretBytes<32> x25519_raw(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> point);

// ChaCha20-Poly1305 (IETF, 12-byte nonce). Seal returns ciphertext then tag.
// Both refuse a key that is not 32 bytes or a nonce that is not 12 bytes with
// CryptoError::DecryptionFailed; open also refuses a bad tag or an input
// shorter than the tag.
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20poly1305_seal(Bytes key, Bytes nonce, Bytes aad,
                                                                            Bytes plaintext);
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20poly1305_open(Bytes key, Bytes nonce, Bytes aad,
                                                                            Bytes sealed);

// XChaCha20-Poly1305 (24-byte nonce), same contract as above.
std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20poly1305_seal(Bytes key, Bytes nonce,
                                                                             Bytes aad, Bytes plaintext);
std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20poly1305_open(Bytes key, Bytes nonce,
                                                                             Bytes aad, Bytes sealed);

}  // namespace quillory_core::crypto
