#pragma once

// Reed-Solomon parity of the video stream. The host groups the RTP packets
// of each video frame into a block, turns each packet into a data shard (its
// length u16 big-endian, the packet, zeros up to the block's shard length)
// and sends the parity shards (media kind 4) right after the packet that
// closed the block. The viewer rebuilds as many lost packets of a block as
// parity shards arrived.
//
//   fec::RsFecEncoder enc;  enc.set_ratio(0.2f);
//   for (auto& parity : enc.push(seq, rtp)) send_after_packet(parity);
//
//   fec::RsFecDecoder dec;  dec.history().push_shared(seq, pkt.share());
//   for (auto& r : dec.on_parity(frame.subspan(1))) deliver(r);
//
// Parity packet: 4, first u16 BE, k u8, m u8, index u8, shard length u16 BE,
// then the parity shard. Not thread-safe: each belongs to one task.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/service/fec/history.h"
#include "core/service/fec/xor_fec.h"

namespace quillory_core::service::fec {

// Most data shards in one code block; longer frames are split.
inline constexpr std::size_t RS_MAX_DATA = 200;
inline constexpr std::size_t kRsHeader = 8;  // with the kind byte
inline constexpr std::size_t kRsDecoderHistory = 1024;
// Blocks a decoder waits on at once; the oldest goes first.
inline constexpr std::size_t kMaxOpenBlocks = 32;
// Smallest RTP packet (its fixed header) the encoder takes.
inline constexpr std::size_t kMinRtpPacket = 12;
// The ratio a decoder reports is capped here.
inline constexpr float kMaxReportedRatio = 0.3f;
// Changes of the ratio smaller than this are ignored.
inline constexpr float kRatioEpsilon = 0.0001f;

// Appends the parity packets of one block: k data shards, all of one length,
// starting at RTP sequence number `first`. m = ceil(ratio * k), at least 1
// and at most 255 - k. Appends nothing when the shards differ in length or
// no coder exists for (k, m). Coders are cached per thread (4 most recent).
void encode_rs_data(std::uint16_t first, std::span<const Bytes> shards, std::size_t k, std::vector<Bytes>& out,
                    float ratio);

// The same parity packets written into `parity`, whose elements' storage is
// reused: a caller that keeps one vector across blocks of one shape encodes
// without allocating. On return `parity` holds exactly the m packets; it is
// left empty when nothing would be appended above.
void encode_rs_parity(std::uint16_t first, std::span<const Bytes> shards, std::size_t k, float ratio,
                      std::vector<Bytes>& parity);

class RsFecEncoder {
 public:
  // Feeds one video RTP packet in sending order; returns the parity packets
  // to send after it (often none). The open block closes with parity on the
  // marker bit or on a timestamp change; a gap in the sequence numbers, a
  // packet shorter than 12 or longer than 1500 bytes, or a ratio of 0 drop
  // it without parity.
  std::vector<Bytes> push(std::uint16_t seq, std::span<const std::uint8_t> packet);

  // Closes the open block and appends its parity packets (nothing for an
  // empty block; dropped without parity while the ratio is 0 or less).
  void flush(std::vector<Bytes>& out);

  // Clamps to at least 0; ignores changes of 0.0001 or less.
  void set_ratio(float ratio);
  float ratio() const { return ratio_; }

 private:
  void drop_block() { pending_.clear(); }

  std::vector<Bytes> pending_;  // the open block's data shards, unpadded
  std::optional<std::uint32_t> timestamp_;
  std::optional<std::uint16_t> next_expected_;
  float ratio_ = 0.0f;
  std::uint16_t first_ = 0;
};

class RsFecDecoder {
 public:
  RsFecDecoder() : history_(kRsDecoderHistory) {}

  // `p` is a parity packet without its kind byte. Returns the packets of its
  // block rebuilt once enough parity has arrived, in data-shard order, and
  // adds them to the history; empty for a malformed packet, a packet whose
  // shard length differs from its block's, a block still waiting for parity
  // and a block with nothing missing (which is closed).
  std::vector<Repaired> on_parity(std::span<const std::uint8_t> p);

  // Empties the history and drops the open blocks.
  void reset();

  // m / k of the last parity seen for a block of more than 9 shards, at most
  // 0.3; 0 before that.
  float ratio() const { return ratio_; }
  PacketHistory& history() { return history_; }
  std::size_t open_blocks() const { return blocks_.size(); }

 private:
  struct RsBlock {
    std::uint16_t first = 0;
    std::uint8_t k = 0;
    std::uint16_t shard_len = 0;
    std::vector<std::optional<Bytes>> slots;  // one per parity index
  };

  // Position of the open block for (first, k, m), opened if there is none.
  std::size_t block_for(std::uint16_t first, std::uint8_t k, std::uint8_t m, std::uint16_t shard_len);
  std::vector<Repaired> repair(const RsBlock& block, const std::vector<bool>& missing);

  PacketHistory history_;
  std::deque<RsBlock> blocks_;  // oldest first
  float ratio_ = 0.0f;
};

}  // namespace quillory_core::service::fec
