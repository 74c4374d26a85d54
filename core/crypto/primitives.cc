#include "core/crypto/primitives.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace quillory_core::crypto {

namespace {

// libsodium declares its pointers non-null even for empty inputs.
const unsigned char* ptr(Bytes b) {
  static const unsigned char kNone = 0;
  return b.empty() ? &kNone : b.data();
}

// One incremental libsodium digest (a hash or an HMAC) over `parts`: `init`
// starts the state, the parts are absorbed in order, and the state is wiped
// once the digest is out.
template <std::size_t N, class State, class Init>
std::array<std::uint8_t, N> digest_parts(Init init,
                                         int (*update)(State*, const unsigned char*, unsigned long long),
                                         int (*final)(State*, unsigned char*),
                                         std::initializer_list<Bytes> parts) {
  ensure_sodium();
  State st;
  init(&st);
  for (Bytes p : parts) update(&st, ptr(p), p.size());
  std::array<std::uint8_t, N> out;
  final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A process without working libsodium cannot make a single session.
    if (sodium_init() < 0) std::abort();
  });
}

void secure_zero(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_is_zero(std::span<const std::uint8_t> bytes) {
  return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::array<std::uint8_t, 32> sha256(Bytes data) { return sha256_parts({data}); }
std::array<std::uint8_t, 64> sha512(Bytes data) { return sha512_parts({data}); }

std::array<std::uint8_t, 32> sha256_parts(std::initializer_list<Bytes> parts) {
  return digest_parts<32>(crypto_hash_sha256_init, crypto_hash_sha256_update, crypto_hash_sha256_final,
                          parts);
}

std::array<std::uint8_t, 64> sha512_parts(std::initializer_list<Bytes> parts) {
  return digest_parts<64>(crypto_hash_sha512_init, crypto_hash_sha512_update, crypto_hash_sha512_final,
                          parts);
}

std::array<std::uint8_t, 32> hmac_sha256(Bytes key, Bytes message) {
  return hmac_sha256_parts(key, {message});
}

std::array<std::uint8_t, 32> hmac_sha256_parts(Bytes key, std::initializer_list<Bytes> parts) {
  const auto init = [key](crypto_auth_hmacsha256_state* st) {
    crypto_auth_hmacsha256_init(st, ptr(key), key.size());
  };
  return digest_parts<32>(init, crypto_auth_hmacsha256_update, crypto_auth_hmacsha256_final, parts);
}

std::array<std::uint8_t, 64> hmac_sha512(Bytes key, Bytes message) {
  const auto init = [key](crypto_auth_hmacsha512_state* st) {
    crypto_auth_hmacsha512_init(st, ptr(key), key.size());
  };
  return digest_parts<64>(init, crypto_auth_hmacsha512_update, crypto_auth_hmacsha512_final, {message});
}

Key32 x25519_base(std::span<const std::uint8_t, 32> scalar) {
  ensure_sodium();
  Key32 out;
  crypto_scalarmult_curve25519_base(out.data(), scalar.data());
  return out;
}

std::optional<SecretBytes<32>> x25519(std::span<const std::uint8_t, 32> scalar,
                                      std::span<const std::uint8_t, 32> point) {
  ensure_sodium();
  SecretBytes<32> out;
  // libsodium refuses known low-order encodings up front and any all-zero result.
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) != 0) return std::nullopt;
  if (ct_is_zero(out.span())) return std::nullopt;
  return out;
}

SecretBytes<32> x25519_raw(std::span<const std::uint8_t, 32> scalar,
                           std::span<const std::uint8_t, 32> point) {
  // The clamped scalar is a multiple of 8, so every point libsodium refuses
  // (low order) has the true result zero.
  if (auto shared = x25519(scalar, point)) return *shared;
  return SecretBytes<32>();
}

namespace {

using AeadFn = int (*)(unsigned char*, unsigned char*, unsigned long long*, const unsigned char*,
                       unsigned long long, const unsigned char*, unsigned long long, const unsigned char*,
                       const unsigned char*, const unsigned char*);
using AeadOpenFn = int (*)(unsigned char*, unsigned char*, const unsigned char*, unsigned long long,
                           const unsigned char*, const unsigned char*, unsigned long long,
                           const unsigned char*, const unsigned char*);

std::expected<std::vector<std::uint8_t>, CryptoError> seal_with(AeadFn fn, std::size_t nonce_bytes, Bytes key,
                                                                Bytes nonce, Bytes aad, Bytes plaintext) {
  if (key.size() != kAeadKeyBytes || nonce.size() != nonce_bytes)
    return std::unexpected(CryptoError::DecryptionFailed);
  ensure_sodium();
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagBytes);
  fn(out.data(), out.data() + plaintext.size(), nullptr, ptr(plaintext), plaintext.size(), ptr(aad),
     aad.size(), nullptr, nonce.data(), key.data());
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_with(AeadOpenFn fn, std::size_t nonce_bytes,
                                                                Bytes key, Bytes nonce, Bytes aad,
                                                                Bytes sealed) {
  if (key.size() != kAeadKeyBytes || nonce.size() != nonce_bytes || sealed.size() < kAeadTagBytes)
    return std::unexpected(CryptoError::DecryptionFailed);
  ensure_sodium();
  const std::size_t n = sealed.size() - kAeadTagBytes;
  std::vector<std::uint8_t> out(n);
  if (fn(n == 0 ? nullptr : out.data(), nullptr, sealed.data(), n, sealed.data() + n, ptr(aad), aad.size(),
         nonce.data(), key.data()) != 0)
    return std::unexpected(CryptoError::DecryptionFailed);
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20poly1305_seal(Bytes key, Bytes nonce, Bytes aad,
                                                                            Bytes plaintext) {
  return seal_with(crypto_aead_chacha20poly1305_ietf_encrypt_detached, kChaChaNonceBytes, key, nonce, aad,
                   plaintext);
}

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20poly1305_open(Bytes key, Bytes nonce, Bytes aad,
                                                                            Bytes sealed) {
  return open_with(crypto_aead_chacha20poly1305_ietf_decrypt_detached, kChaChaNonceBytes, key, nonce, aad,
                   sealed);
}

std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20poly1305_seal(Bytes key, Bytes nonce,
                                                                             Bytes aad, Bytes plaintext) {
  return seal_with(crypto_aead_xchacha20poly1305_ietf_encrypt_detached, kXChaChaNonceBytes, key, nonce, aad,
                   plaintext);
}

std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20poly1305_open(Bytes key, Bytes nonce,
                                                                             Bytes aad, Bytes sealed) {
  return open_with(crypto_aead_xchacha20poly1305_ietf_decrypt_detached, kXChaChaNonceBytes, key, nonce, aad,
                   sealed);
}

std::string_view to_string(CryptoError e) {
  switch (e) {
    case CryptoError::DecryptionFailed:
      return "decryption failed (bad key, nonce, or tampered ciphertext)";
    case CryptoError::Replay:
      return "replayed or out-of-window sequence number";
    case CryptoError::LowOrderPeerKey:
      return "peer public key is a low-order point (non-contributory X25519 result)";
  }
  return "unknown crypto error";
}

}  // namespace quillory_core::crypto
