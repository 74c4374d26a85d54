#pragma once

// The fixed domain-separation labels of the peer protocol. Both ends of every
// exchange, and the relay and account-server doubles in testing/, use exactly
// these bytes; they are part of the wire contract and are not configurable.
//
//   crypto::sha256_parts({crypto::labels::bytes(crypto::labels::kV5SessionKey), …});

#include <cstdint>
#include <span>
#include <string_view>

namespace quillory_core::crypto::labels {

// First 23 bytes hashed into a protocol-5 session key.
inline constexpr std::string_view kV5SessionKey = "quillory-v5-session-key";
// First 11 bytes of the protocol-6 Noise prologue.
inline constexpr std::string_view kV6Prologue = "quillory-v6";
// HKDF info of the single protocol-6 re-key after the password step.
inline constexpr std::string_view kV6Rekey = "quillory-v6-session";
// First element of the password exchange's channel identifier.
inline constexpr std::string_view kPakeChannel = "quillory-cpace-1";
// Context of the key proof in the relay registration.
inline constexpr std::string_view kRelayRegistration = "quillory-relay";
// First bytes of every key-proof MAC (relay registration, account server).
inline constexpr std::string_view kKeyProof = "quillory-key-proof-v1";

// Their lengths are fixed by the message layouts that carry them.
static_assert(kV5SessionKey.size() == 23);
static_assert(kV6Prologue.size() == 11);
static_assert(kV6Rekey.size() == 19);
static_assert(kPakeChannel.size() == 16);
static_assert(kRelayRegistration.size() == 14);
static_assert(kKeyProof.size() == 21);

// A label as bytes, for hashing and MAC input.
inline std::span<const std::uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace quillory_core::crypto::labels
