#pragma once

// Key proofs: an HMAC over a fixed label and two byte strings, keyed with an
// X25519 shared secret, that shows the holder of a static key to a server
// that knows its public key (the relay's registration check, the account
// server's requests that name a purpose below).
//
//   auto proof = connection::key_proof(identity.secret.span(), server_key, label, challenge);
//   if (!proof) …  // the server key is a low-order point: send no proof
//
// Thread-safety: pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillory_core::connection {

// What a key proof to the account server is for. The purpose enters the MAC
// (it is never sent), so a proof made for one request cannot stand in for
// another. The app, the service and the account-server double read this one
// table; the account server holds the same texts.
inline constexpr std::string_view kDeviceReportPurpose = "device";     // the device report
inline constexpr std::string_view kRelayKeyPurpose = "relay-key";      // relay access of a user or a machine
inline constexpr std::string_view kGuestRelayPurpose = "guest-relay";  // relay access in guest mode
inline constexpr std::string_view kKvmPurpose = "kvm-key";             // machine enrolment
inline constexpr std::array<std::string_view, 4> kProofPurposes = {kDeviceReportPurpose, kRelayKeyPurpose,
                                                                   kGuestRelayPurpose, kKvmPurpose};

// Their lengths are shared with the account server.
static_assert(kDeviceReportPurpose.size() == 6);
static_assert(kRelayKeyPurpose.size() == 9);
static_assert(kGuestRelayPurpose.size() == 11);
static_assert(kKvmPurpose.size() == 7);

// HMAC-SHA-256 keyed with `shared` over: the 21-byte key-proof label, 0, a, 0,
// b, 0, `public_key`.
std::array<std::uint8_t, 32> key_proof_mac(std::span<const std::uint8_t, 32> shared,
                                           std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                           std::span<const std::uint8_t, 32> public_key);

// key_proof_mac over X25519(`secret`, `peer_public`), a, b and the public key
// of `secret`. Nothing when the shared secret is not contributory (a
// low-order peer key).
std::optional<std::array<std::uint8_t, 32>> key_proof(std::span<const std::uint8_t, 32> secret,
                                                      std::span<const std::uint8_t, 32> peer_public,
                                                      std::span<const std::uint8_t> a,
                                                      std::span<const std::uint8_t> b);

}  // namespace quillory_core::connection
