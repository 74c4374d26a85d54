#include "core/v6/noise.h"

#include <algorithm>

#include "core/crypto/labels.h"
#include "core/crypto/primitives.h"
#include "proto/wire.h"

namespace quillory_core::v6::noise {

namespace {

namespace wire = quillory_proto::wire;

using noise_protocol::HandshakeState;
using noise_protocol::Role;

std::optional<std::string_view> protocol_name(std::uint8_t pattern) {
  if (pattern == kPatternIK) return noise_protocol::kIK;
  if (pattern == kPatternIX) return noise_protocol::kIX;
  return std::nullopt;
}

NoiseError from_framework(noise_protocol::Error e) {
  return e == noise_protocol::Error::UnsupportedProtocol ? NoiseError::UnknownPattern
                                                         : NoiseError::InvalidMessage;
}

// The first 32 bytes of every message of both patterns are the sender's
// ephemeral key; a short message or a low-order one is refused unprocessed.
bool bad_ephemeral(std::span<const std::uint8_t> message) {
  return message.size() < 32 || low_order(message.first(32));
}

}  // namespace

std::string_view to_string(NoiseError e) {
  switch (e) {
    case NoiseError::UnknownPattern:
      return "unknown Noise pattern";
    case NoiseError::InvalidMessage:
      return "the Noise message is not valid";
    case NoiseError::LowOrderKey:
      return "a Noise peer key is a low-order point";
    case NoiseError::StaticKeyMismatch:
      return "the Noise static key is not the clear key of the blob";
  }
  return "unknown Noise error";
}

std::array<std::uint8_t, kPrologueBytes> prologue(std::uint8_t pattern, const HandshakeContext& ctx,
                                                  const HelloBlob& blob) {
  std::array<std::uint8_t, kPrologueBytes> p{};
  const auto label = crypto::labels::bytes(crypto::labels::kV6Prologue);
  std::copy(label.begin(), label.end(), p.begin());
  p[11] = kProtocolVersion;
  p[12] = pattern;
  wire::put_be32(&p[13], ctx.x);
  wire::put_be32(&p[17], ctx.y);
  wire::put_be64(&p[21], ctx.session_id);
  std::copy(blob.begin(), blob.end(), p.begin() + 29);
  return p;
}

bool low_order(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return true;
  // After clamping this scalar is a multiple of 8, which sends every point of
  // order 1, 2, 4 or 8 to zero and no other point.
  std::array<std::uint8_t, 32> scalar;
  scalar.fill(0x01);
  return !crypto::x25519(scalar, key.first<32>()).has_value();
}

std::expected<Client, NoiseError> Client::start_inner(std::span<const std::uint8_t, 32> own_static_secret,
                                                      std::optional<Key32> pinned,
                                                      const HandshakeContext& ctx, const HelloBlob& blob) {
  return start(own_static_secret, pinned, ctx, blob, std::nullopt);
}

std::expected<Client, NoiseError> Client::start_inner_with_ephemeral_for_testing(
    std::span<const std::uint8_t, 32> own_static_secret, std::optional<Key32> pinned,
    const HandshakeContext& ctx, const HelloBlob& blob, std::span<const std::uint8_t, 32> ephemeral_secret) {
  return start(own_static_secret, pinned, ctx, blob, ephemeral_secret);
}

std::expected<Client, NoiseError> Client::start(
    std::span<const std::uint8_t, 32> own_static_secret, std::optional<Key32> pinned,
    const HandshakeContext& ctx, const HelloBlob& blob,
    const std::optional<std::span<const std::uint8_t, 32>>& ephemeral) {
  const std::uint8_t pattern = pinned ? kPatternIK : kPatternIX;
  const auto pro = prologue(pattern, ctx, blob);
  auto hs = HandshakeState::create(*protocol_name(pattern), Role::Initiator, own_static_secret, pinned, pro);
  if (!hs) return std::unexpected(from_framework(hs.error()));
  if (ephemeral) hs->set_ephemeral_for_testing(*ephemeral);
  auto first = hs->write_message({});
  if (!first || first->size() > kMessageBufferBytes) return std::unexpected(NoiseError::InvalidMessage);
  return Client(std::move(*hs), pattern, std::move(*first));
}

std::expected<NoiseKeys, NoiseError> Client::finish(std::span<const std::uint8_t> reply) && {
  if (bad_ephemeral(reply)) return std::unexpected(NoiseError::LowOrderKey);
  if (!hs_.read_message(reply)) return std::unexpected(NoiseError::InvalidMessage);
  return noise::finish(hs_);
}

std::expected<Answer, NoiseError> respond_inner(std::span<const std::uint8_t, 32> own_static_secret,
                                                const HandshakeContext& ctx, const HelloBlob& blob,
                                                std::uint8_t pattern,
                                                std::span<const std::uint8_t> first_message) {
  if (bad_ephemeral(first_message)) return std::unexpected(NoiseError::LowOrderKey);
  const auto name = protocol_name(pattern);
  if (!name) return std::unexpected(NoiseError::UnknownPattern);
  const auto pro = prologue(pattern, ctx, blob);
  auto hs = HandshakeState::create(*name, Role::Responder, own_static_secret, std::nullopt, pro);
  if (!hs) return std::unexpected(from_framework(hs.error()));
  if (!hs->read_message(first_message)) return std::unexpected(NoiseError::InvalidMessage);

  const auto& initiator_static = hs->remote_static();
  if (!initiator_static) return std::unexpected(NoiseError::InvalidMessage);
  if (low_order(*initiator_static)) return std::unexpected(NoiseError::LowOrderKey);
  if (!std::equal(initiator_static->begin(), initiator_static->end(), blob.begin()))
    return std::unexpected(NoiseError::StaticKeyMismatch);

  auto reply = hs->write_message({});
  if (!reply || reply->size() > kMessageBufferBytes) return std::unexpected(NoiseError::InvalidMessage);
  auto keys = finish(*hs);
  if (!keys) return std::unexpected(keys.error());
  return Answer{std::move(*keys), std::move(*reply)};
}

std::expected<NoiseKeys, NoiseError> finish(const HandshakeState& hs) {
  if (!hs.finished() || !hs.remote_static()) return std::unexpected(NoiseError::InvalidMessage);
  if (low_order(*hs.remote_static())) return std::unexpected(NoiseError::LowOrderKey);
  auto [k1, k2] = hs.split();
  NoiseKeys keys;
  keys.remote_static = *hs.remote_static();
  keys.handshake_hash = hs.handshake_hash();
  keys.k1 = k1;
  keys.k2 = k2;
  return keys;
}

}  // namespace quillory_core::v6::noise
