#pragma once

// The binary frames of a session: the three bulk service frames (file chunk,
// terminal data, port-forward data: a 9-byte header, no length field) and the
// media frames that carry the host's RTP packets. This is the one place that
// knows their kind bytes and builds or reads the service frame header.
//
//   auto f = media::term_frame(stream_id, seq, bytes);   // 12, id, seq, bytes
//   auto v = media::frame_for_send(media::kVideoKind, rtp);
//   if (auto h = media::service_header(payload)) use(h->kind, h->id, h->second);
//
// Pure functions; any thread. The receiving side is service::dec (dec.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillory_core::service {

// One session payload as it is handed to and taken from a session: the
// compact JSON text of a message or one of the binary frames below.
using Frame = std::vector<std::uint8_t>;

}  // namespace quillory_core::service

namespace quillory_core::service::media {

// First bytes of the frame classes. Media frames (kind, then the packet):
inline constexpr std::uint8_t kVideoKind = 1;      // one RTP packet of the video stream
inline constexpr std::uint8_t kAudioKind = 2;      // one RTP packet of the audio stream
inline constexpr std::uint8_t kXorParityKind = 3;  // an XOR parity packet over a group of video packets
inline constexpr std::uint8_t kRsParityKind = 4;   // a Reed-Solomon parity shard over a block of video packets
// Bulk service frames (kind, u32 id, u32 second value, bytes), each carrying
// one data message without JSON:
inline constexpr std::uint8_t kFileChunkKind = 6;  // a file chunk: transfer id, chunk index, chunk bytes
inline constexpr std::uint8_t kTermDataKind = 12;  // terminal output or input: stream id, seq, bytes
inline constexpr std::uint8_t kFwdDataKind = 13;   // port-forward data: stream id, seq, bytes

// Kind byte, u32 big-endian id, u32 big-endian index or seq.
inline constexpr std::size_t kServiceFrameHeader = 9;
// Room left behind a media frame so the session can append its 16-byte
// authentication tag in place when it seals the frame.
inline constexpr std::size_t kSealSpare = 16;

// The header of a bulk service frame; its bytes follow from offset
// kServiceFrameHeader.
struct ServiceHeader {
  std::uint8_t kind = 0;     // kFileChunkKind, kTermDataKind or kFwdDataKind
  std::uint32_t id = 0;      // transfer or stream id
  std::uint32_t second = 0;  // chunk index (file chunk) or seq (terminal, forward)
};

// `kind`, id, second, then `data`: exactly kServiceFrameHeader + data.size()
// bytes, with no spare capacity. `kind` is one of the three bulk kinds.
Frame service_frame(std::uint8_t kind, std::uint32_t id, std::uint32_t second, std::span<const std::uint8_t> data);
// 6, id, index, then `data`.
Frame file_chunk_frame(std::uint32_t id, std::uint32_t index, std::span<const std::uint8_t> data);
// 12, id, seq, then `data`.
Frame term_frame(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> data);
// 13, id, seq, then `data`.
Frame fwd_frame(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> data);

// The header of `payload` when it is a bulk service frame; nothing when it is
// shorter than kServiceFrameHeader or its first byte is none of the three
// bulk kinds (it is then a JSON message or a media frame).
std::optional<ServiceHeader> service_header(std::span<const std::uint8_t> payload);

// `kind` then the packet unchanged (1 + packet.size() bytes), with capacity
// for the session's tag behind it.
Frame frame_for_send(std::uint8_t kind, std::span<const std::uint8_t> packet);

}  // namespace quillory_core::service::media
