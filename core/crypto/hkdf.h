#pragma once

// HKDF with HMAC-SHA-256 (RFC 5869), the one key-derivation function of the
// tree: the Noise handshake's key schedule and the protocol-6 re-key use it.
//
//   crypto::SecretBytes<64> okm;
//   crypto::hkdf_sha256(salt, {k1.span(), k2.span()}, info, okm.span());
//
// Thread-safety: pure functions.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>

#include "core/crypto/secret.h"

namespace quillory_core::crypto {

// Longest output one expansion can give: 255 blocks of SHA-256.
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// PRK = HMAC-SHA-256(salt, ikm), where ikm is the concatenation of `ikm`
// (given in parts so secrets are not copied together). An empty salt is the
// same as 32 zero bytes.
SecretBytes<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                    std::initializer_list<std::span<const std::uint8_t>> ikm);

// Fills `out` with the expansion of `prk` under `info`. Refuses (and leaves
// `out` zeroed) an output longer than kHkdfSha256MaxOutput.
std::expected<void, std::string> hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk,
                                                    std::span<const std::uint8_t> info,
                                                    std::span<std::uint8_t> out);

// Extract then expand.
std::expected<void, std::string> hkdf_sha256(std::span<const std::uint8_t> salt,
                                             std::initializer_list<std::span<const std::uint8_t>> ikm,
                                             std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace quillory_core::crypto
