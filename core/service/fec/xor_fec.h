#pragma once

// XOR parity of the video stream: after every group of consecutive RTP
// packets the host sends one parity packet (media kind 3) that is the XOR of
// the group, and the viewer rebuilds any single packet lost from it.
//
//   fec::FecEncoder enc;  enc.set_group_size(10);
//   if (auto parity = enc.push(seq, rtp)) send_after_packet(*parity);
//
//   // A caller that keeps the packets it sent lends the group's earlier ones
//   // when the group closes, and the parity is folded in one pass:
//   auto parity = enc.push_lent(seq, rtp, [&](std::uint16_t s) {
//     const auto* p = history.recent(s);  // retransmit::RetransmitHistory
//     return p ? p->data() : std::span<const std::uint8_t>();
//   });
//
//   fec::FecDecoder dec;  dec.history().push_shared(seq, pkt.share());
//   if (auto rebuilt = dec.on_parity(frame.subspan(1))) deliver(*rebuilt);
//
// Parity packet: 3, base u16 BE, count u8, XOR of the lengths u16 BE, then
// the XOR of the group's packets zero-extended to the longest.
// Not thread-safe: each belongs to one task.

#include <algorithm>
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

// dst[0, n) = the XOR of `sources`, each zero-extended (or cut) to n bytes,
// in one pass over dst. dst may be the start of one of the sources.
void xor_fold(std::uint8_t* dst, std::size_t n, std::span<const std::span<const std::uint8_t>> sources);

namespace detail {
#if defined(__x86_64__)
// xor_fold's forms on x86-64; xor_fold picks the widest the CPU has, once.
// Tests call each one the machine can run.
void xor_fold_avx512(std::uint8_t* dst, std::size_t n, std::span<const std::span<const std::uint8_t>> sources);
void xor_fold_avx2(std::uint8_t* dst, std::size_t n, std::span<const std::span<const std::uint8_t>> sources);
void xor_fold_sse2(std::uint8_t* dst, std::size_t n, std::span<const std::span<const std::uint8_t>> sources);
#endif
}  // namespace detail

class FecEncoder {
 public:
  // The parity packet when `packet` completes a group; nothing otherwise.
  // Packets that are empty or longer than 1500 bytes, and every packet while
  // the group size is 0, are ignored. A break in the sequence numbers drops
  // the open group without parity and starts a new one.
  std::optional<Bytes> push(std::uint16_t seq, std::span<const std::uint8_t> packet);

  // The same, for a caller that still holds the group's earlier packets when
  // `packet` closes it: lend(s) gives the bytes of packet s (an empty span
  // when it is no longer held), and the parity is folded from them in one
  // pass. A group whose lent packets are missing or differ in length from
  // the ones pushed is dropped without parity. Do not mix with push() on
  // one encoder.
  template <class Lend>
  std::optional<Bytes> push_lent(std::uint16_t seq, std::span<const std::uint8_t> packet, Lend&& lend) {
    if (!take_lent(seq, packet)) return std::nullopt;
    for (std::uint8_t i = 0; i + 1 < count_; ++i) {
      lent_[i] = lend(static_cast<std::uint16_t>(base_ + i));
      if (lent_[i].size() != lengths_[i]) {
        drop_group();
        return std::nullopt;
      }
    }
    lent_[count_ - 1] = packet;
    return close_lent();
  }

  // Packets per group; 0 switches the encoder off. Empties the open group.
  void set_group_size(std::uint8_t size);
  std::uint8_t group_size() const { return group_size_; }

 private:
  void drop_group() {
    acc_len_ = 0;
    length_xor_ = 0;
    count_ = 0;
  }
  // push_lent's bookkeeping: true when `packet` closes the group.
  bool take_lent(std::uint16_t seq, std::span<const std::uint8_t> packet);
  // The parity of the group whose packets are in lent_.
  Bytes close_lent();
  // The same checks and sequence tracking for both forms; false when the
  // packet is ignored.
  bool start(std::uint16_t seq, std::span<const std::uint8_t> packet);

  // The open group's XOR (push). Aligned to a cache line so the folding loop's
  // stores never split one; only the first acc_len_ bytes are live.
  alignas(64) std::array<std::uint8_t, kMaxFecPacket> accumulator_;
  std::size_t acc_len_ = 0;
  std::uint16_t length_xor_ = 0;
  std::uint8_t count_ = 0;
  std::optional<std::uint16_t> next_expected_;
  std::uint16_t base_ = 0;
  std::uint8_t group_size_ = 0;
  // push_lent: the lengths of the open group's packets, and their bytes
  // while the group closes.
  std::array<std::uint16_t, 256> lengths_{};
  std::array<std::span<const std::uint8_t>, 256> lent_{};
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
  std::vector<std::span<const std::uint8_t>> sources_;  // scratch: parity and members
};

// Inline: the lent form's per-packet work is this bookkeeping alone.
inline bool FecEncoder::start(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxFecPacket || group_size_ == 0) return false;
  if (next_expected_ != seq) {
    drop_group();
    base_ = seq;
  } else if (count_ == 0) {
    base_ = seq;
  }
  next_expected_ = static_cast<std::uint16_t>(seq + 1);
  return true;
}

inline bool FecEncoder::take_lent(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  if (!start(seq, packet)) return false;
  lengths_[count_] = static_cast<std::uint16_t>(packet.size());
  acc_len_ = std::max(acc_len_, packet.size());
  length_xor_ ^= static_cast<std::uint16_t>(packet.size());
  ++count_;
  return count_ >= group_size_;
}

}  // namespace quillory_core::service::fec
