#pragma once

// Receive-side RTP for one video stream: a reorder buffer that hands packets
// on in sequence order with a bounded wait, and a depacketizer that rebuilds
// H.264 (RFC 6184: single NAL unit, STAP-A, FU-A) and HEVC (RFC 7798: single,
// aggregation, fragmentation unit) NAL units into Annex-B access units and
// marks key frames. The renderer receives H.264 on it and recordings are made
// from it.
//
//   rtp::Reorder<Packet> reorder(512);
//   std::vector<Packet> ready;
//   reorder.push_into(std::move(packet), received, std::chrono::milliseconds(250), ready);
//   rtp::Depacketizer depacketizer(Codec::H264);
//   for (const Packet& p : ready)
//     if (auto unit = depacketizer.push(rtp::packet_bytes(p))) {
//       write(unit->data, unit->key);
//       depacketizer.recycle(std::move(unit->data));   // optional: saves an allocation
//     }
//
// Plain single-threaded values: they never block and never fail; what they
// cannot use is dropped. Memory is bounded: a reorder buffer holds at most
// its length in packets, and an access unit or fragment past kMaxUnitBytes is
// given up.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "render/stream.h"

namespace quillory_render::stream::rtp {

inline constexpr std::size_t kHeaderSize = 12;
// The largest access unit (and fragmented NAL unit) assembled: a stream
// without markers or a fragment without its end would otherwise grow without
// bound. Far above any real frame.
inline constexpr std::size_t kMaxUnitBytes = std::size_t{64} << 20;

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The parts of an RTP header a receiver uses. parse_header() returns false
// for a packet that is not RTP version 2, or is too short for its header,
// CSRCs and extension, or whose padding count (RFC 3550: the last byte,
// counting itself) is 0 or runs into the header; `payload` has the padding
// taken off.
struct Header {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::span<const std::uint8_t> payload;
};
bool parse_header(std::span<const std::uint8_t> packet, Header& out);

// The bytes of a packet held by a Reorder: the packet itself where it is a
// byte container, else its data().
template <class Packet>
std::span<const std::uint8_t> packet_bytes(const Packet& p) {
  if constexpr (std::is_convertible_v<const Packet&, std::span<const std::uint8_t>>) {
    return p;
  } else {
    return p.data();
  }
}

// Puts the packets of one stream back in sequence-number order. A packet
// ahead of the expected one waits in the queue until the packets before it
// come, until the queue holds `max_len` packets, or until the first in line
// has waited `max_wait`; the missing ones are then given up. Packets it cannot
// place (too short, late, of the previous SSRC) are handed on unchanged for
// the depacketizer to judge. A new SSRC hands on the old stream's queue and
// starts over.
template <class Packet>
class Reorder {
 public:
  struct QueuedPacket {
    Packet packet;
    Instant received;
    std::uint16_t seq = 0;
  };
  // What happened to the packet just pushed.
  enum class Placed : std::uint8_t {
    Passed,     // shorter than a header, or a late packet of the previous SSRC: handed on
    Released,   // the expected one, or the first of a stream: handed on with what it unblocked
    Behind,     // older than the expected one: handed on alone
    Queued,     // ahead of the expected one: waits
    Duplicate,  // already waiting: dropped
  };

  explicit Reorder(std::size_t max_len) : max_len_(std::max<std::size_t>(max_len, 1)) {}

  // Takes `packet`, received at `received`, and appends to `out` every packet
  // that may go on now, in order.
  Placed push_into(Packet packet, Instant received, Duration max_wait, std::vector<Packet>& out) {
    const std::span<const std::uint8_t> b = packet_bytes(packet);
    if (b.size() < kHeaderSize) {
      out.push_back(std::move(packet));
      return Placed::Passed;
    }
    const auto seq = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    const std::uint32_t ssrc = (std::uint32_t{b[8]} << 24) | (std::uint32_t{b[9]} << 16) |
                               (std::uint32_t{b[10]} << 8) | std::uint32_t{b[11]};
    if (ssrc_ && *ssrc_ != ssrc) {
      if (previous_ssrc_ == ssrc) {
        out.push_back(std::move(packet));
        return Placed::Passed;
      }
      previous_ssrc_ = ssrc_;
      for (QueuedPacket& q : queue_) out.push_back(std::move(q.packet));
      queue_.clear();
      expected_.reset();
    }
    ssrc_ = ssrc;
    const Placed placed = place(std::move(packet), received, seq, out);
    while (!queue_.empty() && received - queue_.front().received >= max_wait) give_up_gap(out);
    return placed;
  }

  // Hands on the queued packets that continue the expected sequence.
  void drain(std::vector<Packet>& out) {
    while (!queue_.empty() && expected_ && queue_.front().seq == *expected_) {
      out.push_back(std::move(queue_.front().packet));
      queue_.pop_front();
      *expected_ = static_cast<std::uint16_t>(*expected_ + 1);
    }
  }

  // Gives up the gap before the first queued packet: it becomes the expected
  // one and the run from it is handed on. Nothing when the queue is empty.
  void give_up_gap(std::vector<Packet>& out) {
    if (queue_.empty()) return;
    expected_ = queue_.front().seq;
    drain(out);
  }

  // Hands on everything queued in sequence order, gaps given up.
  void flush(std::vector<Packet>& out) {
    while (!queue_.empty()) give_up_gap(out);
  }

  // Forgets the stream: the queue is dropped, SSRCs and sequence cleared.
  void reset() {
    queue_.clear();
    ssrc_.reset();
    previous_ssrc_.reset();
    expected_.reset();
  }

  const std::deque<QueuedPacket>& queue() const { return queue_; }
  std::optional<std::uint16_t> expected() const { return expected_; }
  std::size_t max_len() const { return max_len_; }

 private:
  Placed place(Packet&& packet, Instant received, std::uint16_t seq, std::vector<Packet>& out) {
    if (!expected_ || seq == *expected_) {
      expected_ = static_cast<std::uint16_t>(seq + 1);
      out.push_back(std::move(packet));
      drain(out);
      return Placed::Released;
    }
    if (static_cast<std::int16_t>(seq - *expected_) < 0) {
      out.push_back(std::move(packet));
      return Placed::Behind;
    }
    const std::uint16_t ahead = distance(seq);
    const auto at = std::lower_bound(queue_.begin(), queue_.end(), ahead,
                                     [this](const QueuedPacket& q, std::uint16_t d) { return distance(q.seq) < d; });
    if (at != queue_.end() && at->seq == seq) return Placed::Duplicate;
    queue_.insert(at, QueuedPacket{std::move(packet), received, seq});
    if (queue_.size() >= max_len_) give_up_gap(out);
    return Placed::Queued;
  }
  // How far `seq` is ahead of the expected one, modulo 2^16.
  std::uint16_t distance(std::uint16_t seq) const { return static_cast<std::uint16_t>(seq - *expected_); }

  std::deque<QueuedPacket> queue_;  // ahead of expected_, in sequence order
  std::optional<std::uint32_t> ssrc_;
  std::optional<std::uint32_t> previous_ssrc_;
  std::size_t max_len_;
  std::optional<std::uint16_t> expected_;
};

// What one RTP payload carries, handed on in order by split_payload(): whole
// NAL units, and pieces of fragmented ones with their fragment header and
// the NAL unit header rebuilt from it.
class PayloadSink {
 public:
  // `ends_payload`: nothing of the payload follows this unit.
  virtual void nal(std::span<const std::uint8_t> unit, bool ends_payload) = 0;
  virtual void fragment(std::span<const std::uint8_t> data, std::uint8_t fu_header,
                        std::span<const std::uint8_t> nal_header) = 0;

 protected:
  ~PayloadSink() = default;
};

// Splits an RTP payload of `codec`. H.264: types 1-23 are one unit, STAP-A
// (24) gives each aggregated unit (a size of 0 gives an empty one; a size past
// the end stops it), FU-A (28) a fragment; other types are ignored. HEVC:
// types below 48 are one unit, 48 gives each aggregated unit (stopping at a
// size of 0 or past the end), 49 a fragment; 50 and above are ignored. AV1
// payloads give nothing. False for a payload that carries nothing at all, not
// even the end of a unit that its RTP marker would close: an empty one, and
// one cut inside its fragment header (an H.264 FU-A of 1 byte, an HEVC
// payload under 2 bytes or an HEVC fragmentation unit of 2).
bool split_payload(Codec codec, std::span<const std::uint8_t> payload, PayloadSink& sink);

// One access unit being assembled: NAL units, each behind the start code
// 00 00 00 01, and a fragmented NAL unit being gathered.
class AnnexB {
 public:
  enum class Step : std::uint8_t {
    Ignored,    // no fragment in progress: its start was lost
    Gathering,  // added to the fragment in progress
    Finished,   // the fragment's end: the whole NAL unit joined the unit
    TooLarge,   // the unit would pass kMaxUnitBytes: unit and fragment given up
  };
  struct Collected {
    Step step = Step::Ignored;
    bool dropped_unfinished = false;  // a start bit discarded an unfinished fragment
  };

  explicit AnnexB(Codec codec = Codec::H264) : codec_(codec) {}

  // Appends the start code and `nal` to the unit and notes a key NAL unit (an
  // empty one is no key unit but still gets its start code). False when the
  // unit would pass kMaxUnitBytes: unit and fragment are then given up.
  bool append_nal(std::span<const std::uint8_t> nal);
  // One piece of a fragmented NAL unit: a start bit (0x80) begins it behind
  // the start code and `nal_header`, an end bit (0x40) ends it and appends it
  // to the unit; both may come in one piece.
  Collected collect_fragment(std::span<const std::uint8_t> data, std::uint8_t fu_header,
                             std::span<const std::uint8_t> nal_header);
  // Discards an unfinished fragment; true when there was one.
  bool drop_fragment();
  // Discards the unit, the fragment and the key flag.
  void clear();
  // Moves the unit out; unit and key flag start over, a fragment stays.
  std::vector<std::uint8_t> take_unit();
  // A unit's bytes that their owner is done with: the next unit is gathered
  // into them when nothing is gathered yet, saving an allocation per frame.
  void recycle(std::vector<std::uint8_t>&& spent);

  std::span<const std::uint8_t> unit() const { return std::span<const std::uint8_t>(bytes_).first(complete_); }
  bool key() const { return key_; }
  bool in_fragment() const { return in_fragment_; }
  Codec codec() const { return codec_; }

  // Whether a NAL unit with this header makes its access unit a key frame:
  // H.264 IDR slices and SPS; HEVC IRAP pictures (types 16-21), VPS, SPS and PPS.
  static bool is_key_nal(Codec codec, std::span<const std::uint8_t> nal);

 private:
  // The unit's bytes, then (while in_fragment_) the fragment being gathered:
  // its start code and NAL header first. Gathering in place saves a copy.
  std::vector<std::uint8_t> bytes_;
  std::size_t complete_ = 0;  // bytes of whole NAL units, the unit proper
  bool in_fragment_ = false;
  bool key_ = false;
  std::size_t last_size_ = 0;  // of the unit taken last, to reserve the next one
  Codec codec_;
};

// One whole frame in Annex-B form.
struct AccessUnit {
  std::vector<std::uint8_t> data;
  std::uint32_t rtp_timestamp = 0;  // of the packet that completed it
  bool key = false;
};

// Rebuilds the access units of one stream from its packets in sequence
// order (after a Reorder). A unit ends at the RTP marker. It starts waiting
// for a key frame, and waits again after a lost packet and after a change of
// SSRC; meanwhile finished units are dropped. A unit that lost a packet or
// grew past kMaxUnitBytes is dropped whole, up to its marker, so no unit is
// ever handed on with a hole.
class Depacketizer {
 public:
  explicit Depacketizer(Codec codec) : annexb_(codec) {}

  // Takes the next RTP packet; the access unit it completes, if any. Dropped
  // without a trace: packets parse_header() refuses, late or repeated
  // packets (by sequence number), packets of the previous SSRC, empty payloads.
  std::optional<AccessUnit> push(std::span<const std::uint8_t> packet);

  // Gives the bytes of a unit this handed on back once they are written, so
  // the next unit need not allocate its own (see AnnexB::recycle).
  void recycle(std::vector<std::uint8_t>&& spent) { annexb_.recycle(std::move(spent)); }

  bool need_key() const { return need_key_; }
  Codec codec() const { return annexb_.codec(); }

 private:
  class Collector;
  // The unit so far is broken: dropped, and so is the rest of it up to its marker.
  void lose_unit();
  bool follows(const Header& h);

  AnnexB annexb_;
  std::optional<std::uint32_t> ssrc_;
  std::optional<std::uint32_t> previous_ssrc_;
  std::optional<std::uint16_t> last_seq_;
  bool need_key_ = true;
  bool skip_to_marker_ = false;
};

}  // namespace quillory_render::stream::rtp
