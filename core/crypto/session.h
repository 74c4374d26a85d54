#pragma once

// The authenticated-encryption state of one peer session, whatever handshake
// made it (the protocol-5 key agreement of identity.h or a protocol-6 Noise
// handshake). It seals and opens session datagrams with ChaCha20-Poly1305
// under a counter nonce, refuses replays with a 1,024-counter window, makes
// and checks the tags of signed punch probes, and performs the one re-key that
// follows the password step.
//
//   auto s = crypto::Session::from_noise(keys, crypto::Direction::Initiator);
//   auto wire = s.seal_owned(counter, std::move(plaintext));
//   if (auto r = peer.open_in_place(counter, wire); !r) drop();
//   if (auto next = s.rekey(isk)) s = *next;   // holder swaps under its own lock
//
// A Session is a cheap, immutable handle: clones share the keys and the replay
// window, and every method may be called from any thread at the same time.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/rt/clock.h"
#include "core/crypto/error.h"
#include "core/crypto/secret.h"

namespace quillory_core::crypto {

// Which end of the handshake this side is; first byte of every nonce it makes.
enum class Direction : std::uint8_t { Initiator = 0, Responder = 1 };

// The result of a protocol-6 handshake (made by quillory_core::v6::noise).
struct NoiseKeys {
  std::array<std::uint8_t, 32> remote_static{};   // peer's static key, authenticated
  std::array<std::uint8_t, 32> handshake_hash{};  // also the password exchange's sid
  SecretBytes<32> k1;                             // initiator to responder
  SecretBytes<32> k2;                             // responder to initiator
};

// The protocol-6 re-key derivation: HKDF-SHA-256 with `salt` (the handshake
// hash), input k1 ‖ k2 ‖ extra and the fixed re-key label as info; the first
// 32 bytes are the new initiator-to-responder key, the last 32 the other.
SecretBytes<64> v6_session_keys(std::span<const std::uint8_t, 32> k1, std::span<const std::uint8_t, 32> k2,
                                std::span<const std::uint8_t> extra, std::span<const std::uint8_t, 32> salt);

// Receive-side replay state: accepts each counter from highest − 1,023 to
// highest at most once, any newer counter once, nothing older. Guarded by its
// own mutex, held only for a few word operations.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kWindow = 1024;

  // Records `counter` as received. Refuses with CryptoError::Replay a counter
  // already seen or older than the window. Call only after authentication.
  std::expected<void, CryptoError> accept(std::uint64_t counter);

 private:
  void set_bit(std::uint64_t c) { bits_[(c % kWindow) / 64] |= std::uint64_t{1} << (c % 64); }
  void clear_bit(std::uint64_t c) { bits_[(c % kWindow) / 64] &= ~(std::uint64_t{1} << (c % 64)); }
  bool bit(std::uint64_t c) const { return (bits_[(c % kWindow) / 64] >> (c % 64)) & 1; }

  std::mutex mu_;
  std::optional<std::uint64_t> highest_;            // guarded by mu_
  std::array<std::uint64_t, kWindow / 64> bits_{};  // guarded by mu_
};

struct SessionCrypto;

class Session {
 public:
  static constexpr std::size_t kTagBytes = 16;
  static constexpr std::size_t kPunchTagBytes = 16;
  // How long the previous receive key still opens datagrams after a re-key:
  // covers datagrams the peer sealed before it saw our switch.
  static constexpr std::chrono::seconds kRekeyGrace{5};
  // Punch-tag kinds.
  static constexpr std::uint8_t kPunchProbe = 0;
  static constexpr std::uint8_t kPunchAck = 1;

  // A version-6 session from a finished handshake. `clock` times the re-key
  // grace and must outlive every handle.
  static Session from_noise(const NoiseKeys& keys, Direction direction,
                            const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  // A version-5 session with one key for both directions (identity.h).
  static Session from_v5_key(const SecretBytes<32>& key, Direction direction,
                             const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  // Encrypts `plaintext` in place under `counter` and appends the 16-byte tag.
  // The caller never uses a counter twice under one key.
  std::vector<std::uint8_t> seal_owned(std::uint64_t counter, std::vector<std::uint8_t> plaintext) const;
  // The same sealing written into `out` (ciphertext then tag), which holds
  // exactly plaintext.size() + 16 bytes; the two must not overlap.
  void seal_into(std::uint64_t counter, std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) const;

  // Opens `buffer` (ciphertext then tag) in place; on success it holds the
  // plaintext. Refuses with DecryptionFailed anything that does not
  // authenticate under the receive key (or the previous one while its grace
  // runs) and leaves the window untouched then; refuses with Replay a counter
  // the window has seen or that is too old. On failure `buffer` is unchanged.
  std::expected<void, CryptoError> open_in_place(std::uint64_t counter,
                                                 std::vector<std::uint8_t>& buffer) const;

  // The replay check of open_in_place, for authenticated counters only.
  static std::expected<void, CryptoError> accept_authenticated(ReplayWindow& window, std::uint64_t counter);

  // The one re-key of a version-6 session, mixing in `extra` (the password
  // exchange's 64-byte key). Returns nothing for a version-5 session or one
  // that was already re-keyed. The new session shares the replay window.
  std::optional<Session> rekey(std::span<const std::uint8_t> extra) const;

  // The 16-byte tag of a punch probe (kind 0) or acknowledgement (kind 1).
  std::array<std::uint8_t, kPunchTagBytes> punch_tag(std::uint8_t kind, std::uint32_t sequence) const;
  // True when `tag` is the peer's tag for (kind, sequence); the previous key
  // is tried while its grace runs. A tag of any other length is false.
  bool check_punch_tag(std::uint8_t kind, std::uint32_t sequence, std::span<const std::uint8_t> tag) const;

  std::uint8_t version() const;
  Direction direction() const;
  // The Noise handshake hash of a protocol-6 session (also after its
  // re-key); nothing for a protocol-5 session.
  std::optional<std::array<std::uint8_t, 32>> handshake_hash() const;

 private:
  explicit Session(std::shared_ptr<const SessionCrypto> s) : s_(std::move(s)) {}
  std::shared_ptr<const SessionCrypto> s_;
};

}  // namespace quillory_core::crypto
