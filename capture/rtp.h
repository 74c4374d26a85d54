#pragma once

// H.264 access units (Annex-B byte streams) packetized into RTP and sent to
// one UDP destination: single NAL unit packets up to 1188 payload bytes,
// FU-A fragments above, payload type 96, the marker on the last packet of
// each access unit.
//
//   auto sender = rtp::RtpSender::create(dest);          // random SSRC and start
//   if (!sender) return fail(sender.error());
//   auto sent = sender->send_access_unit(au_bytes, ts_90khz);   // packets sent
//
// Parameter sets are not treated specially: each access unit is sent with the
// units it holds, in order, back to back without pacing. An RtpSender is used
// by one thread at a time and takes no lock.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include "base/proc/proc.h"
#include "core/service/media/rtp.h"

namespace quillory_capture::rtp {

// The largest packet the sender writes: the header and at most kMaxPayload bytes.
inline constexpr std::size_t kMaxPacket = 1200;
inline constexpr std::size_t kHeaderSize = quillory_core::service::media::rtp::kHeaderSize;
inline constexpr std::size_t kMaxPayload = kMaxPacket - kHeaderSize;  // 1188
inline constexpr std::uint8_t kPayloadType = 96;
// The codec identifier of H.264, the one the sender packetizes.
inline constexpr std::uint8_t kCodecH264 = 0;
// The send buffer asked for (a refusal is ignored).
inline constexpr int kSendBuffer = 4 * 1024 * 1024;

using Bytes = std::span<const std::uint8_t>;

// The NAL units of an Annex-B stream, as slices of it: the first kInline
// inline, the rest in `overflow`, in stream order.
struct NalUnits {
  static constexpr std::size_t kInline = 4;
  std::array<Bytes, kInline> first{};
  std::size_t inline_count = 0;
  std::vector<Bytes> overflow;

  std::size_t size() const { return inline_count + overflow.size(); }
  Bytes operator[](std::size_t i) const { return i < kInline ? first[i] : overflow[i - kInline]; }
};

// Units run from after a three-byte start code 0x00 0x00 0x01 to the next
// one (or the end); bytes before the first start code are ignored; trailing
// zero bytes of a unit are removed, and a unit of zeros only is dropped.
// Input without a start code yields no unit.
NalUnits split_nals(Bytes stream);

namespace packetization {

// One packet's payload: an optional two-byte FU-A header, then a slice of a unit.
struct Piece {
  std::array<std::uint8_t, 2> header{};
  std::size_t header_size = 0;  // 0 (a whole unit) or 2 (a fragment)
  Bytes payload;
  bool marker = false;  // the packet carries the last bytes of the access unit
};

// The packets of one access unit's units, one by one. Empty units are skipped.
class PacketCursor {
 public:
  explicit PacketCursor(const NalUnits& units) : units_(units) {}
  // The next packet; false when there is none left.
  bool next(Piece& out);

 private:
  bool last_unit_after(std::size_t i) const;
  const NalUnits& units_;
  std::size_t unit_ = 0;
  std::size_t offset_ = 0;  // bytes of the current unit already sent (after its header when fragmenting)
};

}  // namespace packetization

class RtpSender {
 public:
  // The same as create_with_codec(dest, kCodecH264).
  static std::expected<RtpSender, std::error_code> create(const sockaddr_storage& dest);
  // A UDP socket bound to the unspecified address of the destination's family
  // and connected to it; SSRC random and never 0, first sequence number random.
  // Returns the error of the socket, bind or connect.
  static std::expected<RtpSender, std::error_code> create_with_codec(const sockaddr_storage& dest,
                                                                     std::uint8_t codec);

  // Sends one access unit with RTP timestamp `timestamp` (90 kHz, the
  // caller's clock): the number of packets sent (0 without any unit), or the
  // first send error; the rest of the unit is then not sent and the failed
  // packet's sequence number goes to the next packet sent.
  std::expected<std::size_t, std::error_code> send_access_unit(Bytes access_unit, std::uint32_t timestamp);

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint16_t next_sequence() const { return sequence_; }
  std::uint8_t codec() const { return codec_; }
  int fd() const { return socket_.get(); }

 private:
  RtpSender() = default;
  quillory_base::proc::Fd socket_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t sequence_ = 0;
  std::uint8_t codec_ = kCodecH264;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace quillory_capture::rtp
