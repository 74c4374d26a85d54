#pragma once

// The protocol-6 tail: the Noise handshake message riding behind the
// version-5 hello material. Readers that do not look for it see a plain
// version-5 hello, because decoders ignore trailing bytes.
//
//   std::vector<uint8_t> d(hello.begin(), hello.end());
//   v6::push_tail(d, v6::kKindIx, noise_msg);
//   if (auto t = v6::direct_tail(datagram)) use(t->kind, t->message);
//
// A tail sits at offset 76 of a Hello/HelloAck datagram (the direct tail) or
// at offset 95 of a handshake blob (the relay tail).
//
// Thread-safety: pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillory_proto::v6 {

inline constexpr std::array<uint8_t, 3> kMagic = {'Q', 'Y', '6'};
inline constexpr uint8_t kVersion = 6;      // written; 6 or more is accepted
inline constexpr uint8_t kKindIk = 1;       // a message of the IK pattern
inline constexpr uint8_t kKindIx = 2;       // a message of the IX pattern
inline constexpr uint8_t kKindRefusal = 255;  // refusal, empty message
inline constexpr std::size_t kHeaderSize = 5;        // magic, version, kind
inline constexpr std::size_t kMaxMessage = 128;      // longest Noise message a tail carries
inline constexpr std::size_t kDirectOffset = 76;     // behind a Hello/HelloAck
inline constexpr std::size_t kRelayOffset = 95;      // inside a handshake blob

struct Tail {
  uint8_t version = 0;
  uint8_t kind = 0;
  std::span<const uint8_t> message;  // views the datagram or blob
};

// Appends magic, version 6, `kind` and `message` to `buf`. A message longer
// than kMaxMessage is a programming error and throws std::length_error.
void push_tail(std::vector<uint8_t>& buf, uint8_t kind, std::span<const uint8_t> message);

// The tail of a received Hello/HelloAck datagram; none unless the datagram is
// 81 to 209 bytes long, carries the magic at 76 and a version of 6 or more.
std::optional<Tail> direct_tail(std::span<const uint8_t> datagram);

// The same for a handshake blob: 100 to 228 bytes, magic at 95.
std::optional<Tail> relay_tail(std::span<const uint8_t> blob);

}  // namespace quillory_proto::v6
