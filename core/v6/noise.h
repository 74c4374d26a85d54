#pragma once

// The protocol-6 handshake: one Noise exchange of two messages, IK when the
// initiator holds the responder's pinned static key and IX on first contact.
// A 93-byte prologue binds it to the rendezvous (session id, both device
// numbers) and to the initiator's clear hello (static key and salt). Both
// messages carry empty payloads and every handshake draws a fresh ephemeral.
//
//   auto client = noise::Client::start_inner(me.secret.span(), pinned, ctx, blob);
//   send(client->first_message());
//   // responder:
//   auto answer = noise::respond_inner(host.secret.span(), ctx, blob, pattern, first);
//   // initiator, with the reply:
//   auto keys = std::move(*client).finish(reply);
//   auto session = crypto::Session::from_noise(*keys, crypto::Direction::Initiator);
//
// Peer ephemeral keys are checked for low order before any Noise processing.
// Thread-safety: values owned by one handshake; no shared state.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto/session.h"
#include "core/v6/noise_protocol.h"

namespace quillory_core::v6::noise {

using crypto::NoiseKeys;
using Key32 = std::array<std::uint8_t, 32>;

enum class NoiseError : std::uint8_t {
  UnknownPattern = 0,
  InvalidMessage = 1,
  LowOrderKey = 2,
  StaticKeyMismatch = 3,
};

// The display text of `e`.
std::string_view to_string(NoiseError e);

// Pattern codes, carried as the kind byte of the hello tail and in the prologue.
inline constexpr std::uint8_t kPatternIK = 1;
inline constexpr std::uint8_t kPatternIX = 2;
inline constexpr std::uint8_t kProtocolVersion = 6;
inline constexpr std::size_t kPrologueBytes = 93;
inline constexpr std::size_t kHelloBlobBytes = 64;
// Both messages are written into a buffer of this size; all fit the tail.
inline constexpr std::size_t kMessageBufferBytes = 256;
// Message sizes with empty payloads.
inline constexpr std::size_t kIKFirstBytes = 96;
inline constexpr std::size_t kIKReplyBytes = 48;
inline constexpr std::size_t kIXFirstBytes = 64;
inline constexpr std::size_t kIXReplyBytes = 96;

// Filled identically by both callers: on a relayed rendezvous x is the
// initiator's device number and y the responder's; direct, both are 0.
struct HandshakeContext {
  std::uint64_t session_id = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// The initiator's clear static key followed by its hello salt.
using HelloBlob = std::array<std::uint8_t, kHelloBlobBytes>;

// label ‖ 0x06 ‖ pattern ‖ x ‖ y ‖ session id (big-endian) ‖ blob.
std::array<std::uint8_t, kPrologueBytes> prologue(std::uint8_t pattern, const HandshakeContext& ctx,
                                                  const HelloBlob& blob);

// True when `key` is not 32 bytes or is a low-order Curve25519 point in any
// encoding.
bool low_order(std::span<const std::uint8_t> key);

// The initiator between its first message and the reply.
class Client {
 public:
  // IK toward `pinned` when given, else IX. Fails with InvalidMessage when the
  // message cannot be written.
  static std::expected<Client, NoiseError> start_inner(std::span<const std::uint8_t, 32> own_static_secret,
                                                       std::optional<Key32> pinned,
                                                       const HandshakeContext& ctx, const HelloBlob& blob);

  // As start_inner with a fixed ephemeral secret: for tests and fuzzers only.
  static std::expected<Client, NoiseError> start_inner_with_ephemeral_for_testing(
      std::span<const std::uint8_t, 32> own_static_secret, std::optional<Key32> pinned,
      const HandshakeContext& ctx, const HelloBlob& blob, std::span<const std::uint8_t, 32> ephemeral_secret);

  std::span<const std::uint8_t> first_message() const { return first_message_; }
  std::uint8_t pattern() const { return pattern_; }

  // Processes the responder's reply. Refuses with LowOrderKey a reply shorter
  // than 32 bytes or with a low-order ephemeral (before any Noise work), with
  // InvalidMessage one that does not authenticate (also any prologue
  // difference under IX). Under IX the caller checks the learned key.
  std::expected<NoiseKeys, NoiseError> finish(std::span<const std::uint8_t> reply) &&;

 private:
  static std::expected<Client, NoiseError> start(
      std::span<const std::uint8_t, 32> own_static_secret, std::optional<Key32> pinned,
      const HandshakeContext& ctx, const HelloBlob& blob,
      const std::optional<std::span<const std::uint8_t, 32>>& ephemeral);
  Client(noise_protocol::HandshakeState hs, std::uint8_t pattern, std::vector<std::uint8_t> first)
      : hs_(std::move(hs)), pattern_(pattern), first_message_(std::move(first)) {}

  noise_protocol::HandshakeState hs_;
  std::uint8_t pattern_;
  std::vector<std::uint8_t> first_message_;
};

struct Answer {
  NoiseKeys keys;
  std::vector<std::uint8_t> reply;
};

// The responder's side: reads `first_message` under `pattern` and writes the
// reply. Refuses, in this order: LowOrderKey for a message shorter than 32
// bytes or a low-order ephemeral; UnknownPattern for a code other than 1 or 2;
// InvalidMessage when the message does not authenticate (under IK also when
// the initiator pinned another key, or the prologues differ); LowOrderKey for
// a low-order initiator static key; StaticKeyMismatch when that key is not
// the blob's clear key.
std::expected<Answer, NoiseError> respond_inner(std::span<const std::uint8_t, 32> own_static_secret,
                                                const HandshakeContext& ctx, const HelloBlob& blob,
                                                std::uint8_t pattern,
                                                std::span<const std::uint8_t> first_message);

// The keys of a completed handshake: InvalidMessage when it is not complete or
// has no peer static key, LowOrderKey when that key is low order.
std::expected<NoiseKeys, NoiseError> finish(const noise_protocol::HandshakeState& hs);

}  // namespace quillory_core::v6::noise
