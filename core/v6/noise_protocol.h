#pragma once

// The Noise Protocol Framework (revision 34) for the two protocols the peer
// handshake speaks: Noise_IK_25519_ChaChaPoly_SHA256 and
// Noise_IX_25519_ChaChaPoly_SHA256. It exposes what the handshake needs and no
// more: a prologue, a pinned remote static key, the handshake hash and the two
// raw split keys. The product wrapper is noise.h; this layer also takes
// payloads and a fixed ephemeral key so the published vectors can drive it.
//
//   auto hs = noise_protocol::HandshakeState::create(kIK, Role::Initiator, s, rs, prologue);
//   auto m1 = hs->write_message({});
//   …
//   auto [k1, k2] = hs->split();
//
// Thread-safety: a HandshakeState belongs to one handshake; not shared.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/secret.h"

namespace quillory_core::v6::noise_protocol {

using crypto::SecretBytes;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kIK = "Noise_IK_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kIX = "Noise_IX_25519_ChaChaPoly_SHA256";
// The framework's limit on one message.
inline constexpr std::size_t kMaxMessageBytes = 65535;

enum class Role : std::uint8_t { Initiator, Responder };

enum class Error : std::uint8_t {
  UnsupportedProtocol,  // a name other than kIK / kIX
  MissingKey,           // IK initiator without the responder's static key
  WrongTurn,            // write/read out of order, or after the end or a failure
  BadMessage,           // too short, too long, or did not authenticate
};

// A ChaChaPoly cipher with the framework's 64-bit little-endian nonce counter.
class CipherState {
 public:
  bool has_key() const { return key_.has_value(); }
  void initialize_key(std::span<const std::uint8_t, 32> key);
  // Without a key these return the input unchanged. Refuse once the nonce
  // counter is exhausted; decryption also refuses a bad tag (counter unchanged).
  std::expected<std::vector<std::uint8_t>, Error> encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                  std::span<const std::uint8_t> plaintext);
  std::expected<std::vector<std::uint8_t>, Error> decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                                  std::span<const std::uint8_t> ciphertext);

 private:
  std::optional<SecretBytes<32>> key_;
  std::uint64_t n_ = 0;
};

class HandshakeState {
 public:
  // Sets up one side. `remote_static` is required for the IK initiator and
  // ignored otherwise (the others learn it from the messages).
  static std::expected<HandshakeState, Error> create(std::string_view protocol_name, Role role,
                                                     std::span<const std::uint8_t, 32> local_static_secret,
                                                     std::optional<Key32> remote_static,
                                                     std::span<const std::uint8_t> prologue);

  // Uses `secret` instead of a fresh ephemeral key. For published vectors and
  // tests only: the product always draws a fresh one.
  void set_ephemeral_for_testing(std::span<const std::uint8_t, 32> secret);

  // The next message of this side with `payload`, or WrongTurn when it is the
  // peer's turn. Any failure ends the handshake.
  std::expected<std::vector<std::uint8_t>, Error> write_message(std::span<const std::uint8_t> payload);
  // Processes the peer's next message and returns its payload. Refuses with
  // BadMessage a message that is short, too long or does not authenticate.
  std::expected<std::vector<std::uint8_t>, Error> read_message(std::span<const std::uint8_t> message);

  // True once every message of the pattern has been written or read.
  bool finished() const;
  // The handshake hash h (final once finished()).
  const Key32& handshake_hash() const { return h_; }
  // The peer's static key, once known.
  const std::optional<Key32>& remote_static() const { return rs_; }
  // The two raw transport keys (initiator to responder, then back); only
  // meaningful once finished().
  std::pair<SecretBytes<32>, SecretBytes<32>> split() const;

 private:
  enum class Token : std::uint8_t { E, S, EE, ES, SE, SS };
  HandshakeState() = default;

  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  std::expected<std::vector<std::uint8_t>, Error> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  std::expected<std::vector<std::uint8_t>, Error> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  std::expected<void, Error> mix_dh(Token t);
  std::span<const Token> current_pattern() const;
  bool my_turn() const;

  bool ik_ = false;
  Role role_ = Role::Initiator;
  SecretBytes<32> s_;
  Key32 s_pub_{};
  std::optional<SecretBytes<32>> e_;
  Key32 e_pub_{};
  std::optional<SecretBytes<32>> fixed_e_;
  std::optional<Key32> rs_;
  std::optional<Key32> re_;
  SecretBytes<32> ck_;
  Key32 h_{};
  CipherState cipher_;
  std::size_t message_index_ = 0;
  bool failed_ = false;
};

}  // namespace quillory_core::v6::noise_protocol
