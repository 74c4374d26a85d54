#pragma once

// XOR parity of the video stream: after every group of consecutive RTP
// packets the host sends one parity packet (media kind 3) that is the XOR of
// the group, and the viewer rebuilds any single packet lost from it.
//
//   fec::FecEncoder enc;  enc.set_group_size(10);
//   if (auto parity = enc.push(seq, rtp)) send_after_packet(*parity);
//
//   fec::FecDecoder dec;  dec.history().push_shared(seq, pkt.share());
//   if (auto rebuilt = dec.on_parity(frame.subspan(1))) deliver(*rebuilt);
//
// Parity packet: 3, base u16 BE, count u8, XOR of the lengths u16 BE, then
// the XOR of the group's packets zero-extended to the longest.
// Not thread-safe: each belongs to one task.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/service/fec/history.h"

namespace quillory_core::service::fec {

using Bytes = std::vector<std::uint8_t>;

// Largest RTP packet the parity covers (and the most parity bytes a packet holds).
inline constexpr std::size_t kMaxFecPacket = 1500;
inline constexpr std::size_t kXorHeader = 6;       // with the kind byte
inline constexpr std::size_t kXorDecoderHistory = 512;

// A packet rebuilt from parity.
struct Repaired {
  std::uint16_t seq = 0;
  PacketBytes bytes;
};

struct XorGroup {
  // The parity packet of a group, kind byte included.
  static Bytes frame(std::uint16_t base, std::uint8_t count, std::uint16_t length_xor,
                     std::span<const std::uint8_t> accumulator);
};

class FecEncoder {
 public:
  // The parity packet when `packet` completes a group; nothing otherwise.
  // Packets that are empty or longer than 1500 bytes, and every packet while
  // the group size is 0, are ignored. A break in the sequence numbers drops
  // the open group without parity and starts a new one.
  std::optional<Bytes> push(std::uint16_t seq, std::span<const std::uint8_t> packet);

  // Packets per group; 0 switches the encoder off. Empties the open group.
  void set_group_size(std::uint8_t size);
  std::uint8_t group_size() const { return group_size_; }

 private:
  void drop_group();

  // The open group's XOR. Aligned to a cache line so the folding loop's
  // stores never split one; only the first acc_len_ bytes are live.
  alignas(64) std::array<std::uint8_t, kMaxFecPacket> accumulator_;
  std::size_t acc_len_ = 0;
  std::uint16_t length_xor_ = 0;
  std::uint8_t count_ = 0;
  std::optional<std::uint16_t> next_expected_;
  std::uint16_t base_ = 0;
  std::uint8_t group_size_ = 0;
};

class FecDecoder {
 public:
  FecDecoder() : history_(kXorDecoderHistory) {}

  // `p` is a parity packet without its kind byte. The one packet of its group
  // missing from the history, rebuilt and added to the history; nothing when
  // the packet is malformed (count 0, no or more than 1500 parity bytes), no
  // packet or more than one is missing, or the rebuilt length is impossible.
  std::optional<Repaired> on_parity(std::span<const std::uint8_t> p);

  // Empties the history; last_count stays.
  void reset() { history_.clear(); }

  // Group size of the last accepted parity packet; 0 before the first.
  std::uint8_t last_count() const { return last_count_; }
  PacketHistory& history() { return history_; }

 private:
  PacketHistory history_;
  std::uint8_t last_count_ = 0;
  std::bitset<256> seen_;  // scratch: group offsets met in one on_parity call
  Bytes work_;             // scratch: the parity bytes being folded
};

}  // namespace quillory_core::service::fec
