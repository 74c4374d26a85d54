#pragma once

// The device's long-term X25519 key pair and the protocol-5 key agreement that
// turns two hellos into a session. The 32-byte secret is the only persistent
// state; whoever owns the identity file stores it and rebuilds the Identity
// with from_secret_bytes.
//
//   auto me = crypto::Identity::from_secret_bytes(stored);
//   auto s = me.session(peer_key, crypto::Direction::Responder, sid, my_salt, their_salt);
//   if (!s) log->warn("hello: {}", crypto::to_string(s.error()));
//
// Thread-safety: a plain value; const methods may run concurrently.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "base/rt/clock.h"
#include "core/crypto/error.h"
#include "core/crypto/secret.h"
#include "core/crypto/session.h"

namespace quillory_core::crypto {

struct Identity {
  SecretBytes<32> secret;                     // X25519 scalar as stored (X25519 clamps it)
  std::array<std::uint8_t, 32> public_key{};  // X25519(secret, 9)

  // A new identity from the operating system's random source.
  static Identity generate();
  // The identity whose secret is `secret`.
  static Identity from_secret_bytes(std::span<const std::uint8_t, 32> secret);

  // The identity kept in the key file at `path` (exactly 32 raw bytes), made
  // and stored owner-only when the file is missing. Never fails and never
  // overwrites a key file:
  // - 32 bytes: that key; group and other bits of the file are cleared;
  // - another length: the file is moved aside to `path` + ".bad" and a new key
  //   is stored (a warning names the backup); when the move fails, a
  //   temporary key that is not stored;
  // - unreadable (not missing) or not storable: a temporary key, with a warning;
  // - a racing writer stored its key first: that key (re-read from the file).
  // Logs to quillory_core::crypto, never the key. Blocking file work.
  static Identity load_or_create(const std::filesystem::path& path);

  // The version-5 session with `peer_public`. Both ends get the same key
  // whatever order they pass the salts in. Refuses a low-order peer key with
  // CryptoError::LowOrderPeerKey.
  std::expected<Session, CryptoError> session(
      std::span<const std::uint8_t, 32> peer_public, Direction direction, std::uint64_t session_id,
      std::span<const std::uint8_t, 32> salt_a, std::span<const std::uint8_t, 32> salt_b,
      const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock()) const;
};

// 32 fresh random bytes: the salt of a hello.
std::array<std::uint8_t, 32> random_salt();

}  // namespace quillory_core::crypto
