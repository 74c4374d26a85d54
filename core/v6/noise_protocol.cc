#include "core/v6/noise_protocol.h"

#include <sodium.h>

#include <algorithm>

#include "core/crypto/hkdf.h"
#include "core/crypto/primitives.h"
#include "proto/wire.h"

namespace quillory_core::v6::noise_protocol {

namespace {

using Bytes = std::span<const std::uint8_t>;
constexpr std::size_t kDhBytes = 32;
constexpr std::size_t kTagBytes = 16;
// 2^64 − 1 is reserved by the framework and never used as a nonce.
constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};

std::array<std::uint8_t, 12> nonce_of(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  quillory_proto::wire::put_le64(&nonce[4], n);
  return nonce;
}

void append(std::vector<std::uint8_t>& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

using Aead = decltype(&crypto::chacha20poly1305_seal);

// One AEAD step of a cipher state under nonce `n`: without a key the data
// passes unchanged; only a step that succeeds moves the counter on.
std::expected<std::vector<std::uint8_t>, Error> aead_step(Aead aead,
                                                          const std::optional<SecretBytes<32>>& key,
                                                          std::uint64_t& n, Bytes ad, Bytes data) {
  if (!key) return std::vector<std::uint8_t>(data.begin(), data.end());
  if (n == kMaxNonce) return std::unexpected(Error::WrongTurn);
  auto out = aead(key->span(), nonce_of(n), ad, data);
  if (!out) return std::unexpected(Error::BadMessage);
  ++n;
  return std::move(*out);
}

}  // namespace

void CipherState::initialize_key(std::span<const std::uint8_t, 32> key) {
  key_ = SecretBytes<32>(key);
  n_ = 0;
}

std::expected<std::vector<std::uint8_t>, Error> CipherState::encrypt_with_ad(Bytes ad, Bytes plaintext) {
  return aead_step(crypto::chacha20poly1305_seal, key_, n_, ad, plaintext);
}

std::expected<std::vector<std::uint8_t>, Error> CipherState::decrypt_with_ad(Bytes ad, Bytes ciphertext) {
  return aead_step(crypto::chacha20poly1305_open, key_, n_, ad, ciphertext);
}

std::expected<HandshakeState, Error> HandshakeState::create(
    std::string_view protocol_name, Role role, std::span<const std::uint8_t, 32> local_static_secret,
    std::optional<Key32> remote_static, Bytes prologue) {
  HandshakeState hs;
  if (protocol_name == kIK) {
    hs.ik_ = true;
  } else if (protocol_name != kIX) {
    return std::unexpected(Error::UnsupportedProtocol);
  }
  hs.role_ = role;
  hs.s_ = SecretBytes<32>(local_static_secret);
  hs.s_pub_ = crypto::x25519_base(local_static_secret);
  // Both names are exactly HASHLEN bytes, so h starts as the name itself.
  static_assert(kIK.size() == 32 && kIX.size() == 32);
  std::copy(protocol_name.begin(), protocol_name.end(), hs.h_.begin());
  hs.ck_ = SecretBytes<32>(std::span<const std::uint8_t, 32>(hs.h_));
  hs.mix_hash(prologue);
  if (hs.ik_) {
    // Pre-message "<- s": the responder's static key is known in advance.
    if (role == Role::Initiator) {
      if (!remote_static) return std::unexpected(Error::MissingKey);
      hs.rs_ = remote_static;
      hs.mix_hash(*hs.rs_);
    } else {
      hs.mix_hash(hs.s_pub_);
    }
  }
  return hs;
}

void HandshakeState::set_ephemeral_for_testing(std::span<const std::uint8_t, 32> secret) {
  fixed_e_ = SecretBytes<32>(secret);
}

std::span<const HandshakeState::Token> HandshakeState::current_pattern() const {
  using T = Token;
  static constexpr T kIK1[] = {T::E, T::ES, T::S, T::SS};
  static constexpr T kIK2[] = {T::E, T::EE, T::SE};
  static constexpr T kIX1[] = {T::E, T::S};
  static constexpr T kIX2[] = {T::E, T::EE, T::SE, T::S, T::ES};
  if (message_index_ == 0) return ik_ ? std::span<const T>(kIK1) : std::span<const T>(kIX1);
  return ik_ ? std::span<const T>(kIK2) : std::span<const T>(kIX2);
}

bool HandshakeState::finished() const { return !failed_ && message_index_ >= 2; }

bool HandshakeState::my_turn() const {
  if (failed_ || message_index_ >= 2) return false;
  return (message_index_ == 0) == (role_ == Role::Initiator);
}

void HandshakeState::mix_hash(Bytes data) { h_ = crypto::sha256_parts({h_, data}); }

void HandshakeState::mix_key(Bytes ikm) {
  SecretBytes<64> out;
  (void)crypto::hkdf_sha256(ck_.span(), {ikm}, {}, out.span());
  ck_ = SecretBytes<32>(out.span().first<32>());
  cipher_.initialize_key(out.span().last<32>());
}

std::expected<std::vector<std::uint8_t>, Error> HandshakeState::encrypt_and_hash(Bytes plaintext) {
  auto ct = cipher_.encrypt_with_ad(h_, plaintext);
  if (ct) mix_hash(*ct);
  return ct;
}

std::expected<std::vector<std::uint8_t>, Error> HandshakeState::decrypt_and_hash(Bytes ciphertext) {
  auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
  if (pt) mix_hash(ciphertext);
  return pt;
}

std::expected<void, Error> HandshakeState::mix_dh(Token t) {
  const bool init = role_ == Role::Initiator;
  // Which local secret meets which remote public key, per token and role.
  const bool local_e = t == Token::EE || (t == Token::ES && init) || (t == Token::SE && !init);
  const bool remote_e = t == Token::EE || (t == Token::SE && init) || (t == Token::ES && !init);
  const SecretBytes<32>* local = local_e ? (e_ ? &*e_ : nullptr) : &s_;
  const std::optional<Key32>& remote = remote_e ? re_ : rs_;
  if (local == nullptr || !remote) return std::unexpected(Error::MissingKey);
  const SecretBytes<32> dh = crypto::x25519_raw(local->span(), *remote);
  mix_key(dh.span());
  return {};
}

std::expected<std::vector<std::uint8_t>, Error> HandshakeState::write_message(Bytes payload) {
  if (!my_turn()) return std::unexpected(Error::WrongTurn);
  failed_ = true;  // until this message is complete
  std::vector<std::uint8_t> out;
  for (Token t : current_pattern()) {
    if (t == Token::E) {
      SecretBytes<32> e;
      if (fixed_e_) {
        e = *fixed_e_;
      } else {
        crypto::random_bytes(e.span());
      }
      e_ = e;
      e_pub_ = crypto::x25519_base(e.span());
      append(out, e_pub_);
      mix_hash(e_pub_);
    } else if (t == Token::S) {
      auto ct = encrypt_and_hash(s_pub_);
      if (!ct) return std::unexpected(ct.error());
      append(out, *ct);
    } else if (auto r = mix_dh(t); !r) {
      return std::unexpected(r.error());
    }
  }
  auto ct = encrypt_and_hash(payload);
  if (!ct) return std::unexpected(ct.error());
  append(out, *ct);
  if (out.size() > kMaxMessageBytes) return std::unexpected(Error::BadMessage);
  failed_ = false;
  ++message_index_;
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> HandshakeState::read_message(Bytes message) {
  if (failed_ || message_index_ >= 2 || my_turn()) return std::unexpected(Error::WrongTurn);
  if (message.size() > kMaxMessageBytes) return std::unexpected(Error::BadMessage);
  failed_ = true;  // until this message is complete
  for (Token t : current_pattern()) {
    if (t == Token::E) {
      if (message.size() < kDhBytes) return std::unexpected(Error::BadMessage);
      Key32 re;
      std::copy_n(message.begin(), kDhBytes, re.begin());
      re_ = re;
      message = message.subspan(kDhBytes);
      mix_hash(re);
    } else if (t == Token::S) {
      const std::size_t len = kDhBytes + (cipher_.has_key() ? kTagBytes : 0);
      if (message.size() < len) return std::unexpected(Error::BadMessage);
      auto pt = decrypt_and_hash(message.first(len));
      if (!pt) return std::unexpected(pt.error());
      Key32 rs;
      std::copy_n(pt->begin(), kDhBytes, rs.begin());
      rs_ = rs;
      message = message.subspan(len);
    } else if (auto r = mix_dh(t); !r) {
      return std::unexpected(r.error());
    }
  }
  if (cipher_.has_key() && message.size() < kTagBytes) return std::unexpected(Error::BadMessage);
  auto payload = decrypt_and_hash(message);
  if (!payload) return std::unexpected(payload.error());
  failed_ = false;
  ++message_index_;
  return payload;
}

std::pair<SecretBytes<32>, SecretBytes<32>> HandshakeState::split() const {
  SecretBytes<64> out;
  (void)crypto::hkdf_sha256(ck_.span(), {}, {}, out.span());
  return {SecretBytes<32>(out.span().first<32>()), SecretBytes<32>(out.span().last<32>())};
}

}  // namespace quillory_core::v6::noise_protocol
