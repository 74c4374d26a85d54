#pragma once

// H.264 over RTP, received by the renderer itself: packets put back in
// sequence order, then single NAL unit packets, STAP-A aggregates and FU-A
// fragments turned into whole NAL units, each with a four-byte start code,
// handed on the moment its last byte is in. A NAL unit that lost a fragment
// is dropped whole, never handed on with a hole.
//
//   rtp_h264::Depacketizer dep({.reorder = 64, .max_delay_us = 100'000});
//   dep.push(packet_bytes, now_us, [&](const rtp_h264::Unit& u) { decode(u); });
//   dep.expire(now_us, sink);   // when dep.next_expiry_us() has come
//
// Reordering: a packet ahead of the next expected one waits in a queue of
// at most `reorder` packets for at most `max_delay_us`; when the queue is
// full or the oldest waiting packet's time is over, the missing packets are
// given up. The first packet of a stream (or of a new SSRC) sets the
// expected sequence. The reorder buffer, the header reader and the NAL unit
// assembly are those of render/stream/rtp.h; this adds handing each unit on
// at once, the renderer's counts and its restart rule. One thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "render/stream/rtp.h"

namespace quillory_render::rtp_h264 {

inline constexpr std::size_t kRtpHeader = stream::rtp::kHeaderSize;
inline constexpr std::uint8_t kStapA = 24;
inline constexpr std::uint8_t kFuA = 28;

// One whole NAL unit: start code 00 00 00 01 and the unit.
struct Unit {
  std::span<const std::uint8_t> bytes;
  std::uint8_t type = 0;           // nal_unit_type
  std::uint64_t timestamp = 0;     // RTP time stamp, extended past wraps
  bool last_of_access_unit = false;  // came with the RTP marker
};

using Sink = std::function<void(const Unit&)>;

struct Options {
  std::size_t reorder = 64;
  std::uint64_t max_delay_us = 100'000;
};

// The parts of an RTP header the receiver uses; false for a packet that is
// not RTP version 2 or too short for its header, CSRCs, extension and padding.
// The renderer links the base library alone, so it keeps this reader of its
// own (render/stream/rtp.h) instead of the one in core/service/media/rtp.h.
using Header = stream::rtp::Header;
using stream::rtp::parse_header;

class Depacketizer {
 public:
  explicit Depacketizer(Options o = {});

  // Takes one RTP packet received at `now_us` (steady clock); calls `sink`
  // for every unit it completes, in stream order.
  void push(std::span<const std::uint8_t> packet, std::uint64_t now_us, const Sink& sink);
  // Gives up the gap before waiting packets whose time is over at `now_us`.
  void expire(std::uint64_t now_us, const Sink& sink);
  // When the oldest waiting packet's time is over; 0 when none waits.
  std::uint64_t next_expiry_us() const;

  void set_max_delay_us(std::uint64_t us) { options_.max_delay_us = us; }
  // Packets given up as lost and units dropped for a lost fragment, so far.
  std::uint64_t lost_packets() const { return lost_; }
  std::uint64_t dropped_units() const { return dropped_; }
  // Only packets of this payload type are taken (any while negative).
  void set_payload_type(int pt) { payload_type_ = pt; }

 private:
  using Buffer = std::vector<std::uint8_t>;
  class Units;
  void restart(const Header& h);
  void take(std::vector<Buffer>& ready, const Sink& sink);
  void take_in_order(const Header& h, const Sink& sink);
  void emit(std::span<const std::uint8_t> nal, std::uint8_t type, std::uint64_t ts, bool marker, const Sink& sink);
  std::uint64_t extend(std::uint32_t ts);

  Options options_;
  int payload_type_ = -1;
  bool started_ = false;
  std::uint32_t ssrc_ = 0;
  std::uint32_t last_ts_ = 0;
  std::uint64_t ts_high_ = 0;  // wraps of the 32-bit time stamp, shifted
  stream::rtp::Reorder<Buffer> reorder_;
  std::vector<Buffer> ready_;  // handed on by the reorder buffer, not yet taken
  std::vector<Buffer> spare_;  // buffers to reuse
  std::optional<std::uint16_t> next_seq_;  // after the last packet taken
  stream::rtp::AnnexB unit_{stream::Codec::H264};  // the unit being assembled or emitted
  bool counted_ = false;  // the fragments now skipped belong to a unit already counted as dropped
  std::uint64_t lost_ = 0, dropped_ = 0;
  int behind_run_ = 0;  // packets in a row from before the expected one
};

}  // namespace quillory_render::rtp_h264
