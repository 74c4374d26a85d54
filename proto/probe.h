#pragma once

// The fixed-size peer packets: punch probes and their answers (plain and
// signed) and the direct hello pair. Built on the stack in arrays of exactly
// their wire size, without touching the heap.
//
//   auto p = probe::punch_packet(session, round);          // 16 bytes
//   auto h = probe::hello_packet(session, my_pub, salt);   // 76 bytes; a v6 tail may follow
//
// Thread-safety: pure functions.

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/messages.h"

namespace quillory_proto::probe {

// Encodes `msg` into exactly N bytes (16, 32 or 76). A message whose encoding
// is not N bytes long is a programming error and throws std::logic_error.
template <std::size_t N>
std::array<uint8_t, N> encode_fixed(const PeerMsg& msg) {
  static_assert(N == kPunchSize || N == kSignedPunchSize || N == kHelloSize);
  return wire::encode_fixed_with<N>([&](wire::Writer& w) { put(w, msg); });
}

std::array<uint8_t, kPunchSize> punch_packet(uint64_t session, uint32_t seq);
std::array<uint8_t, kPunchSize> punch_ack_packet(uint64_t session, uint32_t seq);
std::array<uint8_t, kSignedPunchSize> signed_punch_packet(uint64_t session, uint32_t seq, const PunchTag& tag);
std::array<uint8_t, kSignedPunchSize> signed_punch_ack_packet(uint64_t session, uint32_t seq, const PunchTag& tag);
std::array<uint8_t, kHelloSize> hello_packet(uint64_t session, const PublicKey& pubkey, const Salt& salt);
std::array<uint8_t, kHelloSize> hello_ack_packet(uint64_t session, const PublicKey& pubkey, const Salt& salt);

}  // namespace quillory_proto::probe
