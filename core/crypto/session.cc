#include "core/crypto/session.h"

#include <sodium.h>

#include <stdexcept>

#include "core/crypto/hkdf.h"
#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"
#include "proto/wire.h"

namespace quillory_core::crypto {

using Nonce = std::array<std::uint8_t, kChaChaNonceBytes>;

struct V6Material {
  SecretBytes<32> k1;
  SecretBytes<32> k2;
  std::array<std::uint8_t, 32> handshake_hash;
};

struct SessionCrypto {
  SecretBytes<32> send;
  SecretBytes<32> recv;
  std::optional<SecretBytes<32>> prev_recv;  // set only with prev_until
  std::optional<quillory_base::rt::Clock::time_point> prev_until;
  std::shared_ptr<ReplayWindow> window;
  Direction direction;
  std::optional<V6Material> v6_material;
  std::optional<std::array<std::uint8_t, 32>> handshake_hash;  // protocol 6; kept across the re-key
  std::uint8_t version;
  const quillory_base::rt::Clock* clock;

  std::uint8_t own_dir() const { return static_cast<std::uint8_t>(direction); }
  std::uint8_t peer_dir() const { return own_dir() ^ 1; }
  bool grace_running() const { return prev_until && clock->now() < *prev_until; }
};

namespace {

Nonce datagram_nonce(std::uint8_t dir, std::uint64_t counter) {
  Nonce n{};
  n[0] = dir;
  quillory_proto::wire::put_be64(&n[4], counter);
  return n;
}

// The 0x01 at offset 1 keeps punch nonces apart from datagram nonces.
Nonce punch_nonce(std::uint8_t dir, std::uint8_t kind, std::uint32_t seq) {
  Nonce n{};
  n[0] = dir;
  n[1] = 0x01;
  n[2] = kind;
  quillory_proto::wire::put_be32(&n[8], seq);
  return n;
}

// Verifies the tag first and decrypts only then: libsodium wipes its output on
// a failed open, which in place would destroy the datagram before the
// previous key could be tried.
bool open_with(const SecretBytes<32>& key, const Nonce& nonce, std::uint8_t* data, std::size_t len,
               const std::uint8_t* tag) {
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, data, len, tag, nullptr, 0,
                                                         nonce.data(), key.data()) != 0)
    return false;
  crypto_stream_chacha20_ietf_xor_ic(data, data, len, nonce.data(), 1, key.data());
  return true;
}

bool check_tag_with(const SecretBytes<32>& key, const Nonce& nonce, const std::uint8_t* tag) {
  std::uint8_t none = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(&none, nullptr, &none, 0, tag, nullptr, 0,
                                                            nonce.data(), key.data()) == 0;
}

}  // namespace

SecretBytes<64> v6_session_keys(std::span<const std::uint8_t, 32> k1, std::span<const std::uint8_t, 32> k2,
                                std::span<const std::uint8_t> extra, std::span<const std::uint8_t, 32> salt) {
  SecretBytes<64> out;
  // 64 bytes are always within HKDF-SHA-256's output limit.
  (void)hkdf_sha256(salt, {k1, k2, extra}, labels::bytes(labels::kV6Rekey), out.span());
  return out;
}

std::expected<void, CryptoError> ReplayWindow::accept(std::uint64_t counter) {
  std::lock_guard lock(mu_);
  if (!highest_) {
    bits_.fill(0);
    highest_ = counter;
    set_bit(counter);
    return {};
  }
  const std::uint64_t highest = *highest_;
  if (counter > highest) {
    const std::uint64_t d = counter - highest;
    if (d >= kWindow) {
      bits_.fill(0);
    } else {
      for (std::uint64_t c = highest + 1; c != counter + 1; ++c) clear_bit(c);
    }
    highest_ = counter;
    set_bit(counter);
    return {};
  }
  if (highest - counter >= kWindow || bit(counter)) return std::unexpected(CryptoError::Replay);
  set_bit(counter);
  return {};
}

Session Session::from_noise(const NoiseKeys& keys, Direction direction,
                            const quillory_base::rt::Clock& clock) {
  ensure_sodium();
  auto s = std::make_shared<SessionCrypto>();
  const bool initiator = direction == Direction::Initiator;
  s->send = initiator ? keys.k1 : keys.k2;
  s->recv = initiator ? keys.k2 : keys.k1;
  s->window = std::make_shared<ReplayWindow>();
  s->direction = direction;
  s->v6_material = V6Material{keys.k1, keys.k2, keys.handshake_hash};
  s->handshake_hash = keys.handshake_hash;
  s->version = 6;
  s->clock = &clock;
  return Session(std::move(s));
}

Session Session::from_v5_key(const SecretBytes<32>& key, Direction direction,
                             const quillory_base::rt::Clock& clock) {
  ensure_sodium();
  auto s = std::make_shared<SessionCrypto>();
  s->send = key;
  s->recv = key;
  s->window = std::make_shared<ReplayWindow>();
  s->direction = direction;
  s->version = 5;
  s->clock = &clock;
  return Session(std::move(s));
}

std::vector<std::uint8_t> Session::seal_owned(std::uint64_t counter,
                                              std::vector<std::uint8_t> plaintext) const {
  const std::size_t len = plaintext.size();
  plaintext.resize(len + kTagBytes);
  const Nonce nonce = datagram_nonce(s_->own_dir(), counter);
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(plaintext.data(), plaintext.data() + len, nullptr,
                                                         plaintext.data(), len, nullptr, 0, nullptr,
                                                         nonce.data(), s_->send.data()) != 0)
    throw std::logic_error("seal_owned: ChaCha20-Poly1305 refused a datagram-sized buffer");
  return plaintext;
}

void Session::seal_into(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                        std::span<std::uint8_t> out) const {
  const std::size_t len = plaintext.size();
  if (out.size() != len + kTagBytes) throw std::logic_error("seal_into: output is not plaintext plus tag");
  const Nonce nonce = datagram_nonce(s_->own_dir(), counter);
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + len, nullptr, plaintext.data(), len,
                                                         nullptr, 0, nullptr, nonce.data(), s_->send.data()) != 0)
    throw std::logic_error("seal_into: ChaCha20-Poly1305 refused a datagram-sized buffer");
}

std::expected<void, CryptoError> Session::open_in_place(std::uint64_t counter,
                                                        std::vector<std::uint8_t>& buffer) const {
  if (buffer.size() < kTagBytes) return std::unexpected(CryptoError::DecryptionFailed);
  const std::size_t len = buffer.size() - kTagBytes;
  const Nonce nonce = datagram_nonce(s_->peer_dir(), counter);
  std::uint8_t* data = buffer.data();
  const SecretBytes<32>* key = &s_->recv;
  if (!open_with(*key, nonce, data, len, data + len)) {
    key = s_->grace_running() ? &*s_->prev_recv : nullptr;
    if (key == nullptr || !open_with(*key, nonce, data, len, data + len))
      return std::unexpected(CryptoError::DecryptionFailed);
  }
  if (auto ok = accept_authenticated(*s_->window, counter); !ok) {
    // Encrypt again (block 1 onward, as the AEAD does) so a refused buffer is as it came.
    crypto_stream_chacha20_ietf_xor_ic(data, data, len, nonce.data(), 1, key->data());
    return ok;
  }
  buffer.resize(len);
  return {};
}

std::expected<void, CryptoError> Session::accept_authenticated(ReplayWindow& window, std::uint64_t counter) {
  return window.accept(counter);
}

std::optional<Session> Session::rekey(std::span<const std::uint8_t> extra) const {
  if (!s_->v6_material) return std::nullopt;
  const V6Material& m = *s_->v6_material;
  const SecretBytes<64> okm = v6_session_keys(m.k1.span(), m.k2.span(), extra, m.handshake_hash);
  const SecretBytes<32> ka(okm.span().first<32>());
  const SecretBytes<32> kb(okm.span().last<32>());
  auto s = std::make_shared<SessionCrypto>();
  const bool initiator = s_->direction == Direction::Initiator;
  s->send = initiator ? ka : kb;
  s->recv = initiator ? kb : ka;
  s->prev_recv = s_->recv;
  s->prev_until = s_->clock->now() + kRekeyGrace;
  s->window = s_->window;
  s->direction = s_->direction;
  s->handshake_hash = s_->handshake_hash;
  s->version = 6;
  s->clock = s_->clock;
  return Session(std::move(s));
}

std::optional<std::array<std::uint8_t, 32>> Session::handshake_hash() const { return s_->handshake_hash; }

std::array<std::uint8_t, Session::kPunchTagBytes> Session::punch_tag(std::uint8_t kind,
                                                                     std::uint32_t sequence) const {
  std::array<std::uint8_t, kPunchTagBytes> tag;
  const Nonce nonce = punch_nonce(s_->own_dir(), kind, sequence);
  std::uint8_t none = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(&none, tag.data(), nullptr, &none, 0, nullptr, 0,
                                                     nullptr, nonce.data(), s_->send.data());
  return tag;
}

bool Session::check_punch_tag(std::uint8_t kind, std::uint32_t sequence,
                              std::span<const std::uint8_t> tag) const {
  if (tag.size() != kPunchTagBytes) return false;
  const Nonce nonce = punch_nonce(s_->peer_dir(), kind, sequence);
  if (check_tag_with(s_->recv, nonce, tag.data())) return true;
  return s_->grace_running() && check_tag_with(*s_->prev_recv, nonce, tag.data());
}

std::uint8_t Session::version() const { return s_->version; }
Direction Session::direction() const { return s_->direction; }

}  // namespace quillory_core::crypto
